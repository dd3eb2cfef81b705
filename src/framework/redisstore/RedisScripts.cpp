/*
 * Converts notice kinds to and from the names the Lua scripts write into published messages, and
 * parses those messages back into TStoreNotice values. DecimalNumber is the strict number reader
 * used on every numeric field.
 */
#include "redisstore/RedisScripts.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

namespace redis_scripts
{
namespace
{
// Both directions use this one table, so a kind added here is written and parsed alike.
constexpr std::pair<TStoreNotice::TKind, std::string_view> KindNames[] = {
  {TStoreNotice::TKind::Asked, "ask"},
  {TStoreNotice::TKind::Moved, "moved"},
  {TStoreNotice::TKind::Absent, "absent"},
  {TStoreNotice::TKind::Ended, "ended"},
};
} // namespace

std::string_view NoticeKindName(TStoreNotice::TKind aKind)
{
  for (const auto& [kind, name] : KindNames)
    if (kind == aKind)
      return name;
  return {};
}

std::optional<TStoreNotice> ParseNoticeMessage(std::string_view aMessage)
{
  // Exactly five space-ended fields are cut off the front, and the remainder is the owner name.
  // "moved k 7 0 12 " gives the owner "", while "ask k 3 5 9" gives nothing because "9" has no
  // trailing space.
  std::string_view fields[5];
  for (std::string_view& field : fields)
  {
    const std::size_t space = aMessage.find(' ');
    if (space == std::string_view::npos)
      return std::nullopt;
    field = aMessage.substr(0, space);
    aMessage.remove_prefix(space + 1);
  }
  const auto kind = std::find_if(std::begin(KindNames), std::end(KindNames),
                                 [&](const auto& aName) { return aName.second == fields[0]; });
  // Numeric fields are not checked here: one that cannot be read becomes 0.
  if (kind == std::end(KindNames) || fields[1].empty())
    return std::nullopt;
  TStoreNotice notice;
  notice.kind = kind->first;
  notice.key = fields[1];
  notice.epoch = DecimalNumber(fields[2]);
  notice.fromClaim = DecimalNumber(fields[3]);
  notice.toClaim = DecimalNumber(fields[4]);
  notice.toOwner = aMessage;
  return notice;
}

std::uint64_t DecimalNumber(std::string_view aText)
{
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  // Anything but a whole unsigned decimal gives 0: "42" is 42, while "42x", "-1", "" and
  // overflowing text are all 0.
  return error == std::errc() && end == aText.data() + aText.size() ? value : 0;
}
} // namespace redis_scripts
