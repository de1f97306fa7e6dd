// IP addresses as one value type: IPv4, or IPv6 with an optional zone ("fe80::1%en0").
// Parsing is strict (IPv4 is exactly four decimal parts 0-255 without leading zeros; IPv6 follows
// RFC 4291 text forms, an embedded IPv4 tail included); text output is RFC 5952 (IPv4-mapped
// addresses print as "::ffff:1.2.3.4"). An IPv4-mapped IPv6 address stays IPv6 until Unmap().
// Also here: IsLanClient, the one test of whether an address belongs to the local network.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelvane {

class IPAddr {
 public:
  IPAddr() = default;  // the invalid (absent) address

  static std::optional<IPAddr> Parse(std::string_view text);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr V4(const std::array<uint8_t, 4>& bytes);
  static IPAddr V6(const std::array<uint8_t, 16>& bytes, std::string_view zone = {});
  // From a socket address (AF_INET or AF_INET6; the scope id becomes a numeric zone).
  static std::optional<IPAddr> FromSockaddr(const sockaddr* sa, socklen_t len);
  // From a kernel record that keeps either family in one 16-byte field (the socket table's
  // addresses): AF_INET reads its first 4 bytes, any other family all 16 as IPv6.
  static IPAddr FromFamilyBytes(int family, const void* bytes);

  bool valid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  bool Is4In6() const;  // ::ffff:a.b.c.d
  // The IPv4 address of an IPv4-mapped address; any other address unchanged.
  IPAddr Unmap() const;

  // IPv4: the four bytes; IPv6: the 16 bytes. bytes() spans size() bytes.
  const uint8_t* bytes() const { return bytes_.data(); }
  size_t size() const { return Is4() ? 4 : (Is6() ? 16 : 0); }
  std::array<uint8_t, 4> v4() const;    // first four bytes (meaningful for IPv4)
  std::array<uint8_t, 16> v16() const;  // IPv6 bytes; IPv4 as ::ffff:a.b.c.d
  const std::string& zone() const { return zone_; }
  IPAddr WithoutZone() const;

  // These look through IPv4-mapped addresses.
  bool IsLoopback() const;          // 127.0.0.0/8, ::1
  bool IsPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10
  bool IsMulticast() const;         // 224/4, ff00::/8
  bool IsUnspecified() const;       // 0.0.0.0, ::

  std::string String() const;  // "" for the invalid address

  // Fills a socket address with this address and port; returns its length (0 when invalid).
  socklen_t ToSockaddr(uint16_t port, sockaddr_storage* out) const;

  size_t Hash() const;
  friend bool operator==(const IPAddr& a, const IPAddr& b) = default;
  friend std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b);

 private:
  uint8_t family_ = 0;  // 0 invalid, 4, 6
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

struct IPAddrHash {
  size_t operator()(const IPAddr& a) const { return a.Hash(); }
};

// Whether an address belongs to the local network: loopback, private and link-local addresses
// (IPv4-mapped addresses are unmapped first; a zone does not matter). The invalid address is not.
bool IsLanClient(const IPAddr& address);

}  // namespace brelvane
