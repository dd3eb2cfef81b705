#include "core/Counters.h"

namespace
{
// The calling thread's own block, and the set it belongs to.
thread_local TCounterBlock* tBlock = nullptr;
thread_local const TCounters* tOwner = nullptr;
} // namespace

TCounters::TCounters(std::size_t aThreadBlocks)
{
  mBlocks.reserve(aThreadBlocks);
  for (std::size_t i = 0; i < aThreadBlocks; ++i)
    mBlocks.push_back(std::make_unique<TCounterBlock>());
}

TCounters::TBinding::TBinding(TCounters& aCounters, std::size_t aIndex)
{
  tBlock = &aCounters.ThreadBlock(aIndex);
  tOwner = &aCounters;
}

TCounters::TBinding::~TBinding()
{
  tBlock = nullptr;
  tOwner = nullptr;
}

void TCounters::Add(std::size_t aIndex, std::uint64_t aBy)
{
  if (tOwner == this)
    tBlock->Add(aIndex, aBy);
  else
    mShared.AddShared(aIndex, aBy);
}

TCounterValues TCounters::Sum() const
{
  TCounterValues sum{};
  for (std::size_t i = 0; i < sum.size(); ++i)
  {
    std::uint64_t total = mShared.Get(i);
    for (const auto& block : mBlocks)
      total += block->Get(i);
    sum[i] = total;
  }
  return sum;
}
