#include "pages/SessionSnapshot.h"

#include "design/Designs.h"
#include "pages/AppForm.h"
#include "session/Application.h"
#include "session/SessionServices.h"
#include "session/UserSessionBase.h"

#include <map>
#include <memory>
#include <mutex>

namespace
{
using TValues = std::vector<std::pair<std::string, TStoredValue>>;

// The values of a page of one class as newly made, by component name ("" is
// the page) and property name.
struct TReference
{
  bool designOnly = false; // built from the designs alone, without OnCreate
  std::map<std::string, std::map<std::string, TStoredValue, std::less<>>, std::less<>> components;
};

// Every readable property of aObject that it does not decline, by name.
TValues ReadValues(const TComponent& aObject)
{
  TValues values;
  for (const auto& [name, reader] : aObject.ClassInfo().Readers())
    if (std::optional<TStoredValue> value = (*reader)(aObject))
      values.emplace_back(name, std::move(*value));
  return values;
}

std::shared_ptr<const TReference> MakeReference(const TIWAppForm& aPage, bool aDesignOnly)
{
  auto reference = std::make_shared<TReference>();
  reference->designOnly = aDesignOnly;
  auto add = [&reference](const TComponent& aObject, const std::string& aName) {
    auto& properties = reference->components[aName];
    for (auto& [name, value] : ReadValues(aObject))
      properties.emplace(std::move(name), std::move(value));
  };
  add(aPage, {});
  for (const auto& control : aPage.Controls())
    add(*control, control->Name());
  return reference;
}

// The reference of each page class, shared by every session of the process.
// The writer reads it while workers offer pages; entries are immutable and
// handed out as shared pointers, so the mutex is held only for a look-up.
class TReferences
{
public:
  std::shared_ptr<const TReference> Find(const TClassInfo& aClass) const
  {
    std::lock_guard lock(mLock);
    auto it = mReferences.find(&aClass);
    return it == mReferences.end() ? nullptr : it->second;
  }
  // Whether a page made with its create handler gave the class's reference.
  bool HasMade(const TClassInfo& aClass) const
  {
    std::lock_guard lock(mLock);
    auto it = mReferences.find(&aClass);
    return it != mReferences.end() && !it->second->designOnly;
  }
  // Keeps aReference unless the class has one at least as good.
  std::shared_ptr<const TReference> Offer(const TClassInfo& aClass, std::shared_ptr<const TReference> aReference)
  {
    std::lock_guard lock(mLock);
    auto& slot = mReferences[&aClass];
    if (!slot || (slot->designOnly && !aReference->designOnly))
      slot = std::move(aReference);
    return slot;
  }

private:
  mutable std::mutex mLock;
  std::map<const TClassInfo*, std::shared_ptr<const TReference>> mReferences;
};

TReferences& References()
{
  static TReferences references;
  return references;
}

std::shared_ptr<const TReference> ReferenceFor(const TComponent& aPage, const TDesigns& aDesigns)
{
  const TClassInfo& cls = aPage.ClassInfo();
  if (auto found = References().Find(cls))
    return found;
  // A session's page that is not a page class the designs can make (none
  // the framework makes) keeps every value; restoring it then fails.
  if (!cls.create || !cls.InheritsFrom(TIWAppForm::StaticClassInfo()))
    return std::make_shared<TReference>();
  return References().Offer(cls, MakeReference(*TIWAppForm::Create(cls, aDesigns, false), true));
}

// Adds aObject's values that differ from the reference's to aPage, under aName.
void AddChanged(TPageState& aPage, const std::string& aName, const TComponent& aObject, const TReference& aReference)
{
  const auto component = aReference.components.find(aName);
  TComponentState state;
  for (auto& [name, value] : ReadValues(aObject))
  {
    if (component != aReference.components.end())
      if (auto it = component->second.find(name); it != component->second.end() && it->second == value)
        continue;
    state.properties.emplace_back(std::move(name), std::move(value));
  }
  if (!state.properties.empty())
  {
    state.name = aName;
    aPage.components.push_back(std::move(state));
  }
}

const TClassInfo* RegisteredPage(const TPageAddresses& aPages, std::string_view aName)
{
  for (const TClassInfo* cls : aPages.Classes())
    if (cls->name == aName)
      return cls;
  return nullptr;
}

TComponent* FindComponent(TIWAppForm& aPage, std::string_view aName)
{
  if (aName.empty())
    return &aPage;
  for (const auto& control : aPage.Controls())
    if (control->Name() == aName)
      return control.get();
  return nullptr;
}

// Makes the record's pages and applies their values; false at the first
// thing this program does not have or refuses.
bool MakePages(const TIWApplication& aSession, const TSessionRecord& aRecord,
               std::vector<std::unique_ptr<TIWAppForm>>& aPages)
{
  for (const TPageState& state : aRecord.pages)
  {
    const TClassInfo* cls = RegisteredPage(aSession.Services().pages, state.className);
    if (!cls)
      return false;
    for (const auto& page : aPages)
      if (&page->ClassInfo() == cls)
        return false;
    std::unique_ptr<TIWAppForm> page = TIWAppForm::Create(*cls, aSession.Services().designs);
    NotePageMade(*page);
    for (const TComponentState& component : state.components)
    {
      TComponent* target = FindComponent(*page, component.name);
      if (!target)
        return false;
      const TClassInfo& targetClass = target->ClassInfo();
      for (const auto& [name, value] : component.properties)
      {
        const TClassInfo::TPropertySetter* setter = targetClass.FindProperty(name);
        if (!setter || !targetClass.FindReader(name))
          return false;
        (*setter)(*target, TStoredDesignValue(value)); // throws EDesignError for a refused value
      }
    }
    aPages.push_back(std::move(page));
  }
  return true;
}

TIWAppForm* PageNamed(const std::vector<std::unique_ptr<TIWAppForm>>& aPages, std::string_view aName)
{
  for (const auto& page : aPages)
    if (page->ClassName() == aName)
      return page.get();
  return nullptr;
}
} // namespace

