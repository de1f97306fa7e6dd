/*
 * Keeps user names for devices in the store and builds a device's label. The label tries this
 * computer first, then the name stored under the neighbour table's hardware address, then the one
 * stored under the address text. The neighbour table is cached for 5 s behind one lock.
 */
#include "core/engine/device_names.h"

#include "core/base/text.h"

namespace brelvane {

Result<void> DeviceNames::Set(std::string_view key, std::string_view name) {
  const std::string_view trimmed = TrimSpace(name);
  // A blank name is stored as no name, which removes the device's name.
  if (trimmed.empty()) return store_.SetDeviceName(key, std::nullopt);
  return store_.SetDeviceName(key, trimmed);
}

Result<void> DeviceNames::Remove(std::string_view key) {
  // The name goes first; if that fails, the device is not hidden.
  BV_RETURN_IF_ERROR(store_.SetDeviceName(key, std::nullopt));
  return store_.HideDevice(key, clock_.NowMS());
}

std::string DeviceNames::Label(const IPAddr& client, bool thisComputer) {
  if (thisComputer) return "This " + netInfo_.computerModel();
  std::optional<std::string> mac;
  {
    const Neighbors table = neighbors();
    if (auto found = table.Table.find(client); found != table.Table.end()) mac = found->second;
  }
  Result<std::unordered_map<std::string, std::string>> names = store_.DeviceNames();
  const std::string written = client.String();
  // A failed store read falls through to "A device at <address>".
  if (names) {
    if (mac) {
      if (std::optional<std::string> name = Find(*names, *mac)) return *name;
    }
    if (std::optional<std::string> name = Find(*names, written)) return *name;
  }
  return "A device at " + written;
}

std::optional<std::string> DeviceNames::Find(
    const std::unordered_map<std::string, std::string>& names, const std::string& key) {
  auto found = names.find(key);
  if (found == names.end()) return std::nullopt;
  return found->second;
}

Neighbors DeviceNames::neighbors() {
  Locked cache(neighborCache_);
  const int64_t at = clock_.NowMS();
  if (cache->at) {
    const int64_t age = at - *cache->at;
    // A negative age (clock set back) fails the check and forces a fresh read.
    if (age >= 0 && age < kNeighborsMaxAgeMS) return cache->neighbors;
  }
  // Read with the lock held, so callers arriving meanwhile wait and then share this result.
  cache->neighbors = netInfo_.GetNeighbors();
  cache->at = at;
  return cache->neighbors;
}

}  // namespace brelvane
