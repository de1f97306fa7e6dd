/*
 * Keeps, under one lock per call, each address's last reverse-lookup outcome and the time it was
 * made. Find returns that outcome only while it is fresh. When the table is full, Remember makes
 * room by dropping stale entries first and then the oldest one.
 */
#include "core/engine/host_name_cache.h"

#include <algorithm>
#include <utility>

namespace brelvane {

std::optional<std::optional<std::string>> HostNameCache::Find(const IPAddr& address,
                                                              int64_t at) const {
  Locked entries(entries_);
  auto found = entries->find(address);
  if (found == entries->end()) return std::nullopt;
  const int64_t age = at - found->second.at;
  // Example: an outcome remembered at 1000 and looked up at 601000 has age 600000 and gets
  // nullopt.
  if (age < 0 || age >= kMaxAgeMS) return std::nullopt;
  return std::optional<std::optional<std::string>>(std::in_place, found->second.name);
}

void HostNameCache::Remember(const IPAddr& address, std::optional<std::string> name, int64_t at) {
  Locked entries(entries_);
  if (entries->size() >= kMaxEntries && !entries->contains(address)) {
    std::erase_if(*entries, [&](const auto& entry) {
      const int64_t age = at - entry.second.at;
      return age < 0 || age >= kMaxAgeMS;
    });
  }
  // If the table is still full after the purge, the entry with the smallest time goes; updating an
  // address already held never evicts anything.
  if (entries->size() >= kMaxEntries && !entries->contains(address)) {
    entries->erase(
        std::min_element(entries->begin(), entries->end(),
                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
  }
  (*entries)[address] = Entry{std::move(name), at};
}

size_t HostNameCache::Size() const {
  return Locked(entries_)->size();
}

}  // namespace brelvane
