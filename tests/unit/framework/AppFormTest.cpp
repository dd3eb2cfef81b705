#include "pages/AppForm.h"

#include "design/Designs.h"
#include "pages/Controls.h"
#include "session/Application.h"
#include "session/SessionServices.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace
{
// A page with a label, a text box and a multi-line text docked at the top
// (so that it follows the browser's width).
class TNotesPage : public TIWAppForm
{
public:
  static const TClassInfo& StaticClassInfo()
  {
    static const TClassInfo info = [] {
      TClassInfo i;
      TClassBuilder<TNotesPage>(i, "TNotesPage", &TIWAppForm::StaticClassInfo(), "NotesPage")
          .Creatable()
          .Field("lblHeading", &TNotesPage::lblHeading)
          .Field("edtName", &TNotesPage::edtName)
          .Field("txtNotes", &TNotesPage::txtNotes);
      return i;
    }();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  TIWLabel* lblHeading = nullptr;
  TIWEdit* edtName = nullptr;
  TIWText* txtNotes = nullptr;
};

TDesigns NotesDesigns()
{
  TDesigns designs;
  designs.AddComponentClass(TIWLabel::StaticClassInfo());
  designs.AddComponentClass(TIWEdit::StaticClassInfo());
  designs.AddComponentClass(TIWText::StaticClassInfo());
  designs.Add("NotesPage.json", R"({"class": "TNotesPage", "name": "NotesPage",
    "properties": {"Width": 640, "Height": 480, "Title": "Notes"},
    "components": [
      {"class": "TIWLabel", "name": "lblHeading", "properties": {"Left": 10, "Top": 20, "Caption": "Heading"}},
      {"class": "TIWEdit", "name": "edtName", "properties": {"Left": 10, "Top": 60, "Width": 120, "Height": 21}},
      {"class": "TIWText", "name": "txtNotes", "properties": {"Align": "alTop", "Height": 50, "Lines": ["first note"]}}
    ]})");
  return designs;
}

class AppFormTest : public ::testing::Test
{
protected:
  AppFormTest() : mDesigns(NotesDesigns()), mServices(mDesigns) {}

  std::unique_ptr<TNotesPage> NewPage() const
  {
    std::unique_ptr<TIWAppForm> page = TIWAppForm::Create(TNotesPage::StaticClassInfo(), mDesigns);
    return std::unique_ptr<TNotesPage>(static_cast<TNotesPage*>(page.release()));
  }

  TDesigns mDesigns;
  TSessionServices mServices;
};
} // namespace

TEST_F(AppFormTest, KeptDocumentShowsEveryKindOfChangeAtOnce)
{
  // The kept document is what is tested here, whatever the run's cache switch.
  mServices.keepRenderedPages = true;
  struct TRow
  {
    const char* mChange;
    std::function<void(TNotesPage&, TIWApplication&)> mApply;
    const char* mShown; // in the document after the change, not before it
  };
  const TRow rows[] = {
    {"label caption", [](TNotesPage& aPage, TIWApplication&) { aPage.lblHeading->SetCaption("Renamed"); }, ">Renamed</span>"},
    {"edit text", [](TNotesPage& aPage, TIWApplication&) { aPage.edtName->SetText("alice"); }, "value=\"alice\""},
    {"edit text by a form submission",
      [](TNotesPage& aPage, TIWApplication&) { aPage.ApplySubmission({{"edtName", "bob"}}); }, "value=\"bob\""},
    {"control hidden", [](TNotesPage& aPage, TIWApplication&) { aPage.lblHeading->SetVisible(false); },
      "visibility:hidden;"},
    {"control moved left", [](TNotesPage& aPage, TIWApplication&) { aPage.edtName->SetLeft(333); }, "left:333px;top:60px;"},
    {"control moved down", [](TNotesPage& aPage, TIWApplication&) { aPage.lblHeading->SetTop(444); }, "left:10px;top:444px;"},
    {"control widened", [](TNotesPage& aPage, TIWApplication&) { aPage.edtName->SetWidth(155); }, "width:155px;height:21px;"},
    {"control heightened", [](TNotesPage& aPage, TIWApplication&) { aPage.edtName->SetHeight(33); }, "width:120px;height:33px;"},
    {"multi-line text resized", [](TNotesPage& aPage, TIWApplication&) { aPage.txtNotes->SetHeight(70); }, "width: 800px; height: 70px; "},
    {"page title", [](TNotesPage& aPage, TIWApplication&) { aPage.SetTitle("Other notes"); }, "<title>Other notes</title>"},
    {"text lines replaced", [](TNotesPage& aPage, TIWApplication&) { aPage.txtNotes->Lines().SetText("one\ntwo"); },
      "\">one\r\ntwo\r\n</div>"},
    {"text line added", [](TNotesPage& aPage, TIWApplication&) { aPage.txtNotes->Lines().Add("second note"); },
      "\">first note\r\nsecond note\r\n</div>"},
    {"text lines cleared", [](TNotesPage& aPage, TIWApplication&) { aPage.txtNotes->Lines().Clear(); },
      "height: 50px; \"></div>"},
    {"control added",
      [](TNotesPage& aPage, TIWApplication&) {
        auto label = std::make_unique<TIWLabel>();
        label->SetName("lblAdded");
        label->SetCaption("Added later");
        std::unique_ptr<TComponent> child = std::move(label);
        ASSERT_TRUE(aPage.AdoptChild(child));
      },
      "<span id=\"LBLADDED\""},
    {"browser window resized", [](TNotesPage&, TIWApplication& aSession) { aSession.SetBrowserSize(1024, 700); },
      "width: 1024px; height: 50px; "},
  };
  for (const TRow& row : rows)
  {
    SCOPED_TRACE(row.mChange);
    TIWApplication session(NewSessionKey(), 0, 60'000, mServices);
    session.SetBrowserSize(800, 600);
    std::unique_ptr<TNotesPage> page = NewPage();
    const std::string before = (*page->CachedRender(session));
    ASSERT_EQ(before, page->Render(session));
    ASSERT_EQ(before.find(row.mShown), std::string::npos) << before;

    row.mApply(*page, session);
    const std::string after = (*page->CachedRender(session));
    EXPECT_EQ(after, page->Render(session));
    EXPECT_NE(after.find(row.mShown), std::string::npos) << after;
  }
}

TEST_F(AppFormTest, UnchangedPageHandsOutItsKeptDocumentUnlessKeepingIsOff)
{
  for (const bool keep : {true, false})
  {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    mServices.keepRenderedPages = keep;
    mServices.resizeTimeout = 1000;
    TIWApplication session(NewSessionKey(), 0, 60'000, mServices);
    std::unique_ptr<TNotesPage> page = NewPage();

    const std::string first = (*page->CachedRender(session));
    EXPECT_EQ(first, page->Render(session));

    // The services never change while a server runs; changing one here tells
    // a document handed out again from one rendered anew.
    mServices.resizeTimeout = 2500;
    const std::string second = (*page->CachedRender(session));
    if (keep)
    {
      EXPECT_EQ(second, first) << "the kept document was not handed out again";
    }
    else
    {
      EXPECT_NE(second.find("var GOnResizetimeout=2500;"), std::string::npos) << "not rendered anew";
      EXPECT_EQ(second, page->Render(session));
    }
  }
}
