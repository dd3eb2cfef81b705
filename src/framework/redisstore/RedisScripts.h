#pragma once

#include "session/StoreRules.h"

#include <cstdint>
#include <optional>
#include <string_view>

// What TRedisSessionStore runs on Redis's side (its keys are described
// there), and the notice messages its scripts publish.
namespace redis_scripts
{
// The scripts. Each runs on Redis's side as one step: no other command comes
// between its check and its change. They keep the rules of
// session/StoreRules (see there why each is as it is); claims stay strings,
// since Lua's numbers cannot hold 64 bits. KEYS[1] is the session's key; a
// marker is a hash without "r". Answers {code, epoch}: 1 done, 2 lost (or
// changed), 3 ended, 0 missing. A change that others must hear of (moved,
// ended) is published on the channel it is given and answered with its
// message as a third element; with an empty channel it is not published,
// and the caller publishes the message once the change counts (under
// sentinels: once the replica has it).

// KEYS[2] the hash key, KEYS[3] "lost"; ARGV: the check-ins' prefix, the
// recovery window (ms). {"found"|"ended", r, o, c, e, g, t, owner state},
// or {"recovering"} or {"missing"}.
//
// An entry written before the store lost its contents ("w", Redis's TIME in
// ms at its last change, older than "lost") reads Recovering too while the
// window lasts: a master that failed over keeps what its replica had, which
// may be older than what the instances hold or have ended, and they write
// theirs again meanwhile.
inline constexpr std::string_view ReadScript = R"(
local s = redis.call('HMGET', KEYS[1], 'r', 'o', 'c', 'e', 'g', 't', 'w')
local lost = redis.call('GET', KEYS[3])
local fresh = false
if lost then
  local t = redis.call('TIME')
  local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
  fresh = now - tonumber(lost) < tonumber(ARGV[2])
end
if s[2] and fresh and (not s[7] or tonumber(s[7]) < tonumber(lost)) then return {'recovering'} end
if s[2] then
  local state = 'absent'
  if s[1] then state = redis.call('GET', ARGV[1] .. s[3]) or 'absent' end
  return {s[1] and 'found' or 'ended', s[1] or '', s[2], s[3], s[4], s[5], s[6], state}
end
if redis.call('EXISTS', KEYS[2]) == 0 or fresh then return {'recovering'} end
return {'missing'}
)";

// ARGV: the generation read, the taker's owner and claim, the channel.
inline constexpr std::string_view TakeOverScript = R"(
local s = redis.call('HMGET', KEYS[1], 'r', 'o', 'g')
if not s[2] then return {0, 0} end
if not s[1] then return {3, 0} end
if s[3] ~= ARGV[1] then return {2, 0} end
local w = redis.call('TIME')
w = string.format('%d', tonumber(w[1]) * 1000 + math.floor(tonumber(w[2]) / 1000))
local g = tonumber(s[3]) + 1
redis.call('HSET', KEYS[1], 'o', ARGV[2], 'c', ARGV[3], 'e', g, 'g', g, 'w', w)
local m = 'moved ' .. KEYS[1] .. ' ' .. string.format('%d', g) .. ' 0 ' .. ARGV[3] .. ' '
if ARGV[4] ~= '' then redis.call('PUBLISH', ARGV[4], m) end
return {1, g, m}
)";

// ARGV: the writer's owner, claim and epoch, the record, the expiry (ms
// since the epoch), the channel.
inline constexpr std::string_view WriteScript = R"(
local s = redis.call('HMGET', KEYS[1], 'r', 'o', 'c', 'e', 'g')
local w = redis.call('TIME')
w = string.format('%d', tonumber(w[1]) * 1000 + math.floor(tonumber(w[2]) / 1000))
if not s[2] then
  local e = tonumber(ARGV[3])
  if e == 0 then e = 1 end
  redis.call('HSET', KEYS[1], 'r', ARGV[4], 'o', ARGV[1], 'c', ARGV[2], 'e', e, 'g', e, 't', ARGV[5], 'w', w)
  redis.call('PEXPIREAT', KEYS[1], ARGV[5])
  return {1, e}
end
if not s[1] then return {3, 0} end
if tonumber(ARGV[3]) > tonumber(s[4]) then
  local g = math.max(tonumber(s[5]), tonumber(ARGV[3])) + 1
  redis.call('HSET', KEYS[1], 'r', ARGV[4], 'o', ARGV[1], 'c', ARGV[2], 'e', ARGV[3], 'g', g, 't', ARGV[5], 'w', w)
  redis.call('PEXPIREAT', KEYS[1], ARGV[5])
  local m = 'moved ' .. KEYS[1] .. ' ' .. ARGV[3] .. ' 0 ' .. ARGV[2] .. ' '
  if ARGV[6] ~= '' then redis.call('PUBLISH', ARGV[6], m) end
  return {1, tonumber(ARGV[3]), m}
end
if s[3] ~= ARGV[2] or (s[4] ~= ARGV[3] and ARGV[3] ~= '0') then return {2, 0} end
redis.call('HSET', KEYS[1], 'r', ARGV[4], 'g', tonumber(s[5]) + 1, 't', ARGV[5], 'w', w)
redis.call('PEXPIREAT', KEYS[1], ARGV[5])
return {1, tonumber(s[4])}
)";

