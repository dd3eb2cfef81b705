/*
 * Tests how SnapshotSession turns a live TIWApplication's pages into a TSessionRecord, and how
 * RestoreSession rebuilds a fresh session from one. The test pages are registered through
 * TClassBuilder and laid out by the JSON designs in SnapshotDesigns. The fixture gives each page a
 * URL and makes sessions whose Data is a TNotesAgent. Most tests change a page, take a snapshot,
 * send it through encoding and decoding in Restored, and then compare the rendered documents and a
 * second snapshot. A snapshot keeps only what differs from a newly made page and leaves password
 * text out. A record that cannot be applied in full is refused and leaves the session as new.
 */
#include "pages/SessionSnapshot.h"

#include "design/Designs.h"
#include "pages/AppForm.h"
#include "pages/Controls.h"
#include "pages/PageHandler.h"
#include "session/Application.h"
#include "session/SessionQuota.h"
#include "session/SessionServices.h"
#include "session/UserSessionBase.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace
{
// A page with every kind of control, a password box among them, and a create
// handler that needs a session and fills the bar at the top, as the
// application's menu pages do.
class TFormPage : public TIWAppForm
{
public:
  // The class info is built once, in a function-local static. Each Field ties a design component
  // name to a member pointer. "FormCreate" is the name the design's OnCreate refers to.
  static const TClassInfo& StaticClassInfo()
  {
    static const TClassInfo info = [] {
      TClassInfo i;
      TClassBuilder<TFormPage>(i, "TFormPage", &TIWAppForm::StaticClassInfo(), "FormPage")
          .Creatable()
          .Field("txtBar", &TFormPage::txtBar)
          .Field("lblHeading", &TFormPage::lblHeading)
          .Field("edtName", &TFormPage::edtName)
          .Field("edtPwd", &TFormPage::edtPwd)
          .Field("btnGo", &TFormPage::btnGo)
          .Field("txtNotes", &TFormPage::txtNotes)
          .Method("FormCreate", &TFormPage::FormCreate);
      return i;
    }();
    return info;
  }
  // Returning the static info means lookups on any TFormPage object see this class's fields and
  // methods, not only those of the base class.
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  // The handler throws when no session is current, so the page can only be made under a
  // TCurrentSessionGuard. Its bar text is the same every time it runs.
  // CreateHandlerWorkIsRedoneNotSaved relies on this: a restored page gets the bar by running the
  // handler again, not from the record.
  void FormCreate(TObject*)
  {
    if (!TIWApplication::Current())
      throw std::logic_error("a form page is made only in a session");
    txtBar->Lines().SetText("<b>bar of " + std::string(ClassName()) + "</b>");
  }

  // These stay null until the design's components are bound to them through the Field
  // registrations above.
  TIWText* txtBar = nullptr;
  TIWLabel* lblHeading = nullptr;
  TIWEdit* edtName = nullptr;
  TIWEdit* edtPwd = nullptr;
  TIWButton* btnGo = nullptr;
  TIWText* txtNotes = nullptr;
};

// A second page class, without a create handler.
class TOtherPage : public TIWAppForm
{
public:
  static const TClassInfo& StaticClassInfo()
  {
    static const TClassInfo info = [] {
      TClassInfo i;
      TClassBuilder<TOtherPage>(i, "TOtherPage", &TIWAppForm::StaticClassInfo(), "OtherPage")
          .Creatable()
          .Field("lblOther", &TOtherPage::lblOther);
      return i;
    }();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TIWLabel* lblOther = nullptr;
};

// A session object that keeps a text, and refuses "refuse" when restored.
class TNotesAgent : public TIWUserSessionBase
{
public:
  TNotesAgent() : TIWUserSessionBase(nullptr, nullptr) {}
  // The saved text becomes record.data and is passed back to RestoreState on restore.
  std::string SaveState() const override { return state; }
  // The "refuse" case lets UnusableRecordsLeaveTheSessionNew check that a refused session object
  // state leaves the whole session unchanged.
  bool RestoreState(std::string_view aState) override
  {
    if (aState == "refuse")
      return false;
    state = aState;
    return true;
  }
  std::string state;
};

// A page whose create handler needs no session; the tests make it without
// FindOrCreateForm first.
class TLatePage : public TIWAppForm
{
public:
  static const TClassInfo& StaticClassInfo()
  {
    static const TClassInfo info = [] {
      TClassInfo i;
      TClassBuilder<TLatePage>(i, "TLatePage", &TIWAppForm::StaticClassInfo(), "LatePage")
          .Creatable()
          .Field("lblLate", &TLatePage::lblLate)
          .Method("LateCreate", &TLatePage::LateCreate);
      return i;
    }();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  // The caption "made" differs from the design's "designed". That difference is what
  // ClassNoSessionMadeYetIsComparedWithItsDesign watches.
  void LateCreate(TObject*) { lblLate->SetCaption("made"); }

  TIWLabel* lblLate = nullptr;
};

// The component classes are added first so that the designs can name them. In FormPage, txtBar's
// "placeholder" is replaced by FormCreate, edtName starts as "preset" and edtPwd is a password
// box.
TDesigns SnapshotDesigns()
{
  TDesigns designs;
  designs.AddComponentClass(TIWText::StaticClassInfo());
  designs.AddComponentClass(TIWLabel::StaticClassInfo());
  designs.AddComponentClass(TIWEdit::StaticClassInfo());
  designs.AddComponentClass(TIWButton::StaticClassInfo());
  // XPTheme and RenderSize also appear in the ignored lists of the last test. The design accepts
  // them, but a snapshot has no reader for them.
  designs.Add("FormPage.json", R"({"class": "TFormPage", "name": "FormPage",
    "properties": {"Width": 640, "Height": 480, "Title": "Form", "OnCreate": "FormCreate", "XPTheme": true},
    "components": [
      {"class": "TIWText", "name": "txtBar", "properties": {"Align": "alTop", "Height": 30, "RawText": true,
        "Lines": ["placeholder"], "Css": "bar"}},
      {"class": "TIWLabel", "name": "lblHeading", "properties": {"Left": 10, "Top": 40, "Caption": "Heading",
        "Font.Style": ["fsBold"]}},
      {"class": "TIWEdit", "name": "edtName", "properties": {"Left": 10, "Top": 60, "Width": 120, "Height": 21,
        "Text": "preset", "TabOrder": 0}},
      {"class": "TIWEdit", "name": "edtPwd", "properties": {"Left": 10, "Top": 90, "Width": 120, "Height": 21,
        "PasswordPrompt": true, "TabOrder": 1}},
      {"class": "TIWButton", "name": "btnGo", "properties": {"Left": 10, "Top": 120, "Width": 60, "Height": 25,
        "Caption": "Go", "TabOrder": 2}},
      {"class": "TIWText", "name": "txtNotes", "properties": {"Left": 200, "Top": 40, "Width": 300, "Height": 100,
        "Lines": ["first note"], "RenderSize": true}}
    ]})");
  designs.Add("OtherPage.json", R"({"class": "TOtherPage", "name": "OtherPage",
    "properties": {"Width": 500, "Height": 300, "Title": "Other"},
    "components": [{"class": "TIWLabel", "name": "lblOther", "properties": {"Caption": "Other"}}]})");
  designs.Add("LatePage.json", R"({"class": "TLatePage", "name": "LatePage", "properties": {"OnCreate": "LateCreate"},
    "components": [{"class": "TIWLabel", "name": "lblLate", "properties": {"Caption": "designed"}}]})");
  return designs;
}

