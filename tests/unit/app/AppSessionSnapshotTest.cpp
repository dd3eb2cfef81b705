#include "AppWebAgent.h"
#include "AppWebLogin.h"
#include "AppTestServices.h"

#include "pages/AppForm.h"
#include "pages/Controls.h"
#include "pages/PageHandler.h"
#include "pages/SessionSnapshot.h"
#include "session/Application.h"

#include <gtest/gtest.h>

namespace
{
std::unique_ptr<TIWApplication> NewSession()
{
  auto session = std::make_unique<TIWApplication>(NewSessionKey(), 0, 60'000, AppServices());
  session->SetData(std::make_unique<TAgent>(nullptr, session.get()));
  return session;
}
} // namespace

TEST(AppSessionSnapshot, EveryPageComesBackWithWhatWasTypedButNoMenuOrPassword)
{
  const std::string password = "pw-7Xq!9";
  std::unique_ptr<TIWApplication> original = NewSession();
  {
    TCurrentSessionGuard current(original.get());
    for (const TClassInfo* cls : AppServices().pages.Classes())
      FindOrCreateForm(*original, *cls);
    TIWAppForm& login = FindOrCreateForm(*original, TLogin::StaticClassInfo());
    login.ApplySubmission({{"edtID", "张三 O'Brien"}, {"edtPwd", password}});
    original->SetActiveForm(&login);
    original->SetBrowserSize(1366, 768);
  }
  ASSERT_EQ(original->Forms().size(), 4u);

  const TSessionRecord record = SnapshotSession(*original);
  const std::string bytes = EncodeSessionRecord(record);
  EXPECT_EQ(bytes.find(password), std::string::npos);
  // The menu is built again by the program that restores, never kept.
  EXPECT_EQ(bytes.find(ForumSiteAddress), std::string::npos);
  EXPECT_EQ(record.data, "") << "the agent keeps nothing that varies";
  ASSERT_EQ(record.pages.size(), 4u);
  for (const TPageState& page : record.pages)
  {
    SCOPED_TRACE(page.className);
    if (page.className != "TLogin")
    {
      EXPECT_TRUE(page.components.empty());
      continue;
    }
    ASSERT_EQ(page.components.size(), 1u);
    EXPECT_EQ(page.components[0].name, "edtID");
  }
  EXPECT_LT(bytes.size(), 200u) << "four pages as newly made and one typed name";

  std::unique_ptr<TIWApplication> restored = NewSession();
  TCurrentSessionGuard current(restored.get());
  ASSERT_TRUE(RestoreSession(*restored, *DecodeSessionRecord(bytes)));
  ASSERT_EQ(restored->Forms().size(), 4u);
  ASSERT_NE(restored->ActiveForm(), nullptr);
  EXPECT_EQ(restored->ActiveForm()->ClassName(), "TLogin");
  for (std::size_t n = 0; n < 4; ++n)
  {
    SCOPED_TRACE(original->Forms()[n]->ClassName());
    EXPECT_EQ(static_cast<TIWAppForm&>(*restored->Forms()[n]).Render(*restored),
              static_cast<TIWAppForm&>(*original->Forms()[n]).Render(*original));
  }
  const auto& login = static_cast<const TLogin&>(*restored->ActiveForm());
  EXPECT_EQ(login.edtID->Text(), "张三 O'Brien");
  EXPECT_EQ(login.edtPwd->Text(), "");
}
