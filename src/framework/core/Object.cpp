#include "core/Object.h"

#include "core/ClassInfo.h"

std::string_view TComponent::ClassName() const
{
  return ClassInfo().name;
}

const std::string& TComponent::Name() const
{
  return mName ? *mName : ClassInfo().designName;
}

void TComponent::SetName(std::string aName)
{
  mName = std::make_unique<std::string>(std::move(aName));
}

bool TComponent::AdoptChild(std::unique_ptr<TComponent>&)
{
  return false;
}