class SessionSnapshot : public ::testing::Test
{
protected:
  // Members are initialised in declaration order, and mServices is built from mDesigns. So
  // mDesigns must stay declared before mServices.
  SessionSnapshot() : mDesigns(SnapshotDesigns()), mServices(mDesigns)
  {
    mServices.pages.urls.emplace_back(&TFormPage::StaticClassInfo(), "/page/TFormPage");
    mServices.pages.urls.emplace_back(&TOtherPage::StaticClassInfo(), "/page/TOtherPage");
    mServices.pages.urls.emplace_back(&TLatePage::StaticClassInfo(), "/page/TLatePage");
  }

  // A session as the dispatcher makes one: its session object in Data.
  std::unique_ptr<TIWApplication> NewSession()
  {
    // Each session gets a key from NewSessionKey, and its Data is a TNotesAgent, so that data
    // saving and restoring always has an object to work on.
    auto session = std::make_unique<TIWApplication>(NewSessionKey(), 0, 60'000, mServices);
    session->SetData(std::make_unique<TNotesAgent>());
    return session;
  }

  // aRecord through its bytes onto a new session; nullptr when refused.
  std::unique_ptr<TIWApplication> Restored(const TSessionRecord& aRecord)
  {
    // Going through the bytes means every test also checks that the encoding keeps what the
    // snapshot produced. If decoding fails, the EXPECT records it and the function returns
    // nullptr.
    std::optional<TSessionRecord> decoded = DecodeSessionRecord(EncodeSessionRecord(aRecord));
    EXPECT_TRUE(decoded.has_value());
    std::unique_ptr<TIWApplication> session = NewSession();
    // The guard makes this session current while RestoreSession runs, so create handlers such as
    // FormCreate find a session when pages are made again.
    TCurrentSessionGuard current(session.get());
    if (!decoded || !RestoreSession(*session, *decoded))
      return nullptr;
    return session;
  }

  static TFormPage& FormPage(TIWApplication& aSession)
  {
    TCurrentSessionGuard current(&aSession);
    // The static_cast relies on FindOrCreateForm returning an object of the class it was given.
    return static_cast<TFormPage&>(FindOrCreateForm(aSession, TFormPage::StaticClassInfo()));
  }

  TDesigns mDesigns;
  TSessionServices mServices;
};

// A linear search by component name that returns nullptr when no component has that name.
// PasswordNeverLeavesThePage uses it to show that edtPwd was not saved.
const TComponentState* FindComponent(const TPageState& aPage, std::string_view aName)
{
  for (const TComponentState& component : aPage.components)
    if (component.name == aName)
      return &component;
  return nullptr;
}
} // namespace

