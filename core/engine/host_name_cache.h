// The router's reverse-lookup names of devices, remembered for 10 minutes each, a failed lookup
// too, so the device list does not ask the router again on every poll. An entry from the future
// (the clock was set back) counts as stale. The table holds at most kMaxEntries addresses: past
// that the stale ones go, then the oldest, so a device that spoofs its source address cannot make
// it grow for ever.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/base/guarded.h"
#include "core/base/netaddr.h"

namespace brelvane {

class HostNameCache {
 public:
  static constexpr int64_t kMaxAgeMS = 600'000;
  // Far more than a device list ever looks up in 10 minutes (it shows at most 250 devices).
  static constexpr size_t kMaxEntries = 4096;

  // The remembered outcome for the address at time `at` (ms): the name, or nullopt inside for a
  // failed lookup; nullopt outside when nothing fresh is remembered.
  std::optional<std::optional<std::string>> Find(const IPAddr& address, int64_t at) const;
  // Remembers the outcome of a lookup made at time `at` (ms).
  void Remember(const IPAddr& address, std::optional<std::string> name, int64_t at);
  size_t Size() const;

 private:
  struct Entry {
    std::optional<std::string> name;  // absent for a failed lookup
    int64_t at = 0;
  };
  Guarded<std::unordered_map<IPAddr, Entry, IPAddrHash>> entries_;
};

}  // namespace brelvane
