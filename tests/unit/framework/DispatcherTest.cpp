#include "dispatch/Dispatcher.h"

#include "handlers/Handlers.h"
#include "handlers/WebRoot.h"
#include "pages/AppForm.h"
#include "session/SessionTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace http = boost::beast::http;

namespace
{
// A page without a design.
class TPlainPage : public TIWAppForm
{
public:
  static const TClassInfo& StaticClassInfo()
  {
    static const TClassInfo info = [] {
      TClassInfo i;
      TClassBuilder<TPlainPage>(i, "TPlainPage", &TIWAppForm::StaticClassInfo()).Creatable();
      return i;
    }();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
};

class TThrowingHandler : public TContentBase
{
public:
  TThrowingHandler() { mFileMustExist = false; }
  bool Execute(THttpRequest&, THttpReply& aReply, const std::string&, TIWApplication&, const TStrings&) override
  {
    aReply.WriteString("half an answer");
    throw std::runtime_error("Bad <input> \"here\"");
  }
};

class DispatcherTest : public ::testing::Test
{
protected:
  DispatcherTest()
      : mSessions([this] { return mNow; }, {60'000, 600'000}), mWebRoot(std::filesystem::temp_directory_path() / "no-web-root"),
        mDispatcher(Settings(), mSessions, mWebRoot)
  {
  }

  static void SetUpTestSuite()
  {
    THandlers::ResetForTesting();
    THandlers::Add("/boom", "", std::make_unique<TThrowingHandler>());
    TIWAppForm::SetAsMainForm<TPlainPage>();
  }
  static void TearDownTestSuite() { THandlers::ResetForTesting(); }

  TDispatcherSettings Settings()
  {
    TDispatcherSettings settings;
    settings.onNewSession = [this](TIWApplication&) {
      ++mNewSessions;
      if (mFailNewSessions)
        throw std::runtime_error("no agent today");
    };
    return settings;
  }

  THttpReply Get(const std::string& aTarget, const std::string& aCookie = {})
  {
    THttpRequest::TMessage message{http::verb::get, aTarget, 11};
    if (!aCookie.empty())
      message.set(http::field::cookie, "IW_MyApp=" + aCookie);
    THttpRequest request(std::move(message));
    THttpReply reply;
    mDispatcher.Dispatch(request, reply);
    return reply;
  }

  // A new session's cookie value, taken from the start page's reply.
  std::string StartSession()
  {
    const THttpReply reply = Get("/");
    const std::string cookie(reply.HeaderValue("Set-Cookie"));
    const auto start = cookie.find('=') + 1;
    return cookie.substr(start, cookie.find(';') - start);
  }

  TMillis mNow = 0;
  int mNewSessions = 0;
  bool mFailNewSessions = false;
  TSessionTable mSessions;
  TWebRoot mWebRoot;
  TDispatcher mDispatcher;
};
} // namespace

TEST_F(DispatcherTest, NewSessionEventRunsOncePerSession)
{
  const std::string first = StartSession();
  const std::string second = StartSession();
  EXPECT_NE(first, second);
  EXPECT_EQ(mNewSessions, 2);
  EXPECT_EQ(Get("/$/page", first).Status(), 200);
  EXPECT_EQ(mNewSessions, 2);
}

TEST_F(DispatcherTest, ExceptionIsAnAlertOverTheCurrentPage)
{
  const std::string cookie = StartSession();
  ASSERT_EQ(Get("/$/page", cookie).Status(), 200);
  const THttpReply reply = Get("/boom", cookie);
  EXPECT_EQ(reply.Status(), 200);
  EXPECT_EQ(reply.Body().find("half an answer"), std::string::npos) << "what the handler wrote is dropped";
  EXPECT_NE(reply.Body().find("<!DOCTYPE HTML>"), std::string::npos);
  EXPECT_NE(reply.Body().find("IW.alert(\"Bad \\u003Cinput\\u003E \\\"here\\\"\")"), std::string::npos) << reply.Body();
  // The session was released: it answers again.
  EXPECT_EQ(Get("/$/page", cookie).Status(), 200);
}

TEST_F(DispatcherTest, ExceptionWithoutACurrentPageIsAnEscapedErrorPage)
{
  const std::string cookie = StartSession();
  const THttpReply reply = Get("/boom", cookie);
  EXPECT_EQ(reply.Status(), 500);
  EXPECT_NE(reply.Body().find("Bad &lt;input&gt; &quot;here&quot;"), std::string::npos) << reply.Body();
  EXPECT_EQ(reply.Body().find("<input>"), std::string::npos);
}

TEST_F(DispatcherTest, ExpiredSessionIsNeverRestarted)
{
  const std::string cookie = StartSession();
  mNow += 60'000;
  mSessions.ExpireIdle();
  const THttpReply reply = Get("/$/page", cookie);
  EXPECT_EQ(reply.Status(), 500);
  EXPECT_EQ(reply.HeaderValue("Set-Cookie").rfind("IW_MyApp=;", 0), 0u);
  EXPECT_EQ(mNewSessions, 1);
  EXPECT_EQ(mSessions.Count(), 0u);
}

TEST_F(DispatcherTest, FailingNewSessionEventLeavesNoSessionBehind)
{
  mFailNewSessions = true;
  const THttpReply reply = Get("/");
  EXPECT_EQ(reply.Status(), 500);
  EXPECT_TRUE(reply.HeaderValue("Set-Cookie").empty());
  EXPECT_EQ(mSessions.Count(), 0u);
  EXPECT_EQ(mNewSessions, 1);
}
