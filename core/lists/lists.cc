#include "core/lists/lists.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/base/netaddr.h"
#include "core/base/text.h"
#include "core/net/curl_transfer.h"

namespace brelvane {

namespace {

constexpr size_t kMaxDomainBytes = 253;
constexpr size_t kMaxLabelBytes = 63;

constexpr std::array<std::string_view, 11> kLocalNames = {
    "localhost",     "localhost.localdomain", "local",        "broadcasthost",
    "ip6-localhost", "ip6-loopback",          "ip6-localnet", "ip6-mcastprefix",
    "ip6-allnodes",  "ip6-allrouters",        "ip6-allhosts",
};

// ---- Bytes of a domain name ----

// Each byte's part in a name, as bits: the loop below ORs them together instead of branching on
// every byte, which keeps a parse of millions of names free of mispredicted branches.
enum ByteBits : uint8_t { kBadBit = 1, kDotBit = 2, kNonDigitBit = 4, kUpperBit = 8 };

constexpr std::array<uint8_t, 256> makeByteBits() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kBadBit;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kNonDigitBit;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kNonDigitBit | kUpperBit;
  for (int c = '0'; c <= '9'; ++c) t[c] = 0;
  t['-'] = kNonDigitBit;
  t['_'] = kNonDigitBit;
  t['.'] = kDotBit;
  return t;
}
constexpr std::array<uint8_t, 256> kByteBits = makeByteBits();

// The shape test of IsValidDomain, one pass; `seen` receives the OR of the name's byte bits.
bool domainShape(const char* s, size_t n, uint8_t& seen) {
  seen = 0;
  if (n == 0 || n > kMaxDomainBytes) return false;
  bool emptyLabel = false;
  bool afterDot = true;  // the start counts as a dot, so a leading dot is an empty label
  if (n <= kMaxLabelBytes) {
    // The usual case: no label can be too long, only empty.
    for (size_t i = 0; i < n; ++i) {
      const uint8_t bits = kByteBits[static_cast<unsigned char>(s[i])];
      seen |= bits;
      const bool dot = (bits & kDotBit) != 0;
      emptyLabel |= afterDot & dot;
      afterDot = dot;
    }
  } else {
    size_t labelStart = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t bits = kByteBits[static_cast<unsigned char>(s[i])];
      seen |= bits;
      const bool dot = (bits & kDotBit) != 0;
      // A label of 0 bytes wraps around to a huge length, so one comparison covers both ends.
      emptyLabel |= dot & (i - labelStart - 1 >= kMaxLabelBytes);
      labelStart = dot ? i + 1 : labelStart;
      afterDot = dot;
    }
    emptyLabel |= n - labelStart > kMaxLabelBytes;
  }
  emptyLabel |= afterDot;  // a trailing dot
  if (emptyLabel || (seen & kBadBit) || !(seen & kDotBit)) return false;
  // Only dotted-decimal text can be an address here: ':' (IPv6) never passes the byte test.
  if (!(seen & kNonDigitBit) && IPAddr::Parse(std::string_view(s, n))) return false;
  return true;
}

bool domainShape(const char* s, size_t n) {
  uint8_t seen;
  return domainShape(s, n, seen);
}

void lowerInPlace(char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] + ('a' - 'A'));
  }
}

// ---- White space as Unicode counts it ----

