#include "session/Application.h"

#include "session/SessionWriter.h"

#include <cassert>

namespace
{
thread_local TIWApplication* tCurrentSession = nullptr;
} // namespace

TIWApplication::TIWApplication(const TSessionKey& aKey, TMillis aNow, TMillis aFirstTimeout,
                               const TSessionServices& aServices, const TIpAddress& aAddress, TSessionWriter* aWriter)
    : mKey(aKey), mServices(aServices), mAddress(aAddress), mWriter(aWriter), mDeadline(aNow + aFirstTimeout)
{
}

TIWApplication::~TIWApplication()
{
  // A session still linked would leave the quota's lists pointing at freed
  // memory: whoever drops the last owner must have removed it (Remove) or
  // never linked it (Discard, or a failed Insert).
  assert(!Linked());
  Destroy();
}

TIWApplication* TIWApplication::Current()
{
  return tCurrentSession;
}

TIWApplication::TPages& TIWApplication::Pages()
{
  if (!mPages)
    mPages = std::make_unique<TPages>();
  return *mPages;
}

const std::vector<std::unique_ptr<TComponent>>& TIWApplication::Forms() const
{
  static const std::vector<std::unique_ptr<TComponent>> none;
  return mPages ? mPages->forms : none;
}

TComponent* TIWApplication::AddForm(std::unique_ptr<TComponent> aForm)
{
  auto& forms = Pages().forms;
  forms.push_back(std::move(aForm));
  MarkChanged();
  return forms.back().get();
}

void TIWApplication::SetActiveForm(TComponent* aForm)
{
  TPages& pages = Pages();
  if (pages.active == aForm)
    return;
  pages.active = aForm;
  MarkChanged();
}

void TIWApplication::SetBrowserSize(int aWidth, int aHeight)
{
  TPages& pages = Pages();
  if (pages.browserWidth == aWidth && pages.browserHeight == aHeight)
    return;
  pages.browserWidth = aWidth;
  pages.browserHeight = aHeight;
  MarkChanged();
}

void TIWApplication::MarkChanged()
{
  mChanged = true;
  QueueIfChanged();
}

void TIWApplication::QueueIfChanged()
{
  // A fresh session is queued at its second request (the lease calls this
  // once the quota has established it), so that one-off requests never
  // reach the writer.
  if (mChanged && mWriter && !mQueued && !mFresh && !Dead())
  {
    mQueued = true;
    mWriter->Enqueue(mKey);
  }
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
  mPages.reset();
}

TCurrentSessionGuard::TCurrentSessionGuard(TIWApplication* aSession) : mPrevious(tCurrentSession)
{
  tCurrentSession = aSession;
}

TCurrentSessionGuard::~TCurrentSessionGuard()
{
  tCurrentSession = mPrevious;
}
