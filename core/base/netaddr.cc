#include "core/base/netaddr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brelvane {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address; the IPv4 address fills bytes 12 to 15.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Accepts hex digits in either case; -1 makes the caller refuse the text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly four decimal parts 0-255, no leading zeros, no signs or spaces.
bool parseV4(std::string_view text, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    int value = 0;
    while (i < text.size() && isDigit(text[i])) {
      value = value * 10 + (text[i] - '0');
      // Checking after each digit keeps the value at or below 255, so a long run of digits fails
      // before it can overflow. Texts like "0000" or "01" never pass 255 and are caught by the
      // digit count and the leading-zero test.
      if (value > 255) return false;
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || digits > 3) return false;
    if (digits > 1 && text[start] == '0') return false;
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  // Text after the fourth part, as in "1.2.3.4.5", refuses the whole address.
  return i == text.size();
}

// RFC 4291 text forms: groups of 1-4 hex digits, one "::", an optional IPv4 tail.
bool parseV6(std::string_view text, uint8_t out[16]) {
  // Groups are gathered in text order and are placed only at the end, once the count is known,
  // because "::" can stand for any number of zero groups.
  uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // group index where "::" stands
  size_t i = 0;
  // A leading "::" is the only way the text may start with a colon; "::" alone is the all-zero
  // address.
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    gap = 0;
    i = 2;
    if (i == text.size()) {
      std::memset(out, 0, 16);
      return true;
    }
  } else if (!text.empty() && text[0] == ':') {
    return false;
  }
  while (i < text.size()) {
    if (count == 8) return false;
    // An IPv4 tail takes the last two groups.
    size_t end = text.find(':', i);
    std::string_view piece = text.substr(i, end == std::string_view::npos ? text.npos : end - i);
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (count > 6 || !parseV4(piece, v4)) return false;
      groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      i = text.size();
      break;
    }
    // A second colon is consumed only right after a group, so ":::" or "1:::2" reaches this point
    // with an empty piece and fails.
    if (piece.empty() || piece.size() > 4) return false;
    uint16_t value = 0;
    for (char c : piece) {
      int h = hexValue(c);
      if (h < 0) return false;
      value = static_cast<uint16_t>(value << 4 | h);
    }
    groups[count++] = value;
    i += piece.size();
    if (i == text.size()) break;
    ++i;  // the ':'
    // A colon right after the separator makes "::", whose gap is the number of groups read so far;
    // a second "::" refuses the text.
    if (i < text.size() && text[i] == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++i;
    } else if (i == text.size()) {
      return false;  // trailing single ':'
    }
  }
  // Without "::", all eight groups must be written. With it, at least one zero group must remain
  // for it to stand for, so "1:2:3:4::5:6:7:8" fails.
  if (gap < 0 && count != 8) return false;
  if (gap >= 0 && count == 8) return false;
  uint16_t full[8] = {};
  if (gap < 0) {
    std::memcpy(full, groups, sizeof full);
  } else {
    // Worked case "fe80::1": the groups are fe80 and 1, gap is 1 and tail is 1, so full[0] is
    // fe80, full[7] is 1, and the six between stay zero.
    int tail = count - gap;
    for (int k = 0; k < gap; ++k) full[k] = groups[k];
    for (int k = 0; k < tail; ++k) full[8 - tail + k] = groups[gap + k];
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(full[k] & 0xff);
  }
  return true;
}

bool validZone(std::string_view zone) {
  // A zone must be 1 to 64 characters, none of them a control character, a space, '%', '/' or ']'.
  // The '%' test also refuses a second '%' in the text.
  if (zone.empty() || zone.size() > 64) return false;
  for (char c : zone) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '%' || c == '/' || c == ']') return false;
  }
  return true;
}