void NotePageMade(const TIWAppForm& aPage)
{
  if (!References().HasMade(aPage.ClassInfo()))
    References().Offer(aPage.ClassInfo(), MakeReference(aPage, false));
}

TSessionRecord SnapshotSession(const TIWApplication& aSession)
{
  TSessionRecord record;
  record.returned = !aSession.Fresh();
  record.browserWidth = aSession.BrowserWidth();
  record.browserHeight = aSession.BrowserHeight();
  if (const TComponent* active = aSession.ActiveForm())
    record.activePage = active->ClassName();
  for (const auto& form : aSession.Forms())
  {
    const std::shared_ptr<const TReference> reference = ReferenceFor(*form, aSession.Services().designs);
    TPageState& page = record.pages.emplace_back();
    page.className = form->ClassName();
    AddChanged(page, {}, *form, *reference);
    if (const auto* appForm = dynamic_cast<const TIWAppForm*>(form.get()))
      for (const auto& control : appForm->Controls())
        AddChanged(page, control->Name(), *control, *reference);
  }
  if (const auto* object = dynamic_cast<const TIWUserSessionBase*>(aSession.Data()))
    record.data = object->SaveState();
  return record;
}

bool RestoreSession(TIWApplication& aSession, const TSessionRecord& aRecord)
{
  if (!aSession.Forms().empty() || aRecord.browserWidth < 0 || aRecord.browserHeight < 0)
    return false;
  auto* object = dynamic_cast<TIWUserSessionBase*>(aSession.Data());
  if (!object && !aRecord.data.empty())
    return false;
  const std::string before = object ? object->SaveState() : std::string();
  std::vector<std::unique_ptr<TIWAppForm>> pages;
  bool restored = false;
  try
  {
    // The session object first: a page's create handler may read it.
    restored = (!object || object->RestoreState(aRecord.data)) && MakePages(aSession, aRecord, pages) &&
               (aRecord.activePage.empty() || PageNamed(pages, aRecord.activePage));
  }
  catch (const std::exception&)
  {
    restored = false;
  }
  if (!restored)
  {
    try
    {
      if (object)
        object->RestoreState(before);
    }
    catch (const std::exception&)
    {
    }
    return false;
  }
  TIWAppForm* active = PageNamed(pages, aRecord.activePage);
  for (auto& page : pages)
    aSession.AddForm(std::move(page));
  if (active)
    aSession.SetActiveForm(active);
  if (aRecord.browserWidth != 0 || aRecord.browserHeight != 0)
    aSession.SetBrowserSize(aRecord.browserWidth, aRecord.browserHeight);
  return true;
}
