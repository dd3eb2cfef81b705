#include "session/Application.h"

namespace
{
thread_local TIWApplication* tCurrentSession = nullptr;
} // namespace

TIWApplication::TIWApplication(const TSessionKey& aKey, TMillis aNow, TMillis aFirstTimeout)
    : mKey(aKey), mDeadline(aNow + aFirstTimeout)
{
}

TIWApplication::~TIWApplication()
{
  Destroy();
}

TIWApplication* TIWApplication::Current()
{
  return tCurrentSession;
}

TComponent* TIWApplication::AddForm(std::unique_ptr<TComponent> aForm)
{
  mForms.push_back(std::move(aForm));
  return mForms.back().get();
}

void TIWApplication::SetBrowserSize(int aWidth, int aHeight)
{
  mBrowserWidth = aWidth;
  mBrowserHeight = aHeight;
}

void TIWApplication::Touch(TMillis aNow, TMillis aTimeout)
{
  mDeadline.store(aNow + aTimeout, std::memory_order_relaxed);
}

void TIWApplication::Destroy()
{
  // The session object goes first, leaving Data empty. Destructors cannot
  // throw here; TIWUserSessionBase swallows what its OnDestroy event throws.
  std::unique_ptr<TObject> data = std::move(mData);
  data.reset();
  mActiveForm = nullptr;
  mForms.clear();
}

TCurrentSessionGuard::TCurrentSessionGuard(TIWApplication* aSession) : mPrevious(tCurrentSession)
{
  tCurrentSession = aSession;
}

TCurrentSessionGuard::~TCurrentSessionGuard()
{
  tCurrentSession = mPrevious;
}