TEST_F(SessionSnapshot, EachChangedPropertyIsSavedAloneAndRestoredToTheSameDocument)
{
  using TStrings = std::vector<std::string>;
  // The field "saved" is the value expected in the record. A row with shows false changes the page
  // without changing its rendered document, so only the check that the render differs is skipped.
  struct TRow
  {
    const char* component; // "" for the page
    const char* property;
    TStoredValue saved;
    std::function<void(TFormPage&)> change;
    bool shows = true; // whether the document shows the change
  };
  // Each row moves exactly one property away from its design value. For example,
  // Lines().SetText("一\r\n\nthree  spaces") splits at the CRLF and the LF into three lines.
  // Lines().Add keeps "line\rwith breaks\n" as one line after the design's "first note", so two
  // lines are saved.
  const TRow rows[] = {
    // The page itself.
    {"", "Title", std::string("Formulär – 表单 🙂"), [](TFormPage& p) { p.SetTitle("Formulär – 表单 🙂"); }},
    {"", "Width", std::int64_t{1024}, [](TFormPage& p) { p.SetWidth(1024); }},
    {"", "Height", std::int64_t{0}, [](TFormPage& p) { p.SetHeight(0); }, false},
    {"", "Left", std::int64_t{-7}, [](TFormPage& p) { p.SetLeft(-7); }, false},
    {"", "Top", std::int64_t{INT32_MAX}, [](TFormPage& p) { p.SetTop(INT32_MAX); }, false},
    {"", "LeftToRight", false, [](TFormPage& p) { p.SetLeftToRight(false); }},
    {"", "LockOnSubmit", false, [](TFormPage& p) { p.SetLockOnSubmit(false); }},
    {"", "LockUntilLoaded", false, [](TFormPage& p) { p.SetLockUntilLoaded(false); }},
    {"", "RenderInvisibleControls", false, [](TFormPage& p) { p.SetRenderInvisibleControls(false); }, false},
    // What every control has.
    {"lblHeading", "Visible", false, [](TFormPage& p) { p.lblHeading->SetVisible(false); }},
    {"btnGo", "Enabled", false, [](TFormPage& p) { p.btnGo->SetEnabled(false); }},
    {"edtName", "Left", std::int64_t{333}, [](TFormPage& p) { p.edtName->SetLeft(333); }},
    {"edtName", "Top", std::int64_t{-1}, [](TFormPage& p) { p.edtName->SetTop(-1); }},
    {"btnGo", "Width", std::int64_t{155}, [](TFormPage& p) { p.btnGo->SetWidth(155); }},
    {"btnGo", "Height", std::int64_t{33}, [](TFormPage& p) { p.btnGo->SetHeight(33); }},
    {"txtNotes", "Align", std::string("alBottom"), [](TFormPage& p) { p.txtNotes->SetAlign(TAlign::alBottom); }},
    {"lblHeading", "Font.Size", std::int64_t{30}, [](TFormPage& p) { p.lblHeading->SetFontSize(30); }},
    {"lblHeading", "Font.Color", std::string("clRed"), [](TFormPage& p) { p.lblHeading->SetFontColor("clRed"); }},
    {"lblHeading", "Font.Style", TStrings{}, [](TFormPage& p) { p.lblHeading->SetFontStyle({}); }},
    {"btnGo", "Font.Style", TStrings{"fsItalic", "fsUnderline"},
      [](TFormPage& p) { p.btnGo->SetFontStyle({"fsItalic", "fsUnderline"}); }},
    {"edtName", "Css", std::string("wide"), [](TFormPage& p) { p.edtName->SetCss("wide"); }},
    {"btnGo", "TabOrder", std::int64_t{7}, [](TFormPage& p) { p.btnGo->SetTabOrder(7); }},
    {"edtName", "HasTabOrder", false, [](TFormPage& p) { p.edtName->SetHasTabOrder(false); }},
    // Each control's own.
    {"lblHeading", "Caption", std::string("<b>标题</b> & ünï"), [](TFormPage& p) { p.lblHeading->SetCaption("<b>标题</b> & ünï"); }},
    {"edtName", "Text", std::string("名前 \"typed\""),
      [](TFormPage& p) { p.ApplySubmission({{"edtName", "名前 \"typed\""}}); }},
    {"edtName", "Text", std::string(), [](TFormPage& p) { p.ApplySubmission({{"edtName", ""}}); }},
    {"edtName", "MaxLength", std::int64_t{0}, [](TFormPage& p) { p.edtName->SetMaxLength(0); }},
    {"edtName", "SubmitOnAsyncEvent", true, [](TFormPage& p) { p.edtName->SetSubmitOnAsyncEvent(true); }, false},
    {"edtName", "PasswordPrompt", true, [](TFormPage& p) { p.edtName->SetPasswordPrompt(true); }},
    {"btnGo", "Caption", std::string(""), [](TFormPage& p) { p.btnGo->SetCaption(""); }},
    {"btnGo", "Color", std::string("clNavy"), [](TFormPage& p) { p.btnGo->SetColor("clNavy"); }},
    {"txtNotes", "Lines", TStrings{"一", "", "three  spaces"},
      [](TFormPage& p) { p.txtNotes->Lines().SetText("一\r\n\nthree  spaces"); }},
    {"txtNotes", "Lines", TStrings{}, [](TFormPage& p) { p.txtNotes->Lines().Clear(); }},
    {"txtNotes", "Lines", TStrings{"first note", "line\rwith breaks\n"},
      [](TFormPage& p) { p.txtNotes->Lines().Add("line\rwith breaks\n"); }},
    {"txtNotes", "RawText", true, [](TFormPage& p) { p.txtNotes->SetRawText(true); }, false},
    {"txtNotes", "WantReturns", false, [](TFormPage& p) { p.txtNotes->SetWantReturns(false); }},
    {"txtNotes", "ConvertSpaces", true, [](TFormPage& p) { p.txtNotes->SetConvertSpaces(true); }},
    {"txtNotes", "UseFrame", true, [](TFormPage& p) { p.txtNotes->SetUseFrame(true); }},
    {"txtNotes", "StyleRenderOptions.RenderPosition", true, [](TFormPage& p) { p.txtNotes->SetRenderPosition(true); }},
    {"txtNotes", "BGColor", std::string("clSilver"), [](TFormPage& p) { p.txtNotes->SetBGColor("clSilver"); }},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(std::string(row.component) + "." + row.property);
    // A fresh session for each row keeps one row's change from leaking into the next.
    std::unique_ptr<TIWApplication> original = NewSession();
    TFormPage& page = FormPage(*original);
    const std::string unchanged = page.Render(*original);
    row.change(page);
    if (row.shows)
    {
      ASSERT_NE(page.Render(*original), unchanged) << "the change shows";
    }

    // Only the changed property may be saved, so the record must hold one page with one component
    // and one property.
    const TSessionRecord record = SnapshotSession(*original);
    ASSERT_EQ(record.pages.size(), 1u);
    ASSERT_EQ(record.pages[0].className, "TFormPage");
    ASSERT_EQ(record.pages[0].components.size(), 1u);
    const TComponentState& saved = record.pages[0].components[0];
    EXPECT_EQ(saved.name, row.component);
    ASSERT_EQ(saved.properties.size(), 1u);
    EXPECT_EQ(saved.properties[0].first, row.property);
    EXPECT_EQ(saved.properties[0].second, row.saved);

    std::unique_ptr<TIWApplication> restored = Restored(record);
    ASSERT_NE(restored, nullptr);
    ASSERT_EQ(restored->Forms().size(), 1u);
    const auto& restoredPage = static_cast<const TIWAppForm&>(*restored->Forms()[0]);
    // The render check shows the restored page looks the same. Snapshotting it again must then
    // give the identical record, so nothing extra came back.
    EXPECT_EQ(restoredPage.Render(*restored), page.Render(*original));
    EXPECT_EQ(SnapshotSession(*restored), record);
  }
}

