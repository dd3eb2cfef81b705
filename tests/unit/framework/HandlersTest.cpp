#include "handlers/Handlers.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace
{
// A handler that answers nothing: the tests look only at which one is found.
class TStubHandler : public TContentBase
{
public:
  bool Execute(THttpRequest&, THttpReply&, const std::string&, TIWApplication&, const TStrings&) override
  {
    return true;
  }
};

class HandlersTest : public ::testing::Test
{
protected:
  TContentBase* Add(const char* aPath, const char* aDocument)
  {
    return mHandlers.Insert(aPath, aDocument, std::make_unique<TStubHandler>());
  }

  THandlers mHandlers;
};
} // namespace

TEST(HandlerLookup, TriesKeysInOrder)
{
  const std::pair<const char*, std::vector<std::string>> cases[] = {
    {"/", {}},
    {"/$/", {}},
    {"/$/page", {}},
    {"/x", {"/x", "/", "x"}},
    {"/x.html", {"/x.html", "/*.html", "/", "x.html", "*.html"}},
    {"/page/TAbout", {"/page/tabout", "/page/", "tabout"}},
    {"/page/", {"/page/"}},
    {"/page", {"/page", "/", "page"}},
    {"/page/a/b", {"/page/a/b", "/page/a/", "b", "/page/"}},
    {"/a/b/c/d", {"/a/b/c/d", "/a/b/c/", "d", "/a/b/", "/a/"}},
    {"/a/b/c/", {"/a/b/c/", "/a/b/", "/a/"}},
    {"/page/x.IWP", {"/page/x.iwp", "/page/*.iwp", "/page/", "x.iwp", "*.iwp"}},
    {"/a.b/c", {"/a.b/c", "/a.b/", "c"}},  // a dot in a folder is no extension
  };
  for (const auto& [path, keys] : cases)
  {
    SCOPED_TRACE(path);
    EXPECT_EQ(THandlers::LookupKeys(path), keys);
  }
}

TEST_F(HandlersTest, FindsTheApplicationsHandlersInTheirOrder)
{
  TContentBase* about = Add("/page/", "TAbout");
  TContentBase* main = Add("/page/", "TMainPage");
  TContentBase* pageMove = Add("/page/", "");
  TContentBase* notFound = Add("/", "");
  TContentBase* templates = Add("*", ".iwp");

  const std::pair<const char*, TContentBase*> cases[] = {
    {"/page/TAbout", about},
    {"/PAGE/tabout", about},
    {"/page/TMainPage", main},
    {"/page/TBye", pageMove},
    {"/page/", pageMove},
    {"/page/a/b", pageMove},
    {"/page/x.html", pageMove},
    {"/page/x.iwp", pageMove},
    {"/x", notFound},
    {"/x.html", notFound},
    {"/page", notFound},
    {"/x.iwp", notFound},
    {"/", nullptr},
    {"/$/page", nullptr},
    {"/a/b", nullptr},
    {"/a/b/x.iwp", templates},
  };
  for (const auto& [path, handler] : cases)
  {
    SCOPED_TRACE(path);
    EXPECT_EQ(mHandlers.FindMatch(path), handler);
  }
}

TEST_F(HandlersTest, KeepsTheKeysLetterCaseInTheHandler)
{
  EXPECT_EQ(Add("/page/", "TAbout")->mPath, "/page/TAbout");
}

TEST_F(HandlersTest, LaterRegistrationReplacesTheEarlierOne)
{
  Add("/page/", "TAbout");
  TContentBase* second = Add("/PAGE/", "tabout");
  EXPECT_EQ(mHandlers.FindMatch("/page/TAbout"), second);
}

TEST_F(HandlersTest, LockedRegistryRefusesAdditions)
{
  mHandlers.Lock();
  try
  {
    Add("/page/", "TLate");
    FAIL() << "Add succeeded on a locked registry";
  }
  catch (const std::logic_error& e)
  {
    EXPECT_STREQ(e.what(), "Handlers.Add is locked. Suggestion: Set in ServerController OnConfig event instead.");
  }
  EXPECT_EQ(mHandlers.FindMatch("/page/TLate"), nullptr);
}
