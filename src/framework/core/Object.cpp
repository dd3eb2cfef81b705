#include "core/Object.h"

#include "design/ClassInfo.h"

std::string_view TComponent::ClassName() const
{
  return ClassInfo().name;
}

bool TComponent::AdoptChild(std::unique_ptr<TComponent>&)
{
  return false;
}