TEST_F(SessionSnapshot, CreateHandlerWorkIsRedoneNotSaved)
{
  std::unique_ptr<TIWApplication> original = NewSession();
  TFormPage& page = FormPage(*original);
  ASSERT_EQ(page.txtBar->Lines()[0], "<b>bar of TFormPage</b>");

  const TSessionRecord record = SnapshotSession(*original);
  ASSERT_EQ(record.pages.size(), 1u);
  // The bar that FormCreate wrote is not stored, because a newly made page writes it too.
  EXPECT_TRUE(record.pages[0].components.empty()) << "a page as newly made has nothing to save";

  std::unique_ptr<TIWApplication> restored = Restored(record);
  ASSERT_NE(restored, nullptr);
  const auto& restoredPage = static_cast<const TFormPage&>(*restored->Forms()[0]);
  EXPECT_EQ(restoredPage.txtBar->Lines()[0], "<b>bar of TFormPage</b>");
  EXPECT_EQ(restoredPage.Render(*restored), page.Render(*original));
}

TEST_F(SessionSnapshot, ClassNoSessionMadeYetIsComparedWithItsDesign)
{
  // No other test makes this class, and the references live as long as the
  // process. Made outside FindOrCreateForm: the snapshot has only the
  // designs to go by, so the create handler's caption is saved, and restoring applies it
  // again over the one the create handler sets.
  std::unique_ptr<TIWApplication> early = NewSession();
  // The page is made with TIWAppForm::Create and added directly, with no guard. This works because
  // LateCreate needs no session.
  early->AddForm(TIWAppForm::Create(TLatePage::StaticClassInfo(), mDesigns));
  const TSessionRecord before = SnapshotSession(*early);
  ASSERT_EQ(before.pages.size(), 1u);
  ASSERT_EQ(before.pages[0].components.size(), 1u);
  EXPECT_EQ(before.pages[0].components[0].name, "lblLate");
  // With no session-made TLatePage to compare against, the design's "designed" is the reference,
  // so the handler's "made" shows up as a change.
  EXPECT_EQ(before.pages[0].components[0].properties,
            (std::vector<std::pair<std::string, TStoredValue>>{{"Caption", std::string("made")}}));
  std::unique_ptr<TIWApplication> restored = Restored(before);
  ASSERT_NE(restored, nullptr);
  // On restore, the handler sets "made", and the saved property then applies "made" again.
  EXPECT_EQ(static_cast<const TLatePage&>(*restored->Forms()[0]).lblLate->Caption(), "made");

  // Once a session has made one, a page as newly made has nothing to save.
  EXPECT_TRUE(SnapshotSession(*restored).pages[0].components.empty());
  // The early session has not changed, yet it now snapshots empty. So the reference a page is
  // compared with is kept per class, not per session, which is why no other test may make
  // TLatePage first.
  EXPECT_TRUE(SnapshotSession(*early).pages[0].components.empty());
}