std::string v4Text(const uint8_t* b) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

}  // namespace

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  IPAddr a;
  // Text without a colon can only be IPv4, so parseV4 refuses a '%' zone on it as a stray
  // character.
  if (text.find(':') == std::string_view::npos) {
    if (!parseV4(text, a.bytes_.data())) return std::nullopt;
    a.family_ = 4;
    return a;
  }
  std::string_view zone;
  // The text is split at its first '%', so "fe80::1%eth0" parses "fe80::1" and keeps "eth0"; an
  // empty zone after the '%' is refused.
  size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    zone = text.substr(percent + 1);
    text = text.substr(0, percent);
    if (!validZone(zone)) return std::nullopt;
  }
  if (!parseV6(text, a.bytes_.data())) return std::nullopt;
  a.family_ = 6;
  a.zone_ = std::string(zone);
  return a;
}

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return V4({a, b, c, d});
}

IPAddr IPAddr::V4(const std::array<uint8_t, 4>& bytes) {
  IPAddr a;
  a.family_ = 4;
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  return a;
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& bytes, std::string_view zone) {
  IPAddr a;
  a.family_ = 6;
  a.bytes_ = bytes;
  a.zone_ = std::string(zone);
  return a;
}

std::optional<IPAddr> IPAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  // The length check ensures the whole structure of that family was supplied before it is read.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return V4(b);
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    std::string zone;
    // A scope id of 0 means no zone. Any other id becomes its decimal text, which ToSockaddr reads
    // back as a number when no interface has that name.
    if (in6->sin6_scope_id != 0) zone = std::to_string(in6->sin6_scope_id);
    return V6(b, zone);
  }
  return std::nullopt;
}

// Any family other than AF_INET reads 16 bytes, so the caller's buffer must hold 16 whatever the
// family.
IPAddr IPAddr::FromFamilyBytes(int family, const void* bytes) {
  if (family == AF_INET) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), bytes, 4);
    return V4(b);
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), bytes, 16);
  return V6(b);
}

