// The names of devices: the user's names, kept in the store by hardware address where one is
// known (so a device keeps its name when its address changes) and by address otherwise, and the
// label an unblock request shows for its device. The label looks the address up in the
// neighbour table, read at most once every 5 s: a burst of requests must not run the neighbour
// tools once per request, and callers that arrive during a read wait for it and share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/clock.h"
#include "core/base/guarded.h"
#include "core/base/netaddr.h"
#include "core/base/result.h"
#include "core/store/store.h"
#include "core/system/netinfo.h"

namespace brelvane {

class DeviceNames {
 public:
  static constexpr int64_t kNeighborsMaxAgeMS = 5'000;

  DeviceNames(Store& store, NetInfoSource& netInfo, Clock& clock)
      : store_(store), netInfo_(netInfo), clock_(clock) {}

  // The name is trimmed; a blank one removes the device's name.
  Result<void> Set(std::string_view key, std::string_view name);
  // Forgets the device's name and hides it from now on.
  Result<void> Remove(std::string_view key);
  // "This <computer model>" for this computer, else the name given to the device's hardware
  // address, else the one given to its address, else "A device at <address>".
  std::string Label(const IPAddr& client, bool thisComputer);

  // The name under the key in names read from the store.
  static std::optional<std::string> Find(const std::unordered_map<std::string, std::string>& names,
                                         const std::string& key);

 private:
  Neighbors neighbors();

  struct NeighborCache {
    Neighbors neighbors;
    std::optional<int64_t> at;
  };

  Store& store_;
  NetInfoSource& netInfo_;
  Clock& clock_;
  // Held across the read, so a burst shares one.
  Guarded<NeighborCache> neighborCache_;
};

}  // namespace brelvane