TEST_F(SessionSnapshot, PasswordNeverLeavesThePage)
{
  const std::string password = "s3cret-Pässwort";
  std::unique_ptr<TIWApplication> original = NewSession();
  TFormPage& page = FormPage(*original);
  // Both boxes are filled through a submission, just as a browser would fill them.
  page.ApplySubmission({{"edtName", "alice"}, {"edtPwd", password}});
  ASSERT_EQ(page.edtPwd->Text(), password);
  page.lblHeading->SetCaption("still here");

  const TSessionRecord record = SnapshotSession(*original);
  const std::string bytes = EncodeSessionRecord(record);
  // The raw encoded bytes are searched, not just the record fields, so the password cannot be
  // hidden anywhere in the encoding.
  EXPECT_EQ(bytes.find(password), std::string::npos);
  EXPECT_EQ(FindComponent(record.pages[0], "edtPwd"), nullptr);

  std::unique_ptr<TIWApplication> restored = Restored(record);
  ASSERT_NE(restored, nullptr);
  const auto& restoredPage = static_cast<const TFormPage&>(*restored->Forms()[0]);
  // The name typed into edtName comes back, while the password box comes back empty.
  EXPECT_EQ(restoredPage.edtPwd->Text(), "");
  EXPECT_EQ(restoredPage.edtName->Text(), "alice");
  EXPECT_EQ(restoredPage.lblHeading->Caption(), "still here");
  // The box shows no text either way, so the documents are the same.
  EXPECT_EQ(restoredPage.Render(*restored), page.Render(*original));
}

