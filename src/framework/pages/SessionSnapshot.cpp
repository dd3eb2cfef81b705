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
// One readable property of a component of the reference page: its reader
// and the value it gave there (nothing when that component declined it).
struct TPropertyReference
{
  std::string_view name; // a key of its class's readers: lives as long as the program
  const TClassInfo::TPropertyReader* reader;
  std::optional<TStoredValue> value;
};

struct TComponentReference
{
  std::string name; // "" for the page
  const TClassInfo* cls;
  std::vector<TPropertyReference> properties;
};

// The values of a page of one class as newly made: the page first, then its
// controls in their order. The readers are looked up once here, so that a
// snapshot, which runs under a session's lock, only calls them and compares.
struct TReference
{
  bool designOnly = false; // built from the designs alone, without OnCreate
  std::vector<TComponentReference> components;
};

void AddReference(TReference& aReference, const TComponent& aObject, const std::string& aName)
{
  TComponentReference& component = aReference.components.emplace_back();
  component.name = aName;
  component.cls = &aObject.ClassInfo();
  for (const auto& [name, reader] : component.cls->Readers())
    component.properties.push_back({name, reader, (*reader)(aObject)});
}

std::shared_ptr<const TReference> MakeReference(const TIWAppForm& aPage, bool aDesignOnly)
{
  auto reference = std::make_shared<TReference>();
  reference->designOnly = aDesignOnly;
  AddReference(*reference, aPage, {});
  for (const auto& control : aPage.Controls())
    AddReference(*reference, *control, control->Name());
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

// The reference's component named aName, looked for at aHint first: a page's
// controls are nearly always those of its reference, in the same order.
const TComponentReference* FindReference(const TReference& aReference, std::string_view aName, std::size_t aHint)
{
  if (aHint < aReference.components.size() && aReference.components[aHint].name == aName)
    return &aReference.components[aHint];
  for (const TComponentReference& component : aReference.components)
    if (component.name == aName)
      return &component;
  return nullptr;
}

// Adds aObject's values that differ from its reference component's to aPage,
// under aName; every value when there is no such component of its class.
void AddChanged(TPageState& aPage, const std::string& aName, const TComponent& aObject,
                const TComponentReference* aReference)
{
  TComponentState state;
  if (aReference && aReference->cls == &aObject.ClassInfo())
  {
    for (const TPropertyReference& property : aReference->properties)
    {
      std::optional<TStoredValue> value = (*property.reader)(aObject);
      if (value && !(property.value && *property.value == *value))
        state.properties.emplace_back(property.name, std::move(*value));
    }
  }
  else
  {
    for (const auto& [name, reader] : aObject.ClassInfo().Readers())
      if (std::optional<TStoredValue> value = (*reader)(aObject))
        state.properties.emplace_back(name, std::move(*value));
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
    AddChanged(page, {}, *form, FindReference(*reference, {}, 0));
    if (const auto* appForm = dynamic_cast<const TIWAppForm*>(form.get()))
    {
      const auto& controls = appForm->Controls();
      for (std::size_t n = 0; n < controls.size(); ++n)
        AddChanged(page, controls[n]->Name(), *controls[n], FindReference(*reference, controls[n]->Name(), n + 1));
    }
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
