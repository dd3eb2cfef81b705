#include "design/Designs.h"
#include "pages/AppForm.h"
#include "pages/Controls.h"

#include <gtest/gtest.h>

namespace
{
// A small page class with one published field and one published method.
class TSamplePage : public TIWAppForm
{
public:
  static const TClassInfo& StaticClassInfo()
  {
    static const TClassInfo info = [] {
      TClassInfo i;
      TClassBuilder<TSamplePage>(i, "TSamplePage", &TIWAppForm::StaticClassInfo(), "SamplePage")
          .Creatable()
          .Field("lblTitle", &TSamplePage::lblTitle)
          .Method("PageCreate", &TSamplePage::PageCreate);
      return i;
    }();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  void PageCreate(TObject*) { ++created; }

  TIWLabel* lblTitle = nullptr;
  int created = 0;
};

TDesigns WithControls()
{
  TDesigns designs;
  designs.AddComponentClass(TIWLabel::StaticClassInfo());
  designs.AddComponentClass(TIWEdit::StaticClassInfo());
  return designs;
}

std::string LoadError(const std::string& aDesign)
{
  TDesigns designs = WithControls();
  designs.Add("SamplePage.json", aDesign);
  TSamplePage page;
  try
  {
    designs.Load(page);
  }
  catch (const EDesignError& e)
  {
    return e.what();
  }
  return "";
}
} // namespace

TEST(Designs, LoadsPropertiesChildrenAndEvents)
{
  TDesigns designs = WithControls();
  designs.Add("SamplePage.json", R"({"class": "TSamplePage", "name": "SamplePage",
    "properties": {"Width": 640, "Title": "Hi", "OnCreate": "PageCreate"},
    "components": [{"class": "TIWLabel", "name": "lblTitle", "properties": {"Left": 5, "Caption": "x"}}]})");
  TSamplePage page;
  designs.Load(page);
  EXPECT_EQ(page.Width(), 640);
  EXPECT_EQ(page.Title(), "Hi");
  ASSERT_NE(page.lblTitle, nullptr);
  EXPECT_EQ(page.lblTitle->Left(), 5);
  EXPECT_EQ(page.lblTitle->Caption(), "x");
  ASSERT_EQ(page.Controls().size(), 1u);
  ASSERT_TRUE(page.OnCreate);
  page.OnCreate(&page);
  EXPECT_EQ(page.created, 1);
}

TEST(Designs, ErrorsNameTheFileAndTheName)
{
  const std::pair<const char*, const char*> cases[] = {
    {R"({"class": "TSamplePage", "name": "SamplePage", "properties": {"Colour": 1}})", "unknown property \"Colour\""},
    {R"({"class": "TSamplePage", "name": "SamplePage", "properties": {"Width": "wide"}})", "property \"Width\" expects an integer"},
    {R"({"class": "TSamplePage", "name": "SamplePage", "properties": {"OnCreate": "Missing"}})", "unknown method \"Missing\""},
    {R"({"class": "TSamplePage", "name": "SamplePage", "components": [{"class": "TIWGrid", "name": "lblTitle"}]})", "unknown class \"TIWGrid\""},
    {R"({"class": "TSamplePage", "name": "SamplePage", "components": [{"class": "TIWLabel", "name": "lblOther"}]})", "unknown field \"lblOther\""},
    {R"({"class": "TSamplePage", "name": "SamplePage", "components": [{"class": "TIWEdit", "name": "lblTitle"}]})", "field \"lblTitle\" cannot hold a TIWEdit"},
    {R"({"class": "TSamplePage", "name": "SamplePage", "components": [{"class": "TIWLabel", "name": "lblTitle", "properties": {"Size": 3}}]})", "unknown property \"Size\""},
    {R"({"class": "TOther", "name": "SamplePage"})", "is for class \"TOther\""},
    {R"({"class": "TSamplePage", "name": "SamplePage", "extra": 1})", "unknown entry \"extra\""},
    {R"({"class": "TSamplePage", "name": "SamplePage", "properties": {"ConnectionMode": "cmFast"}})", "expects one of cmAny"},
    {"{not json", "not valid JSON"},
  };
  for (const auto& [design, expected] : cases)
  {
    SCOPED_TRACE(design);
    const std::string error = LoadError(design);
    EXPECT_EQ(error.rfind("SamplePage.json: ", 0), 0u) << error;
    EXPECT_NE(error.find(expected), std::string::npos) << error;
  }
}

TEST(Designs, MissingDesignIsAnError)
{
  TDesigns designs = WithControls();
  TSamplePage page;
  try
  {
    designs.Load(page);
    FAIL() << "loaded without a design";
  }
  catch (const EDesignError& e)
  {
    EXPECT_NE(std::string(e.what()).find("SamplePage.json"), std::string::npos);
  }
}
