#pragma once

#include "core/ClassInfo.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A session's state as data: what a user would notice if the session were
// made again in another process. TStoredValue (core/ClassInfo.h) is one
// property value as stored.

// The values of one component of a page that differ from those of a page of
// its class as newly made.
struct TComponentState
{
  std::string name; // the component's name in its page ("edtID"); empty for the page itself
  std::vector<std::pair<std::string, TStoredValue>> properties; // by property name ("Text", "Font.Size")

  bool operator==(const TComponentState&) const = default;
};

struct TPageState
{
  std::string className; // "TLogin"
  std::vector<TComponentState> components;

  bool operator==(const TPageState&) const = default;
};

struct TSessionRecord
{
  static constexpr std::uint32_t CurrentVersion = 1;
  std::string owner;              // the instance (route) that owns the record; empty: no owner named
  std::uint64_t generation = 0;   // raised by every write of the session
  std::int64_t expiresAt = 0;     // wall clock (system_clock), ms since the Unix epoch
  std::int64_t idleTimeoutMs = 0; // the idle timeout the session runs under
  bool returned = false;          // the browser has sent a second request
  int browserWidth = 0;
  int browserHeight = 0;
  std::string activePage;         // class name of the active page; empty: none
  std::vector<TPageState> pages;
  std::string data;               // the session object's own state, as its class writes it; may be empty

  bool operator==(const TSessionRecord&) const = default;
};

// The record as bytes: a version, then every field in the order above, each
// integer as a LEB128 varint (signed ones zigzag-encoded), each text and
// list preceded by its length. Texts are kept as they are, byte for byte.
std::string EncodeSessionRecord(const TSessionRecord& aRecord);

// Reads what EncodeSessionRecord wrote. The bytes are hostile input (a store
// another program can write): an unknown version, a length or count past the
// end, a truncated or over-long integer, a value kind or flag byte that
// does not exist, a number out of its field's range or bytes left over make
// the whole record std::nullopt. Never reads past aBytes and never
// allocates more than a small multiple of its size. Exactly the bytes
// EncodeSessionRecord writes decode: Encode(Decode(b)) == b for every b
// that decodes.
std::optional<TSessionRecord> DecodeSessionRecord(std::string_view aBytes);
