// Devices: the DNS service's clients merged with the system's neighbour table, keyed by hardware
// address where one is known (so a device keeps its name when its address changes), with the
// router's reverse-lookup names, the user's names and the devices the user removed.
//
// A removed device is hidden from the moment of its removal: a client reappears once it queries
// again after that moment, a neighbour without queries stays hidden.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/base/json_or_null.h"
#include "core/base/text.h"
#include "core/base/unique_fd.h"
#include "core/dns/wire.h"
#include "core/engine/engine.h"

namespace brelvane {

namespace {

constexpr size_t kReverseReplyBytes = 1024;
// Reverse lookups of one device list run on at most this many threads at once: a large
// neighbour table must not cost a thread per row, and each lookup waits at most 500 ms (less
// when the list's time runs out first).
constexpr size_t kHostnameWorkers = 64;

constexpr const char* kNoDeviceError = "No device was chosen";

bool isRouterRow(const IPAddr& address, const std::optional<std::string>& mac,
                 const IPAddr& gateway, const Neighbors& neighbors) {
  if (gateway.valid() && address == gateway) return true;
  return mac.has_value() && neighbors.Routers.count(*mac) > 0;
}

bool isLoopbackText(const std::string& text) {
  std::optional<IPAddr> address = IPAddr::Parse(text);
  return address.has_value() && address->IsLoopback();
}

// Receives one datagram within the deadline; nullopt on a time-out or an error.
std::optional<size_t> receiveOne(int fd, uint8_t* buffer, size_t size, int waitMS) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMS);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{fd, POLLIN, 0};
    int ready = poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t got = recv(fd, buffer, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    return static_cast<size_t>(got);
  }
}

}  // namespace

// ---- Rows and their order ----

void sortDevices(std::vector<Device>& devices) {
  std::stable_sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
    if (a.Total != b.Total) return a.Total > b.Total;
    return a.IP < b.IP;
  });
}

std::vector<Device> MergeThisComputer(std::vector<Device> devices) {
  std::vector<Device> kept;
  std::optional<Device> merged;
  for (Device& row : devices) {
    if (!row.IsThisComputer) {
      kept.push_back(std::move(row));
      continue;
    }
    if (!merged) {
      merged = std::move(row);
      continue;
    }
    merged->Total = SaturatingAdd(merged->Total, row.Total);
    merged->Blocked = SaturatingAdd(merged->Blocked, row.Blocked);
    if (row.LastSeen && (!merged->LastSeen || *row.LastSeen > *merged->LastSeen)) {
      merged->LastSeen = row.LastSeen;
    }
    if (!merged->MAC) merged->MAC = row.MAC;
    if (!merged->Name) merged->Name = row.Name;
    // The first address that is not a loopback one names the computer.
    if (isLoopbackText(merged->IP)) merged->IP = row.IP;
  }
  if (merged) kept.push_back(std::move(*merged));
  sortDevices(kept);
  return kept;
}

void to_json(nlohmann::json& out, const Device& device) {
  out = nlohmann::json::object();
  out["ip"] = device.IP;
  out["mac"] = OrNull<nlohmann::json>(device.MAC);
  out["name"] = OrNull<nlohmann::json>(device.Name);
  out["hostname"] = OrNull<nlohmann::json>(device.Hostname);
  out["total"] = device.Total;
  out["blocked"] = device.Blocked;
  out["lastSeen"] = OrNull<nlohmann::json>(device.LastSeen);
  out["isThisComputer"] = device.IsThisComputer;
  out["isRouter"] = device.IsRouter;
}

void to_json(nlohmann::json& out, const DeviceList& list) {
  out = nlohmann::json::object();
  out["devices"] = list.Devices;
  out["more"] = list.More;
}

// ---- The device list ----

Result<DeviceList> Engine::Devices(uint32_t hours) {
  const int64_t since = now() - clampHours(hours) * kHourMS;

  Result<std::unordered_map<std::string, std::string>> names = store_->DeviceNames();
  BV_RETURN_IF_ERROR(names);
  Result<std::unordered_map<std::string, int64_t>> hidden = store_->HiddenDevices();
  BV_RETURN_IF_ERROR(hidden);
  // Room for the rows that hiding and this computer's folding take away (its loopback
  // addresses and the LAN address).
  constexpr size_t kThisComputerAddresses = 3;
  Result<ClientList> stats =
      store_->ClientStats(since, DeviceList::kShownMax + hidden->size() + kThisComputerAddresses);
  BV_RETURN_IF_ERROR(stats);

  // The system asks the user once, on the first look at the network.
  if (!localNetAsked_.exchange(true)) netInfo().RequestLocalNetworkAccess();

  const Neighbors neighbors = netInfo().GetNeighbors();
  const IPAddr lanAddress = lan();
  const IPAddr gateway = Gateway();

  std::vector<Device> rows;
  std::unordered_set<IPAddr, IPAddrHash> seen;
  for (const ClientStat& stat : stats->Stats) {
    std::optional<IPAddr> address = IPAddr::Parse(stat.Client);
    std::optional<std::string> mac;
    if (address) {
      seen.insert(*address);
      if (auto found = neighbors.Table.find(*address); found != neighbors.Table.end()) {
        mac = found->second;
      }
    }
    const std::string key = mac.value_or(stat.Client);
    const bool thisComputer =
        address && (address->IsLoopback() || (lanAddress.valid() && *address == lanAddress));
    if (auto hiddenSince = hidden->find(key);
        hiddenSince != hidden->end() && !thisComputer && stat.LastSeen <= hiddenSince->second) {
      continue;
    }
    Device row;
    row.IP = stat.Client;
    row.MAC = mac;
    row.Name = DeviceNames::Find(*names, key);
    row.Total = stat.Total;
    row.Blocked = stat.Blocked;
    row.LastSeen = stat.LastSeen;
    row.IsThisComputer = thisComputer;
    row.IsRouter = address && isRouterRow(*address, mac, gateway, neighbors);
    rows.push_back(std::move(row));
  }

  for (const auto& [address, mac] : neighbors.Table) {
    if (seen.count(address) > 0) continue;
    const bool thisComputer = lanAddress.valid() && address == lanAddress;
    if (hidden->count(mac) > 0 && !thisComputer) continue;
    Device row;
    row.IP = address.String();
    row.MAC = mac;
    row.Name = DeviceNames::Find(*names, mac);
    row.IsThisComputer = thisComputer;
    row.IsRouter = isRouterRow(address, mac, gateway, neighbors);
    rows.push_back(std::move(row));
  }

  sortDevices(rows);
  DeviceList list;
  list.Devices = MergeThisComputer(std::move(rows));
  // The clients the store did not list at all, then the rows past the cap. A hidden client
  // among those not listed counts too: telling would mean reading them all.
  list.More = stats->Clients - static_cast<int64_t>(stats->Stats.size());
  if (list.Devices.size() > DeviceList::kShownMax) {
    list.More += static_cast<int64_t>(list.Devices.size() - DeviceList::kShownMax);
    list.Devices.resize(DeviceList::kShownMax);
  }
  // Only the rows shown are looked up.
  fillHostnames(list.Devices);
  return list;
}