TEST_F(SessionSnapshot, SessionComesBackWithItsPagesActivePageSizeAndObject)
{
  TSessionQuota quota({});
  std::unique_ptr<TIWApplication> original = NewSession();
  ASSERT_TRUE(quota.TryReserve(0));
  quota.AddFresh(*original);
  // The pointer-and-length constructor keeps the inner NUL, so the object state is checked as
  // arbitrary bytes.
  static_cast<TNotesAgent*>(original->Data())->state = std::string("agent\0state", 11);
  TFormPage& form = FormPage(*original);
  form.ApplySubmission({{"edtName", "bob"}});
  {
    // The guard is needed because FindOrCreateForm runs the page's create handler, and for
    // FormPage that handler throws without a current session.
    TCurrentSessionGuard current(original.get());
    auto& other = static_cast<TOtherPage&>(FindOrCreateForm(*original, TOtherPage::StaticClassInfo()));
    other.lblOther->SetCaption("changed");
    // Making OtherPage active is why record.activePage is checked against "TOtherPage" below.
    original->SetActiveForm(&other);
  }
  original->SetBrowserSize(1280, 720);

  TSessionRecord record = SnapshotSession(*original);
  EXPECT_FALSE(record.returned) << "one request only";
  quota.Establish(*original);
  // The snapshot taken after Establish marks the same session as returned. The record being
  // restored was taken before, so it keeps false.
  EXPECT_TRUE(SnapshotSession(*original).returned);
  quota.Forget(*original);
  quota.Release(0);

  EXPECT_EQ(record.activePage, "TOtherPage");
  EXPECT_EQ(record.browserWidth, 1280);
  EXPECT_EQ(record.browserHeight, 720);
  EXPECT_EQ(record.data, std::string("agent\0state", 11));

  std::unique_ptr<TIWApplication> restored = Restored(record);
  ASSERT_NE(restored, nullptr);
  // The pages come back in the order they were made: TFormPage first, then TOtherPage.
  ASSERT_EQ(restored->Forms().size(), 2u);
  EXPECT_EQ(restored->Forms()[0]->ClassName(), "TFormPage");
  EXPECT_EQ(restored->Forms()[1]->ClassName(), "TOtherPage");
  ASSERT_EQ(restored->ActiveForm(), restored->Forms()[1].get());
  EXPECT_EQ(restored->BrowserWidth(), 1280);
  EXPECT_EQ(restored->BrowserHeight(), 720);
  EXPECT_EQ(static_cast<TNotesAgent*>(restored->Data())->state, record.data);
  for (std::size_t n = 0; n < 2; ++n)
  {
    EXPECT_EQ(static_cast<const TIWAppForm&>(*restored->Forms()[n]).Render(*restored),
              static_cast<const TIWAppForm&>(*original->Forms()[n]).Render(*original));
  }
}

