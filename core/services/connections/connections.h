// The connection monitor: every 3 s it reads the socket table, turns the running byte counters
// into per-connection deltas, names each connection's application from its process's executable,
// records the deltas in the store, tells the engine which applications moved bytes, and publishes
// the applications' listening ports and the applications still connected to a name blocked now.
//
// A pass whose reading fails does nothing else: the tracker, the store and the published lists
// stay as they were. The process path cache is refreshed whole, at most once per pass, when the
// reading holds a process id the cache lacks. The tracker and the cache belong to the monitor's
// one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/services/connections/conn_source.h"
#include "core/services/connections/conn_tracker.h"
#include "core/store/conn_types.h"
#include "core/base/netaddr.h"
#include "core/services/connections/socket_table.h"
#include "core/base/result.h"

namespace brelvane {

// What the monitor needs from the engine and the store.
class ConnectionSink {
 public:
  virtual ~ConnectionSink() = default;
  // The name this computer's query was answered with for the address, while remembered.
  virtual std::optional<std::string> HostForIP(const IPAddr& address) = 0;
  // An application (not a system one) moved bytes.
  virtual void NoteAppSeen(const std::string& app, const std::optional<std::string>& host) = 0;
  // Adds the pass's deltas (possibly none) to the store's current hour.
  virtual Result<void> RecordConnections(const std::vector<ConnDelta>& deltas, int64_t nowMS) = 0;
  virtual void SetOpenPorts(std::vector<OpenPort> ports) = 0;
  virtual bool IsPaused() = 0;
  // Whether the filter blocks the name now (by a rule or a list).
  virtual bool IsBlocked(const std::string& name) = 0;
  virtual void SetStillConnected(std::vector<StillConnected> apps) = 0;
};

// The application of a process id and process name.
using AppLookup = std::function<AppName(uint32_t pid, const std::string& process)>;

// One open port per listener, the first of equal ones kept, sorted by application then port.
std::vector<OpenPort> ComputeOpenPorts(const std::vector<Listener>& listeners,
                                       const AppLookup& appFor);

// The (application, blocked name) pairs of the connections that are not closing, each once,
// sorted by application then name.
std::vector<StillConnected> FindStillConnected(
    const ConnSnapshot& snapshot,
    const std::function<std::optional<std::string>(const IPAddr&)>& hostFor,
    const std::function<bool(const std::string&)>& isBlocked, const AppLookup& appFor);

class ConnectionMonitor {
 public:
  static constexpr int64_t kPassIntervalMS = 3000;

  ConnectionMonitor(ConnectionSource& source, ConnectionSink& sink, Clock& clock);

  // One pass; false when the socket table could not be read (nothing else happened).
  bool Pass();

 private:
  void refreshPathsIfMissing(const ConnSnapshot& snapshot);
  AppName appFor(uint32_t pid, const std::string& process);

  ConnectionSource& source_;
  ConnectionSink& sink_;
  Clock& clock_;
  Tracker tracker_;
  ProcessPathTable paths_;
  // Names worked out this pass, so a process with many sockets is named once.
  std::unordered_map<uint32_t, std::pair<std::string, AppName>> passNames_;
};

// Passes every 3 s (the wait starts after each pass) until stop is requested.
void RunConnections(ConnectionSource& source, ConnectionSink& sink, Clock& clock,
                    std::stop_token stop);

}  // namespace brelvane
