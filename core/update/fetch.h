// Requests of the update: the manifest and the archive, over one HTTP client with the system's
// trusted roots, 600 s per request, the user agent "Brelvane/0.4.1" and at most 10 redirects.
// Only https addresses are allowed (and plain http to this computer, for tests and local
// mirrors); every redirect is checked the same way before it is followed, so an https address
// cannot hand the download over to plain http. A body is read up to one byte past its cap, so
// "exactly the cap" and "too large" are told apart without reading the rest.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace brelvane {

// Until when a piece of update work may run, and a way to end it sooner.
struct Deadline {
  std::stop_token stop;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();

  static Deadline In(std::chrono::milliseconds limit, std::stop_token stop = {}) {
    return Deadline{std::move(stop), std::chrono::steady_clock::now() + limit};
  }
  bool over() const { return stop.stop_requested() || std::chrono::steady_clock::now() >= at; }
};

inline constexpr long kUpdateRequestTimeoutMS = 600'000;
inline constexpr int kUpdateMaxRedirects = 10;

// True for an https address (any host), or an http address whose host is exactly "127.0.0.1" or
// "localhost". An address that does not parse is refused.
bool allowedUpdateURL(std::string_view address);

// GETs the address and returns its body: status 200 only, at most cap bytes.
Result<std::string> fetch(const Deadline& deadline, std::string_view address, size_t cap);

}  // namespace brelvane