// Each worker takes the next row and writes only that row's host name, until the rows or the
// list's time run out; a row left over keeps no host name this time.
void Engine::fillHostnames(std::vector<Device>& rows) {
  std::vector<std::pair<size_t, IPAddr>> jobs;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (std::optional<IPAddr> address = IPAddr::Parse(rows[i].IP)) jobs.emplace_back(i, *address);
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(DeviceList::kHostNamesMS);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t job = next.fetch_add(1); job < jobs.size(); job = next.fetch_add(1)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return;
      const int waitMS = static_cast<int>(std::min<int64_t>(left, kReverseLookupWaitMS));
      rows[jobs[job].first].Hostname = hostname(jobs[job].second, waitMS);
    }
  };
  std::vector<std::jthread> workers;
  const size_t wanted = std::min(jobs.size(), kHostnameWorkers);
  for (size_t i = 0; i < wanted; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads started so far, and this one below, share the rows
    }
  }
  work();
}

// ---- Host names ----

std::optional<std::string> Engine::hostname(const IPAddr& address, int waitMS) {
  if (auto remembered = hostnames_.Find(address, now())) return *remembered;
  std::optional<std::string> name = reverseLookup(address, waitMS);
  // A miss the list's time limit cut short says nothing of the router: asked again next time.
  if (name || waitMS >= kReverseLookupWaitMS) hostnames_.Remember(address, name, now());
  return name;
}

void Engine::setRouterDNSOverride(std::optional<Resolver> to) {
  *Locked(routerOverride_) = std::move(to);
}

std::optional<std::string> Engine::reverseLookup(const IPAddr& address, int waitMS) {
  std::optional<Resolver> router = LocalResolver();
  if (!router) return std::nullopt;
  std::optional<std::string> name = ReverseName(address);
  if (!name) return std::nullopt;
  {
    Locked routerOverride(routerOverride_);
    if (*routerOverride) router = *routerOverride;
  }

  sockaddr_storage target{};
  socklen_t targetLength = router->ip.ToSockaddr(router->port, &target);
  if (targetLength == 0) return std::nullopt;
  const UniqueFd socket(::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::nullopt;
  if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), targetLength) != 0) {
    return std::nullopt;
  }

  const uint16_t id = static_cast<uint16_t>(now() & 0xffff);
  std::vector<uint8_t> query = BuildQuery(id, *name, kTypePTR);
  if (send(socket.get(), query.data(), query.size(), MSG_NOSIGNAL) < 0) return std::nullopt;

  uint8_t reply[kReverseReplyBytes];
  std::optional<size_t> got = receiveOne(socket.get(), reply, sizeof reply, waitMS);
  if (!got || *got < 2) return std::nullopt;
  if (static_cast<uint16_t>((reply[0] << 8) | reply[1]) != id) return std::nullopt;

  std::optional<std::string> targetName = FirstPTR(std::span<const uint8_t>(reply, *got));
  if (!targetName) return std::nullopt;
  if (targetName->ends_with('.')) targetName->pop_back();
  return targetName;
}

// ---- Names and removal ----

Result<void> Engine::SetDeviceName(std::string_view key, std::string_view name) {
  return deviceNames_.Set(key, name);
}

Result<void> Engine::RemoveDevice(std::string_view key) {
  if (key.empty()) return Fail(ErrorKind::Invalid, kNoDeviceError);
  return deviceNames_.Remove(key);
}

// ---- The label of an unblock request ----

std::string Engine::DeviceLabel(const IPAddr& address, bool mayBeThisComputer) {
  const IPAddr client = CanonicalIP(address);
  const IPAddr lanAddress = lan();
  const bool ownAddress = client.IsLoopback() || (lanAddress.valid() && client == lanAddress);
  return deviceNames_.Label(client, mayBeThisComputer && ownAddress);
}

}  // namespace brelvane
