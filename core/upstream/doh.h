// Encrypted upstream lookups (DNS over HTTPS, RFC 8484 POST) and their shared health state.
//
// Only twelve public resolver addresses have an encrypted endpoint (DohEndpoint); other upstreams
// are never asked here. Doh::Query asks the upstreams in order and takes the first reply; after a
// pass in which every encrypted attempt failed, encrypted lookups rest for 60 s and Query returns
// nothing at once, so a network that blocks them costs no query a failed attempt. A pass that
// tried nothing (no upstream has an endpoint) changes nothing.
//
// A reply counts only when its body is a DNS reply to the query: at least 12 bytes, the query's
// ID and the QR bit set. Anything else (an error status, a captive portal's web page) marks that
// upstream as tried.
//
// The HTTP side is one client thread driving a libcurl multi handle with HTTP/2 multiplexing, so
// a burst of lookups shares one TLS connection per resolver; callers wait with their deadline.
// Each request, and each TLS handshake, may take 1.8 s; idle connections are kept 30 s; no proxy
// is ever used; TLS is verified against the system's roots for the address in the URL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/netaddr.h"
#include "core/base/result.h"

namespace brelvane {

inline constexpr int64_t kDohRequestMS = 1800;
inline constexpr int64_t kDohRestMS = 60'000;
inline constexpr size_t kDohMaxReplyBytes = 65'535;
inline constexpr const char* kDohUserAgent = "Brelvane/0.1";

using SteadyDeadline = std::chrono::steady_clock::time_point;

// "https://1.1.1.1/dns-query" or "https://[2620:fe::fe]/dns-query" for an address whose canonical
// text is one of the twelve known resolvers; nothing for any other address (an IPv4-mapped
// address or one with a zone included).
std::optional<std::string> DohEndpoint(const IPAddr& address);

// For tests only: reach every endpoint at a loopback address instead of its own port 443, and
// trust a test CA instead of the system's roots. The TLS name check still runs against the
// resolver address in the URL. Empty (the default) means production behaviour.
struct DohTestRoute {
  std::string ConnectTo;  // "127.0.0.1:8443" (an IPv6 host in brackets)
  std::string CaFile;     // PEM
  bool empty() const { return ConnectTo.empty() && CaFile.empty(); }
};

struct DohResponse {
  long Status = 0;
  std::vector<uint8_t> Body;  // at most kDohMaxReplyBytes; a longer body is cut there
  bool BodyFailed = false;    // the body could not be read to its end (and was not cut)
};

// The HTTP client of encrypted lookups: one thread, one multi handle, connections reused across
// lookups. Safe for any number of calling threads.
class DohClient {
 public:
  explicit DohClient(DohTestRoute route = {});
  ~DohClient();  // ends the thread; exchanges still waiting fail
  DohClient(const DohClient&) = delete;
  DohClient& operator=(const DohClient&) = delete;

  // The client of the process (production settings), started on first use.
  static DohClient& Shared();

  // One POST of body to url. Fails when no response came (no connection, TLS, the 1.8 s limit,
  // a reset, stop or deadline); a response of any status is a value.
  Result<DohResponse> Send(std::stop_token stop, SteadyDeadline deadline, const std::string& url,
                           std::span<const uint8_t> body);

  struct Exchange;

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

struct DohOptions {
  Clock* clock = nullptr;  // SystemClock() when null
  DohTestRoute testRoute;  // empty in production: the shared client is used
};

// The health state of encrypted lookups, shared by every DNS handler thread: two atomic values,
// read and written without a lock and not updated together.
class Doh {
 public:
  explicit Doh(DohOptions options = {});

  // Asks the upstreams that have an endpoint, in order; the first DNS reply to the query wins.
  // Nothing while resting, or when every upstream failed or none has an endpoint.
  std::optional<std::vector<uint8_t>> Query(std::stop_token stop, SteadyDeadline deadline,
                                            std::span<const uint8_t> query,
                                            std::span<const IPAddr> upstreams);

  bool IsWorking() const { return lastOK_.load(); }  // the last lookup that ended succeeded
  bool IsFailing() const;                            // resting
  void NotePlainOnly() { lastOK_.store(false); }     // the user turned encrypted lookups off
  int64_t DownUntil() const { return downUntil_.load(); }

 private:
  Result<DohResponse> post(std::stop_token stop, SteadyDeadline deadline, const std::string& url,
                           std::span<const uint8_t> body);

  // The test route's own client, or the process's shared one (started by the first lookup).
  DohClient& client();

  Clock& clock_;
  std::unique_ptr<DohClient> ownClient_;  // only with a test route
  // Clamped to the rest's length when read, so a clock set back cannot stretch the rest.
  mutable std::atomic<int64_t> downUntil_{0};
  std::atomic<bool> lastOK_{false};
};

}  // namespace brelvane
