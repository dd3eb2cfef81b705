// The framework's parsers of untrusted text, one input at a time: the first
// byte picks the parser, the rest is its text. Besides what AddressSanitizer
// and UndefinedBehaviorSanitizer catch, each case checks what must hold for
// any text (round trips, what a mapped path may hold); a broken property
// ends the run and libFuzzer keeps the input.
#include "FuzzCheck.h"

#include "AppWebAbout.h"
#include "AppWebChangePwd.h"
#include "AppWebContentService.h"
#include "AppWebLogin.h"
#include "AppWebMain.h"

#include "controller/PortIni.h"
#include "core/Strings.h"
#include "dispatch/Compression.h"
#include "handlers/Handlers.h"
#include "handlers/TemplateContent.h"
#include "handlers/WebRoot.h"
#include "http/AddressRanges.h"
#include "http/HttpDate.h"
#include "http/HttpRequest.h"
#include "http/Url.h"
#include "pages/AppForm.h"
#include "runner/AppLog.h"
#include "session/SessionId.h"
#include "session/SessionRecord.h"
#include "session/SessionServices.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace
{
constexpr char Hex[] = "0123456789ABCDEF";

std::string Lower(std::string_view aText)
{
  std::string out(aText);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Upper(std::string_view aText)
{
  std::string out(aText);
  for (char& c : out)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::vector<std::string_view> Split(std::string_view aText, char aSeparator)
{
  std::vector<std::string_view> parts;
  for (;;)
  {
    const auto at = aText.find(aSeparator);
    parts.push_back(aText.substr(0, at));
    if (at == std::string_view::npos)
      return parts;
    aText.remove_prefix(at + 1);
  }
}

// --- URL paths: percent-decoding and the mapping into the web root ---------

const TWebRoot& WebRoot()
{
  static const TWebRoot webRoot("/srv/quorlane/wwwroot");
  return webRoot;
}

void CheckMapping(std::string_view aPath)
{
  std::string mapped;
  const bool accepted = TWebRoot::MapRequestPath(aPath, mapped);
  const std::optional<std::string> copy = TWebRoot::MapRequestPath(aPath);
  FUZZ_CHECK(accepted == copy.has_value());
  if (!accepted)
    return;
  FUZZ_CHECK(*copy == mapped);
  FUZZ_CHECK(mapped.find('\0') == std::string::npos && mapped.find('\\') == std::string::npos);
  for (std::string_view segment : Split(mapped, '/'))
    FUZZ_CHECK(segment != "." && segment != "..");
  // The path without its "/", "index.iwp" added to a folder.
  const std::string_view rest = aPath.substr(1);
  const bool folder = rest.empty() || rest.back() == '/';
  FUZZ_CHECK(mapped == std::string(rest) + (folder ? "index.iwp" : ""));
  // Whatever the path, the file it names lies inside the folder.
  const std::string pathname = fs::path(WebRoot().Pathname(mapped)).lexically_normal().string();
  FUZZ_CHECK(pathname.starts_with("/srv/quorlane/wwwroot/"));
}

void FuzzPath(std::string_view aText)
{
  std::string decoded;
  const bool decodes = PercentDecode(aText, decoded);
  const auto escapes = static_cast<std::size_t>(std::count(aText.begin(), aText.end(), '%'));
  if (escapes == 0)
    FUZZ_CHECK(decodes && decoded == aText);
  if (decodes)
    FUZZ_CHECK(decoded.size() == aText.size() - 2 * escapes);

  // Every byte escaped, in either letter case, decodes to itself.
  std::string escaped;
  for (std::size_t i = 0; i < aText.size(); ++i)
  {
    const auto byte = static_cast<unsigned char>(aText[i]);
    escaped += '%';
    escaped += Hex[byte >> 4];
    escaped += i % 2 ? Hex[byte & 0xF] : static_cast<char>(std::tolower(Hex[byte & 0xF]));
  }
  std::string back;
  FUZZ_CHECK(PercentDecode(escaped, back) && back == aText);

  CheckMapping(aText);
  if (decodes)
    CheckMapping(decoded);
}

// --- Handler keys ------------------------------------------------------------

// The keys the application registers, as the program registers them.
const std::vector<std::string>& ApplicationKeys()
{
  static const std::vector<std::string> keys = [] {
    AppWebAboutInitialization();
    AppWebMainInitialization();
    AppWebLoginInitialization();
    AppWebChangePwdInitialization();
    AppWebContentServiceInitialization();
    THandlers::Add("*", ".iwp", std::make_unique<TTemplateContent>());
    THandlers::Global().Lock();
    std::vector<std::string> k = {"/page/", "/", "*.iwp"};
    for (const auto& [page, url] : TIWAppForm::Registered().urls)
      k.push_back(Lower(url));
    return k;
  }();
  return keys;
}

// aText made a path as the dispatcher makes one before it looks for a
// handler: a leading "/", no empty segment, no "\\"; nothing for a path it
// refuses.
std::optional<std::string> NormalPath(std::string_view aText)
{
  std::string path(aText);
  if (path.empty() || path.front() != '/')
    path.insert(path.begin(), '/');
  for (std::size_t at = path.find("//"); at != std::string::npos; at = path.find("//", at))
    path.erase(at, 1);
  return path.find('\\') == std::string::npos && TWebRoot::MapRequestPath(path) ? std::optional(path) : std::nullopt;
}

void FuzzHandlerKeys(std::string_view aText)
{
  const std::optional<std::string> normal = NormalPath(aText);
  if (!normal)
    return;
  const std::string& path = *normal;
  const std::vector<std::string> keys = THandlers::LookupKeys(path);
  if (path == "/" || path.starts_with("/$/"))
    FUZZ_CHECK(keys.empty());
  else
    FUZZ_CHECK(!keys.empty() && keys.front() == Lower(path));
  for (const std::string& key : keys)
    FUZZ_CHECK(key == Lower(key) && !key.empty());
  FUZZ_CHECK(keys.size() <= 5 + static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')));
  // Letter case changes nothing.
  FUZZ_CHECK(THandlers::LookupKeys(Upper(path)) == keys);

  // The registry answers with the first key tried that is registered.
  const std::vector<std::string>& registered = ApplicationKeys();
  const auto expected = std::find_first_of(keys.begin(), keys.end(), registered.begin(), registered.end());
  const TContentBase* found = THandlers::Global().FindMatch(path);
  FUZZ_CHECK((found != nullptr) == (expected != keys.end()));
  if (found)
    FUZZ_CHECK(Lower(found->mPath) == *expected);
}

// --- Cookies -----------------------------------------------------------------

// Line 1 is the name looked for, each further line a Cookie field.
void FuzzCookies(std::string_view aText)
{
  const std::vector<std::string_view> lines = Split(aText, '\n');
  const std::string_view name = lines.front();
  const std::vector<std::string_view> fields(lines.begin() + 1, lines.end());
  constexpr std::string_view Marker = "q9-cookie-marker";

  THttpRequest plain, extended;
  for (THttpRequest* request : {&plain, &extended})
  {
    request->SetRequestLine(http::verb::get, "/", 11);
    for (std::string_view field : fields)
    {
      request->AddField(http::field::cookie, "Cookie", field);
      // A field of another name is never read for cookies.
      request->AddField(http::field::unknown, "X-Cookie", std::string(name) + "=" + std::string(Marker));
    }
  }
  // The same request with one more cookie of the name, sent last.
  const bool plainName = name.find_first_of(";=") == std::string_view::npos && TrimBlanks(name) == name &&
                         name.find('\t') == std::string_view::npos;
  const std::string last = std::string(name) + "=" + std::string(Marker);
  if (plainName)
    extended.AddField(http::field::cookie, "Cookie", last);

  std::size_t candidates = 1;
  for (std::string_view field : fields)
    candidates += static_cast<std::size_t>(std::count(field.begin(), field.end(), '='));
  bool markerFound = !plainName;
  for (std::size_t index = 0; index <= candidates; ++index)
  {
    const std::string_view value = plain.Cookie(name, index);
    FUZZ_CHECK(value.find(';') == std::string_view::npos);
    FUZZ_CHECK(value.empty() || std::any_of(fields.begin(), fields.end(),
                                            [&](std::string_view f) { return f.find(value) != std::string_view::npos; }));
    const std::string_view other = extended.Cookie(name, index);
    if (!markerFound && other != value)
    {
      // The first difference is the added cookie, after all the others.
      FUZZ_CHECK(other == Marker);
      FUZZ_CHECK(value.empty());
      markerFound = true;
    }
  }
  FUZZ_CHECK(markerFound);
  FUZZ_CHECK(plain.Cookie(name, candidates).empty());
}

// --- Forms -------------------------------------------------------------------

// Encodes as a browser does: letters, digits and "-._*" as they are, a blank
// as "+", every other byte escaped.
std::string FormEncode(std::string_view aText)
{
  std::string out;
  for (char c : aText)
  {
    if (std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("-._*", c) != nullptr))
      out += c;
    else if (c == ' ')
      out += '+';
    else
    {
      out += '%';
      out += Hex[static_cast<unsigned char>(c) >> 4];
      out += Hex[static_cast<unsigned char>(c) & 0xF];
    }
  }
  return out;
}

void FuzzForm(std::string_view aText)
{
  // The text as it comes: every non-empty part between "&" gives one pair.
  TParams params;
  ParseFormEncoded(aText, params);
  std::size_t parts = 0;
  for (std::string_view part : Split(aText, '&'))
    parts += part.empty() ? 0 : 1;
  FUZZ_CHECK(params.size() == parts);
  const std::string decoded = FormDecode(aText);
  FUZZ_CHECK(decoded.size() <= aText.size());
  if (aText.find_first_of("%+") == std::string_view::npos)
    FUZZ_CHECK(decoded == aText);

  // Every name and value is valid text: cleaning it again changes nothing.
  for (const auto& [name, value] : params)
  {
    std::string again = name;
    MakeValidUtf8Text(again);
    FUZZ_CHECK(again == name);
    again = value;
    MakeValidUtf8Text(again);
    FUZZ_CHECK(again == value);
  }

  // Pairs a browser encoded read back as they were, made valid text (posted
  // text is read as UTF-8): NUL separates names and values in the input, and
  // the first half goes in the query, the rest in a form-encoded POST body.
  const std::vector<std::string_view> words = Split(aText, '\0');
  TParams sent;
  std::string query, body;
  for (std::size_t i = 0; i + 1 < words.size(); i += 2)
  {
    auto& [name, value] = sent.emplace_back(std::string(words[i]), std::string(words[i + 1]));
    MakeValidUtf8Text(name);
    MakeValidUtf8Text(value);
    std::string& text = i < words.size() / 2 ? query : body;
    if (!text.empty())
      text += '&';
    text += FormEncode(words[i]) + "=" + FormEncode(words[i + 1]);
  }
  THttpRequest request;
  request.SetRequestLine(http::verb::post, "/page/TLogin?" + query, 11);
  request.AddField(http::field::content_type, "Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  request.MutableBody() = body;
  FUZZ_CHECK(request.Params() == sent);
  if (!sent.empty())
    FUZZ_CHECK(request.Param(sent.front().first) == sent.front().second);
}

// --- Accept-Encoding and compression -----------------------------------------

bool Mentions(std::string_view aText, std::string_view aWord)
{
  return Lower(aText).find(aWord) != std::string::npos;
}

void FuzzEncoding(std::string_view aText)
{
  const TContentEncoding encoding = ChooseEncoding(aText);
  FUZZ_CHECK(ChooseEncoding(aText) == encoding);
  const bool any = aText.find('*') != std::string_view::npos;
  if (encoding == TContentEncoding::Gzip)
    FUZZ_CHECK(Mentions(aText, "gzip") || any);
  if (encoding == TContentEncoding::Deflate)
    FUZZ_CHECK(Mentions(aText, "deflate") || any);

  if (IsCompressibleType(aText))
  {
    const std::string type = Lower(TrimBlanks(aText.substr(0, aText.find(';'))));
    FUZZ_CHECK(type.starts_with("text/") || type == "application/x-javascript");
  }

  // The text compressed both ways reads back the same.
  for (TContentEncoding coding : {TContentEncoding::Gzip, TContentEncoding::Deflate})
  {
    const std::optional<std::string> back = Inflate(Compress(aText, coding, 1), coding == TContentEncoding::Gzip);
    FUZZ_CHECK(back && *back == aText);
  }
}

// --- HTTP dates --------------------------------------------------------------

void FuzzHttpDate(std::string_view aText)
{
  if (const std::optional<TSeconds> time = ParseHttpDate(aText))
  {
    const std::string text = HttpDate(*time);
    FUZZ_CHECK(ParseHttpDate(text) == time);
    // The same text, but for the week day (not checked against the date)
    // and a leap second (read as the second before).
    FUZZ_CHECK(text.size() == 29 && text.substr(3, 20) == aText.substr(3, 20) && text.substr(25) == aText.substr(25));
    FUZZ_CHECK(text.substr(23, 2) == (aText.substr(23, 2) == "60" ? "59" : aText.substr(23, 2)));
  }

  // Any second of the years 1 to 9999 is written and read back.
  if (aText.size() >= 8)
  {
    using namespace std::chrono;
    std::uint64_t bits = 0;
    std::memcpy(&bits, aText.data(), sizeof bits);
    const std::int64_t first = sys_seconds(sys_days(year(1) / January / 1)).time_since_epoch().count();
    const std::int64_t last = sys_seconds(sys_days(year(9999) / December / 31) + 86399s).time_since_epoch().count();
    const TSeconds time{seconds(first + static_cast<std::int64_t>(bits % static_cast<std::uint64_t>(last - first + 1)))};
    const std::string text = HttpDate(time);
    FUZZ_CHECK(text.size() == 29 && ParseHttpDate(text) == time);
  }
}

// --- Session identifiers -----------------------------------------------------

void FuzzSessionKey(std::string_view aText)
{
  if (const std::optional<TSessionKey> key = ParseSessionKey(aText))
    FUZZ_CHECK(SessionKeyText(*key) == aText);
  if (aText.size() >= sizeof(TSessionKey))
  {
    TSessionKey key;
    std::memcpy(key.data(), aText.data(), key.size());
    const std::string text = SessionKeyText(key);
    FUZZ_CHECK(text.size() == 32 && ParseSessionKey(text) == key);
    // The input as the tag of an identifier made under a secret: it holds
    // only where it is that identifier's own.
    static const std::string Secret = "fuzzing secret";
    TSessionKey made = NewSessionKey(Secret);
    TSessionKey forged = made;
    std::memcpy(forged.data() + SessionKeyRandomBytes, aText.data(), forged.size() - SessionKeyRandomBytes);
    FUZZ_CHECK(TagHolds(forged, Secret) == (forged == made));
  }
}

// --- INI values --------------------------------------------------------------

// A memory file holding port.ini's text, read by its /proc name.
class TMemoryFile
{
public:
  TMemoryFile() : mFd(memfd_create("port.ini", MFD_CLOEXEC)) {}
  fs::path Write(std::string_view aText)
  {
    FUZZ_CHECK(mFd >= 0 && ftruncate(mFd, 0) == 0);
    FUZZ_CHECK(pwrite(mFd, aText.data(), aText.size(), 0) == static_cast<ssize_t>(aText.size()));
    return "/proc/self/fd/" + std::to_string(mFd);
  }

private:
  int mFd;
};

void FuzzIni(std::string_view aText)
{
  const int one = ParseIniInteger(aText, 1);
  const int two = ParseIniInteger(aText, 2);
  if (one != 1 || two != 2)
  {
    // A number: the same whatever the default, and written either way it
    // reads back.
    FUZZ_CHECK(one == two);
    const std::int64_t value = one;
    FUZZ_CHECK(ParseIniInteger(" " + std::to_string(value) + "\t", value == 3 ? 4 : 3) == one);
    const std::uint64_t magnitude = static_cast<std::uint64_t>(value < 0 ? -value : value);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%s0x%llX", value < 0 ? "-" : "+", static_cast<unsigned long long>(magnitude));
    FUZZ_CHECK(ParseIniInteger(hex, value == 3 ? 4 : 3) == one);
    const std::string_view trimmed = TrimBlanks(aText);
    FUZZ_CHECK(trimmed.find_first_not_of("+-0123456789abcdefABCDEFxX") == std::string_view::npos);
  }

  // The whole file, as port.ini beside the executable.
  static TMemoryFile file;
  if (const std::optional<TPortSettings> settings = ReadPortIni(file.Write(aText)))
  {
    for (const std::string* text : {&settings->certificateFile, &settings->keyFile, &settings->nonSslRequest,
                                    &settings->sslVersions, &settings->route, &settings->trustedProxies})
      FUZZ_CHECK(TrimBlanks(*text) == *text && text->find('\n') == std::string::npos);
  }
}

// --- The application log's text ----------------------------------------------

// UTF-16LE bytes as code points; nothing when a surrogate stands alone.
std::optional<std::u32string> DecodeUtf16Le(std::string_view aBytes)
{
  std::u32string out;
  for (std::size_t i = 0; i + 1 < aBytes.size(); i += 2)
  {
    const char32_t unit = static_cast<unsigned char>(aBytes[i]) | static_cast<unsigned char>(aBytes[i + 1]) << 8;
    if (unit >= 0xDC00 && unit <= 0xDFFF)
      return std::nullopt;
    if (unit < 0xD800 || unit > 0xDBFF)
    {
      out += unit;
      continue;
    }
    if (i + 3 >= aBytes.size())
      return std::nullopt;
    const char32_t low = static_cast<unsigned char>(aBytes[i + 2]) | static_cast<unsigned char>(aBytes[i + 3]) << 8;
    if (low < 0xDC00 || low > 0xDFFF)
      return std::nullopt;
    out += 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    i += 2;
  }
  return out;
}

std::string EncodeUtf8(std::u32string_view aText)
{
  std::string out;
  for (char32_t c : aText)
  {
    if (c < 0x80)
      out += static_cast<char>(c);
    else if (c < 0x800)
      out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    else if (c < 0x10000)
      out += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    else
      out += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
              static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  }
  return out;
}

void FuzzLogText(std::string_view aText)
{
  const std::string wide = Utf8ToUtf16Le(aText);
  FUZZ_CHECK(wide.size() % 2 == 0 && wide.size() <= 2 * aText.size());
  const std::optional<std::u32string> points = DecodeUtf16Le(wide);
  FUZZ_CHECK(points.has_value());
  // What it made is well-formed: written as UTF-8 again, it converts to
  // the same bytes; without a replacement character, it is the input.
  const std::string narrow = EncodeUtf8(*points);
  FUZZ_CHECK(Utf8ToUtf16Le(narrow) == wide);
  if (points->find(U'\uFFFD') == std::u32string::npos)
    FUZZ_CHECK(narrow == aText);

  const std::string entry = TAppLog::EncodeEntry(std::chrono::system_clock::time_point(), aText);
  FUZZ_CHECK(entry.size() % 2 == 0 && entry.ends_with(std::string_view("\r\0\n\0", 4)));
}

// --- Address ranges ----------------------------------------------------------

std::string Dotted(std::uint32_t aAddress)
{
  return std::to_string(aAddress >> 24) + "." + std::to_string(aAddress >> 16 & 0xFF) + "." +
         std::to_string(aAddress >> 8 & 0xFF) + "." + std::to_string(aAddress & 0xFF);
}

void FuzzAddressRanges(std::string_view aText)
{
  const std::optional<TAddressRanges> ranges = TAddressRanges::Parse(aText);
  if (const std::optional<std::uint32_t> address = ParseIpv4(aText))
  {
    FUZZ_CHECK(ParseIpv4(Dotted(*address)) == address);
    FUZZ_CHECK(ranges && ranges->Contains(*address));
  }
  // Any literal, IPv4 or IPv6, prints in a form that reads back as itself,
  // is a forwarded address as it stands, and is a set of one.
  if (const std::optional<TIpAddress> address = TIpAddress::Parse(aText))
  {
    FUZZ_CHECK(TIpAddress::Parse(address->ToString()) == address);
    FUZZ_CHECK(ParseForwardedAddress(aText) == address);
    FUZZ_CHECK(ranges && ranges->Contains(*address));
    FUZZ_CHECK(address->Group() == address->Group().Group());
  }
  if (!ranges)
    return;
  // Every item is an address (with its prefix), and the set holds it.
  bool empty = true;
  for (std::string_view item : Split(aText, ','))
  {
    item = TrimBlanks(item);
    if (item.empty())
      continue;
    empty = false;
    const std::optional<TIpAddress> address = TIpAddress::Parse(item.substr(0, item.find('/')));
    FUZZ_CHECK(address && ranges->Contains(*address));
  }
  FUZZ_CHECK(ranges->Empty() == empty);
}

// --- Session records ---------------------------------------------------------

void FuzzSessionRecord(std::string_view aText)
{
  const std::optional<TSessionRecord> record = DecodeSessionRecord(aText);
  if (!record)
    return;
  // Only the exact bytes of a record decode, and its bytes read back as it.
  const std::string bytes = EncodeSessionRecord(*record);
  FUZZ_CHECK(bytes == aText);
  FUZZ_CHECK(DecodeSessionRecord(bytes) == record);
}

using TFuzzCase = void (*)(std::string_view);
constexpr TFuzzCase Cases[] = {
  FuzzPath, FuzzHandlerKeys, FuzzCookies,    FuzzForm,  FuzzEncoding,      FuzzHttpDate,
  FuzzSessionKey, FuzzIni,   FuzzLogText,    FuzzAddressRanges, FuzzSessionRecord,
};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ApplicationKeys();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
  if (aSize == 0)
    return 0;
  // libFuzzer's buffer has exactly the input's size: AddressSanitizer sees
  // any read past its end.
  Cases[aData[0] % std::size(Cases)](std::string_view(reinterpret_cast<const char*>(aData) + 1, aSize - 1));
  return 0;
}