// Length of the white-space character that starts at p (0 when there is none). Multi-byte forms:
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
size_t wideSpaceAt(const unsigned char* p, const unsigned char* end) {
  const size_t left = static_cast<size_t>(end - p);
  switch (p[0]) {
    case 0xC2:
      return left >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
    case 0xE1:
      return left >= 3 && p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:
      if (left < 3) return 0;
      if (p[1] == 0x80) {
        return (p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3
                                                                                              : 0;
      }
      return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
    case 0xE3:
      return left >= 3 && p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// 1 for ASCII white space, 2 for a byte that may open a multi-byte white-space character.
constexpr std::array<uint8_t, 256> makeSpaceHints() {
  std::array<uint8_t, 256> t{};
  for (int c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = 1;
  for (int c : {0xC2, 0xE1, 0xE2, 0xE3}) t[c] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kSpaceHint = makeSpaceHints();

inline size_t spaceAt(const unsigned char* p, const unsigned char* end) {
  const uint8_t hint = kSpaceHint[*p];
  if (hint != 2) return hint;
  return wideSpaceAt(p, end);
}

// Length of the white-space character that ends just before `end` (0 when there is none).
inline size_t spaceBefore(const unsigned char* begin, const unsigned char* end) {
  const unsigned char c = end[-1];
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
  if (end - begin >= 2 && wideSpaceAt(end - 2, end) == 2) return 2;
  if (end - begin >= 3 && wideSpaceAt(end - 3, end) == 3) return 3;
  return 0;
}

// ---- Lines ----

template <class Out>
class LineReader {
 public:
  explicit LineReader(Out& out) : out_(out) {}

  void read(unsigned char* b, unsigned char* e) {
    b = skipSpace(b, e);
    e = trimSpaceBefore(b, e);
    if (b == e) return;
    const size_t len = static_cast<size_t>(e - b);
    if (b[0] == '#' || b[0] == '!') return;
    if (len >= 2 && b[0] == '@' && b[1] == '@') return;
    if (len >= 2 && b[0] == '|' && b[1] == '|') {
      // Only "||name^" adds anything: options after "^" or a path make the rule more specific
      // than a whole name, so taking the name would block too much.
      if (len >= 3 && e[-1] == '^') accept(b + 2, e - 1, true);
      return;
    }
    if (auto* hash = static_cast<unsigned char*>(std::memchr(b, '#', len))) e = hash;
    readFields(b, e);
  }

 private:
  void readFields(unsigned char* b, unsigned char* e) {
    unsigned char* first = skipSpace(b, e);
    if (first == e) return;
    unsigned char* firstEnd = skipField(first, e);
    unsigned char* next = skipSpace(firstEnd, e);
    if (next == e) {
      accept(first, firstEnd, false);
      return;
    }
    // A hosts-file line: an address, then one or more names. Two words without an address
    // before them are no form we know.
    if (!IPAddr::Parse(view(first, firstEnd))) return;
    while (next < e) {
      unsigned char* fieldEnd = skipField(next, e);
      accept(next, fieldEnd, false);
      next = skipSpace(fieldEnd, e);
    }
  }

  void accept(unsigned char* b, unsigned char* e, bool wildcard) {
    while (e > b && e[-1] == '.') --e;
    char* name = reinterpret_cast<char*>(b);
    const size_t len = static_cast<size_t>(e - b);
    uint8_t seen;
    if (!domainShape(name, len, seen)) return;
    if (seen & kUpperBit) lowerInPlace(name, len);
    std::string_view domain(name, len);
    if (IsListLocalName(domain)) return;
    out_.push_back(ListDomain{domain, wildcard});
  }

  static unsigned char* skipSpace(unsigned char* p, unsigned char* e) {
    while (p < e) {
      const size_t n = spaceAt(p, e);
      if (n == 0) break;
      p += n;
    }
    return p;
  }
  static unsigned char* trimSpaceBefore(unsigned char* b, unsigned char* e) {
    while (e > b) {
      const size_t n = spaceBefore(b, e);
      if (n == 0) break;
      e -= n;
    }
    return e;
  }
  static unsigned char* skipField(unsigned char* p, unsigned char* e) {
    for (; p < e; ++p) {
      const uint8_t hint = kSpaceHint[*p];
      if (hint == 1 || (hint == 2 && wideSpaceAt(p, e) != 0)) break;
    }
    return p;
  }
  static std::string_view view(const unsigned char* b, const unsigned char* e) {
    return std::string_view(reinterpret_cast<const char*>(b), static_cast<size_t>(e - b));
  }

  Out& out_;
};

// ---- UTF-8 ----

// Length of the valid UTF-8 character at p, or 0 when the bytes there are not one.
size_t validCharAt(const unsigned char* p, const unsigned char* end) {
  const std::string_view rest(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
  return Utf8SequenceLength(rest, 0);
}

// Offset of the first byte that starts no valid character, or the size when the text is valid.
size_t firstInvalidUTF8(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: the usual case for list text.
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const size_t len = validCharAt(p + i, p + n);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

// ---- The list client ----

constexpr long kListTimeoutMS = 120'000;
constexpr long kMaxRedirects = 10;
constexpr const char* kSendError = "Could not download the list: ";
constexpr const char* kReadError = "Download interrupted: ";
constexpr const char* kTooLargeError = "The list is larger than the 100 MB limit";

// Every download of the process shares one client, so a refresh of several lists reuses
// connections.
CurlShare& listClient() {
  // Kept until the process ends: downloads may still run on other threads during exit.
  static CurlShare* client = new CurlShare();
  return *client;
}

struct Transfer {
  CURL* easy = nullptr;
  std::stop_token stop;
  std::string body;
  bool tooLarge = false;
  bool locationSeen = false;
  bool readingBody = false;  // the final response's header has ended
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->locationSeen = false;
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    t->locationSeen = true;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool redirect = status >= 300 && status < 400 && t->locationSeen;
    if (status >= 200 && !redirect) t->readingBody = true;
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->readingBody = true;
  if (t->body.empty()) {
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0)
      t->body.reserve(std::min<size_t>(static_cast<size_t>(length), kListSizeCap + 1));
  }
  // Read at most one byte past the cap: enough to tell a list that is too large from one of
  // exactly the cap, without reading the rest.
  const size_t room = kListSizeCap + 1 - t->body.size();
  t->body.append(data, std::min(n, room));
  if (t->body.size() > kListSizeCap) {
    t->tooLarge = true;
    return 0;
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

namespace lists_detail {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}

void* AllocateNames(size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (bytes >= kHugePage) {
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (!p) throw std::bad_alloc();
    madvise(p, rounded, MADV_HUGEPAGE);
    return p;
  }
#endif
  return ::operator new(bytes);
}

void FreeNames(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (bytes >= kHugePage) {
    std::free(p);
    return;
  }
#endif
  ::operator delete(p);
}

}  // namespace lists_detail

bool IsValidDomain(std::string_view name) {
  return domainShape(name.data(), name.size());
}

bool IsListLocalName(std::string_view lowerName) {
  for (std::string_view local : kLocalNames) {
    if (lowerName == local) return true;
  }
  return false;
}

ParsedList ParseList(std::string text) {
  ParsedList list;
  *list.text_ = std::move(text);
  std::string& t = *list.text_;
  auto* p = reinterpret_cast<unsigned char*>(t.data());
  auto* const end = p + t.size();
  // A byte-order mark is no part of the first line's name.
  if (t.size() >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) p += 3;
  // Room for a name every 16 bytes, more than real lists hold: a vector of millions of names
  // that grows moves them all each time, while reserved pages never written cost nothing.
  list.domains_.reserve(t.size() / 16 + 16);
  LineReader reader(list.domains_);
  while (p < end) {
    auto* nl = static_cast<unsigned char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    auto* lineEnd = nl ? nl : end;
    reader.read(p, lineEnd);
    p = lineEnd == end ? end : lineEnd + 1;
  }
  return list;
}

std::string ReplaceInvalidUTF8(std::string text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = firstInvalidUTF8(p, n);
  if (i == n) return text;
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(n + 16);
  out.append(text, 0, i);
  while (i < n) {
    out.append(kReplacement);
    while (i < n && validCharAt(p + i, p + n) == 0) ++i;  // the whole run becomes one U+FFFD
    const size_t validEnd = i + firstInvalidUTF8(p + i, n - i);
    out.append(text, i, validEnd - i);
    i = validEnd;
  }
  return out;
}

Result<std::string> Download(std::stop_token stop, std::string_view address) {
  if (!address.starts_with("https://") && !address.starts_with("http://")) {
    return Fail(ErrorKind::Invalid, kListAddressError);
  }
  CurlUrl url(curl_url());
  if (!url) return Fail(ErrorKind::Other, curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  if (address.find('\0') != std::string_view::npos) {
    return Fail(ErrorKind::Invalid, curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  const std::string addressText(address);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, addressText.c_str(), 0);
      rc != CURLUE_OK) {
    return Fail(ErrorKind::Invalid, curl_url_strerror(rc));
  }

  CurlEasy easy(curl_easy_init());
  if (!easy)
    return Fail(ErrorKind::Other,
                std::string(kSendError) + curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  Transfer t;
  t.easy = easy.get();
  t.stop = stop;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  setCommonOptions(
      h, listClient(), kListUserAgent, errorText,
      {.onHeader = &onHeader, .onBody = &onBody, .onProgress = &onProgress, .data = &t});
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kListTimeoutMS);
  // libcurl would otherwise follow any number of redirects, to ftp too.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  // A status of 400 or more ends the transfer before any of its body is read.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);

  const CURLcode rc = curl_easy_perform(h);
  if (t.tooLarge) return Fail(ErrorKind::Invalid, kTooLargeError);
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return Fail(ErrorKind::Upstream,
                std::string(kSendError) + "HTTP status " + std::to_string(status));
  }
  if (rc != CURLE_OK) {
    std::string cause = stop.stop_requested()  ? "the download was cancelled"
                        : errorText[0] != '\0' ? std::string(errorText)
                                               : std::string(curl_easy_strerror(rc));
    return Fail(stop.stop_requested() ? ErrorKind::Cancelled : ErrorKind::Upstream,
                (t.readingBody ? kReadError : kSendError) + cause);
  }
  return ReplaceInvalidUTF8(std::move(t.body));
}

}  // namespace brelvane