bool IPAddr::Is4In6() const {
  return Is6() && std::memcmp(bytes_.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

// Only an IPv4-mapped address changes. Its zone is dropped, because V4 starts from a default
// address.
IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::array<uint8_t, 4> IPAddr::v4() const {
  return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
}

std::array<uint8_t, 16> IPAddr::v16() const {
  // IPv4 is widened to the mapped form. An IPv6 or invalid address returns its stored bytes, which
  // are all zero for the invalid one.
  if (!Is4()) return bytes_;
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(out.data() + 12, bytes_.data(), 4);
  return out;
}

IPAddr IPAddr::WithoutZone() const {
  IPAddr a = *this;
  a.zone_.clear();
  return a;
}

bool IPAddr::IsLoopback() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.bytes_[0] == 127;
  if (!a.Is6()) return false;
  for (int i = 0; i < 15; ++i)
    if (a.bytes_[i] != 0) return false;
  return a.bytes_[15] == 1;
}

bool IPAddr::IsPrivate() const {
  IPAddr a = Unmap();
  if (a.Is4()) {
    const auto& b = a.bytes_;
    // Masking the second byte with 0xf0 admits 172.16 to 172.31: 31 masks to 16, while 32 masks to
    // 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // The 0xfe mask folds the first bytes 0xfc and 0xfd together, which is fc00::/7.
  return a.Is6() && (a.bytes_[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsLinkLocalUnicast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.bytes_[0] == 169 && a.bytes_[1] == 254;
  // 0xc0 keeps the top two bits of the second byte, so fe80 to febf match.
  return a.Is6() && a.bytes_[0] == 0xfe && (a.bytes_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsMulticast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return (a.bytes_[0] & 0xf0) == 224;
  return a.Is6() && a.bytes_[0] == 0xff;
}

bool IPAddr::IsUnspecified() const {
  // The invalid address is not unspecified, and a zone does not change the answer.
  if (!valid()) return false;
  for (size_t i = 0; i < size(); ++i)
    if (bytes_[i] != 0) return false;
  return true;
}

std::string IPAddr::String() const {
  if (Is4()) return v4Text(bytes_.data());
  if (!Is6()) return "";
  std::string out;
  // Mapped addresses print their last four bytes in dotted form rather than as compressed groups.
  if (Is4In6()) {
    out = "::ffff:" + v4Text(bytes_.data() + 12);
  } else {
    uint16_t groups[8];
    for (int k = 0; k < 8; ++k)
      groups[k] = static_cast<uint16_t>(bytes_[2 * k] << 8 | bytes_[2 * k + 1]);
    // The longest run of two or more zero groups (the first of equal runs) becomes "::".
    int bestStart = -1, bestLen = 0;
    // Walks each run of zero groups; the strict > keeps the first of several equal runs.
    for (int k = 0; k < 8;) {
      if (groups[k] != 0) {
        ++k;
        continue;
      }
      int start = k;
      while (k < 8 && groups[k] == 0) ++k;
      if (k - start > bestLen) {
        bestStart = start;
        bestLen = k - start;
      }
    }
    // A lone zero group stays written as 0, so 2001:db8:0:1:1:1:1:1 is not compressed.
    if (bestLen < 2) bestStart = -1;
    char hex[8];
    for (int k = 0; k < 8; ++k) {
      // Worked case 2001:db8:0:0:1:0:0:1: the run at group 2 wins the tie, "::" is written there,
      // and k skips to group 4, giving "2001:db8::1:0:0:1". A colon is added only when the text
      // does not already end in one.
      if (k == bestStart) {
        out += "::";
        k += bestLen - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      // Lowercase without leading zeros; four digits and the terminator fit in hex.
      std::snprintf(hex, sizeof hex, "%x", groups[k]);
      out += hex;
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

socklen_t IPAddr::ToSockaddr(uint16_t port, sockaddr_storage* out) const {
  // The storage is zeroed first, so fields not set below, such as the flow info, stay zero.
  std::memset(out, 0, sizeof *out);
  if (Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, bytes_.data(), 4);
    return sizeof(sockaddr_in);
  }
  if (Is6()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, bytes_.data(), 16);
    if (!zone_.empty()) {
      // The zone is tried first as an interface name, then as a decimal index of the kind
      // FromSockaddr writes; if neither matches, the scope id stays 0.
      unsigned index = if_nametoindex(zone_.c_str());
      if (index == 0) {
        char* end = nullptr;
        unsigned long n = std::strtoul(zone_.c_str(), &end, 10);
        if (end != nullptr && *end == '\0') index = static_cast<unsigned>(n);
      }
      in6->sin6_scope_id = index;
    }
    return sizeof(sockaddr_in6);
  }
  return 0;
}

size_t IPAddr::Hash() const {
  // FNV-1a over family, bytes and zone.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t byte) {
    h ^= byte;
    h *= 1099511628211ull;
  };
  mix(family_);
  // Only size() bytes are mixed, so the unused bytes of an IPv4 address add nothing.
  for (size_t i = 0; i < size(); ++i) mix(bytes_[i]);
  for (char c : zone_) mix(static_cast<uint8_t>(c));
  return static_cast<size_t>(h);
}

std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b) {
  // Family decides first, so the invalid address sorts before IPv4 and IPv4 before IPv6. Next come
  // the 16 bytes in network order, then the zone text.
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  if (int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), 16); c != 0)
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.zone_.compare(b.zone_) <=> 0;
}

bool IsLanClient(const IPAddr& address) {
  IPAddr a = address.Unmap();
  // Multicast and public IPv4 addresses are not LAN clients.
  if (a.Is4()) return a.IsLoopback() || a.IsPrivate() || a.IsLinkLocalUnicast();
  if (!a.Is6()) return false;
  // The first group as one 16-bit number; the masks 0xFE00 and 0xFFC0 test the same ranges that
  // IsPrivate and IsLinkLocalUnicast test byte by byte.
  uint16_t first = static_cast<uint16_t>(a.bytes()[0] << 8 | a.bytes()[1]);
  return a.IsLoopback() || (first & 0xFE00) == 0xFC00 || (first & 0xFFC0) == 0xFE80;
}

}  // namespace brelvane
