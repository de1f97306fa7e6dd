#include "core/engine/host_name_cache.h"

#include <utility>

namespace brelvane {

std::optional<std::optional<std::string>> HostNameCache::Find(const IPAddr& address,
                                                              int64_t at) const {
  Locked entries(entries_);
  auto found = entries->find(address);
  if (found == entries->end()) return std::nullopt;
  const int64_t age = at - found->second.at;
  if (age < 0 || age >= kMaxAgeMS) return std::nullopt;
  return std::optional<std::optional<std::string>>(std::in_place, found->second.name);
}

void HostNameCache::Remember(const IPAddr& address, std::optional<std::string> name, int64_t at) {
  (*Locked(entries_))[address] = Entry{std::move(name), at};
}

}  // namespace brelvane