// ARGV: as the write's, then the taker's owner and claim, the channel.
inline constexpr std::string_view HandOverScript = R"(
local s = redis.call('HMGET', KEYS[1], 'r', 'o', 'c', 'e', 'g')
local g
if not s[2] then
  g = tonumber(ARGV[3])
  if g == 0 then g = 1 end
else
  if not s[1] then return {3, 0} end
  if (s[3] ~= ARGV[2] or (s[4] ~= ARGV[3] and ARGV[3] ~= '0')) and tonumber(ARGV[3]) <= tonumber(s[4]) then
    return {2, 0}
  end
  g = math.max(tonumber(s[5]), tonumber(ARGV[3]))
end
local w = redis.call('TIME')
w = string.format('%d', tonumber(w[1]) * 1000 + math.floor(tonumber(w[2]) / 1000))
g = g + 1
redis.call('HSET', KEYS[1], 'r', ARGV[4], 'o', ARGV[6], 'c', ARGV[7], 'e', g, 'g', g, 't', ARGV[5], 'w', w)
redis.call('PEXPIREAT', KEYS[1], ARGV[5])
local m = 'moved ' .. KEYS[1] .. ' ' .. string.format('%d', g) .. ' 0 ' .. ARGV[7] .. ' '
if ARGV[8] ~= '' then redis.call('PUBLISH', ARGV[8], m) end
return {1, g, m}
)";

// ARGV: the ender's claim and epoch, the marker's end (ms since the epoch),
// '1' to end it whoever owns it, the channel.
inline constexpr std::string_view EndScript = R"(
local s = redis.call('HMGET', KEYS[1], 'r', 'o', 'c', 'e', 'g')
local g = tonumber(ARGV[2]) + 1
if s[2] then
  if not s[1] then return {3, 0} end
  if ARGV[4] ~= '1' and (s[3] ~= ARGV[1] or (s[4] ~= ARGV[2] and ARGV[2] ~= '0'))
     and tonumber(ARGV[2]) <= tonumber(s[4]) then
    return {2, 0}
  end
  g = math.max(tonumber(s[5]), tonumber(ARGV[2])) + 1
end
local w = redis.call('TIME')
w = string.format('%d', tonumber(w[1]) * 1000 + math.floor(tonumber(w[2]) / 1000))
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'o', '-', 'c', '0', 'e', g, 'g', g, 't', ARGV[3], 'w', w)
redis.call('PEXPIREAT', KEYS[1], ARGV[3])
local m = 'ended ' .. KEYS[1] .. ' ' .. string.format('%d', g) .. ' 0 0 '
if ARGV[5] ~= '' then redis.call('PUBLISH', ARGV[5], m) end
return {1, g, m}
)";

// Ask and decline: ARGV the kind, the from and to claims, the taker's owner
// name, the channel. The entry's epoch goes with them.
inline constexpr std::string_view TellScript = R"(
local e = redis.call('HGET', KEYS[1], 'e') or '0'
local message = ARGV[1] .. ' ' .. KEYS[1] .. ' ' .. e .. ' ' .. ARGV[2] .. ' ' .. ARGV[3] .. ' ' .. ARGV[4]
redis.call('PUBLISH', ARGV[5], message)
return 1
)";

// KEYS: the hash key, "lost", "secrets", this process's check-in. ARGV: the
// hash key to write when there is none, '1' when this store held it before
// (so that it missing means Redis lost its contents), the keys' lifetime and
// the check-in's (ms), '1' when this is a new master (which may lack the
// old one's last writes: a loss too, unless another instance marked one
// less than the recovery window ago), the recovery window (ms), then the
// secrets to share. {hash key, lost time or '', shared secrets}.
inline constexpr std::string_view CheckScript = R"(
local key = redis.call('GET', KEYS[1])
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local lost = false
if ARGV[5] == '1' then
  local marked = redis.call('GET', KEYS[2])
  lost = not marked or now - tonumber(marked) >= tonumber(ARGV[6])
end
if key then
  redis.call('PEXPIRE', KEYS[1], ARGV[3])
else
  key = ARGV[1]
  redis.call('SET', KEYS[1], key, 'PX', ARGV[3])
  if ARGV[2] == '1' then lost = true end
end
if lost then redis.call('SET', KEYS[2], string.format('%d', now), 'PX', ARGV[3]) end
redis.call('PEXPIRE', KEYS[2], ARGV[3])
for i = 7, #ARGV do redis.call('SADD', KEYS[3], ARGV[i]) end
redis.call('PEXPIRE', KEYS[3], ARGV[3])
redis.call('SET', KEYS[4], 'alive', 'PX', ARGV[4])
return {key, redis.call('GET', KEYS[2]) or '', redis.call('SMEMBERS', KEYS[3])}
)";

// The kinds as the notice messages name them: "ask", "moved", "absent",
// "ended".
std::string_view NoticeKindName(TStoreNotice::TKind aKind);
// A message "KIND KEY EPOCH FROMCLAIM TOCLAIM TOOWNER" (the owner name is
// the rest, spaces and all); nothing for a message of another form.
std::optional<TStoreNotice> ParseNoticeMessage(std::string_view aMessage);
// A decimal number as Redis and the scripts write them; 0 for anything else.
std::uint64_t DecimalNumber(std::string_view aText);
} // namespace redis_scripts