TEST_F(SessionSnapshot, UnusableRecordsLeaveTheSessionNew)
{
  TSessionRecord good;
  good.activePage = "TFormPage";
  good.browserWidth = 800;
  good.pages.push_back({"TFormPage", {{"edtName", {{"Text", std::string("x")}}}}});
  good.data = "kept";
  // Each refused record is a copy of the good record with exactly one change, so the cause of each
  // refusal is known.
  auto with = [&good](std::function<void(TSessionRecord&)> aChange) {
    TSessionRecord record = good;
    aChange(record);
    return record;
  };
  // This returns a reference to the first property of the first component, which is edtName's Text
  // in the good record.
  auto property = [](TSessionRecord& aRecord) -> auto& { return aRecord.pages[0].components[0].properties[0]; };
  const std::pair<const char*, TSessionRecord> refused[] = {
    {"unknown page class", with([](TSessionRecord& r) { r.pages[0].className = "TNoSuchPage"; })},
    {"page class in another case", with([](TSessionRecord& r) { r.pages[0].className = "TFORMPAGE"; })},
    {"page named twice", with([](TSessionRecord& r) { r.pages.push_back({"TFormPage", {}}); })},
    {"unknown component", with([](TSessionRecord& r) { r.pages[0].components[0].name = "edtGone"; })},
    {"unknown property", with([&](TSessionRecord& r) { property(r).first = "Colour"; })},
    {"property that is only accepted", with([](TSessionRecord& r) {
       // XPTheme can be set from a design, but it has no reader, so a restore must refuse it.
       r.pages[0].components.push_back({"", {{"XPTheme", true}}});
     })},
    {"text given as a number", with([&](TSessionRecord& r) { property(r).second = std::int64_t{5}; })},
    {"number out of int's range", with([&](TSessionRecord& r) {
       // The sum is computed in 64 bits, so the stored value holds INT32_MAX + 1 even though it is
       // outside an int's range.
       property(r) = {"Left", std::int64_t{INT32_MAX} + 1};
     })},
    {"unknown colour", with([&](TSessionRecord& r) { property(r) = {"Font.Color", std::string("clPlaid")}; })},
    {"unknown font style", with([&](TSessionRecord& r) { property(r) = {"Font.Style", std::vector<std::string>{"fsX"}}; })},
    {"unknown alignment", with([&](TSessionRecord& r) { property(r) = {"Align", std::string("alMiddle")}; })},
    {"active page not among the pages", with([](TSessionRecord& r) { r.activePage = "TOtherPage"; })},
    {"negative browser width", with([](TSessionRecord& r) { r.browserWidth = -1; })},
    {"session object state refused", with([](TSessionRecord& r) { r.data = "refuse"; })},
  };
  for (const auto& [what, record] : refused)
  {
    SCOPED_TRACE(what);
    std::unique_ptr<TIWApplication> session = NewSession();
    // Setting "before" means any restore that touched the session object would show up in the last
    // check.
    static_cast<TNotesAgent*>(session->Data())->state = "before";
    TCurrentSessionGuard current(session.get());
    // Restoring is all or nothing. A refused record must leave no pages, no active page, a zero
    // browser width and the object state unchanged.
    EXPECT_FALSE(RestoreSession(*session, record));
    EXPECT_TRUE(session->Forms().empty());
    EXPECT_EQ(session->ActiveForm(), nullptr);
    EXPECT_EQ(session->BrowserWidth(), 0);
    EXPECT_EQ(static_cast<TNotesAgent*>(session->Data())->state, "before");
  }
  // The record they were made from is fine; a session that has pages takes none.
  std::unique_ptr<TIWApplication> session = NewSession();
  TCurrentSessionGuard current(session.get());
  ASSERT_TRUE(RestoreSession(*session, good));
  EXPECT_EQ(static_cast<TNotesAgent*>(session->Data())->state, "kept");
  // A session that already has pages takes no record, and its single page stays.
  EXPECT_FALSE(RestoreSession(*session, good));
  EXPECT_EQ(session->Forms().size(), 1u);
  // Without a session object only an empty state is accepted.
  std::unique_ptr<TIWApplication> bare = std::make_unique<TIWApplication>(NewSessionKey(), 0, 60'000, mServices);
  TCurrentSessionGuard bareCurrent(bare.get());
  // Without a session object, the non-empty data "kept" has nowhere to go, so the record is
  // refused. Once the data is cleared, the same record is accepted.
  EXPECT_FALSE(RestoreSession(*bare, good));
  good.data.clear();
  EXPECT_TRUE(RestoreSession(*bare, good));
}

TEST(SessionSnapshotClasses, EveryPropertyButTheIgnoredOnesCanBeReadBack)
{
  // A property without a reader is lost when a session is made again; only
  // those the framework accepts and ignores may lack one.
  const std::pair<const TClassInfo*, std::vector<std::string>> cases[] = {
    {&TIWAppForm::StaticClassInfo(),
      {"AllowPageAccess", "Background.Fixed", "ConnectionMode", "HandleTabs", "ShowHint", "XPTheme"}},
    {&TIWText::StaticClassInfo(),
      {"RenderSize", "StyleRenderOptions.RenderAbsolute", "StyleRenderOptions.RenderBorder",
        "StyleRenderOptions.RenderFont", "StyleRenderOptions.RenderPadding", "StyleRenderOptions.RenderSize",
        "StyleRenderOptions.RenderStatus", "StyleRenderOptions.RenderVisibility", "StyleRenderOptions.RenderZIndex"}},
    {&TIWLabel::StaticClassInfo(), {}},
    {&TIWEdit::StaticClassInfo(), {}},
    {&TIWButton::StaticClassInfo(), {}},
  };
  for (const auto& [cls, ignored] : cases)
  {
    SCOPED_TRACE(cls->name);
    std::vector<std::string> unreadable;
    std::size_t readable = 0;
    // The loop walks the class and then each parent. Every property with a setter at any level
    // must have a reader on the class, unless it is in the ignored list, and the unreadable names
    // are collected in the order the walk meets them.
    for (const TClassInfo* c = cls; c; c = c->parent)
      for (const auto& [name, setter] : c->properties)
      {
        if (!cls->FindReader(name))
          unreadable.push_back(name);
        else
          ++readable;
      }
    EXPECT_EQ(unreadable, ignored);
    // The number of readers must equal the number of readable properties, so the class has no
    // readers beyond those properties.
    EXPECT_EQ(cls->Readers().size(), readable);
  }
}
