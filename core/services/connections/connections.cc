/*
 * Runs the monitor's passes. Each reading goes to the tracker to produce deltas, and every delta
 * is named by application and remote host and recorded through the sink. Open ports and
 * still-connected applications are then published from the same snapshot. All naming goes through
 * appFor, which caches names for one pass and reads the path table refreshed at the start of that
 * pass.
 */
#include "core/services/connections/connections.h"

#include <algorithm>
#include <tuple>

#include "core/base/log.h"

namespace brelvane {

std::vector<OpenPort> ComputeOpenPorts(const std::vector<Listener>& listeners,
                                       const AppLookup& appFor) {
  std::vector<OpenPort> ports;
  for (const Listener& listener : listeners) {
    AppName app = appFor(listener.PID, listener.Process);
    OpenPort port{std::move(app.App), listener.Port, app.IsSystem};
    // Duplicates are dropped by OpenPort equality before sorting, and the stable sort keeps
    // insertion order among entries tied on application and port.
    if (std::find(ports.begin(), ports.end(), port) == ports.end())
      ports.push_back(std::move(port));
  }
  std::stable_sort(ports.begin(), ports.end(), [](const OpenPort& a, const OpenPort& b) {
    return std::tie(a.App, a.Port) < std::tie(b.App, b.Port);
  });
  return ports;
}

std::vector<StillConnected> FindStillConnected(
    const ConnSnapshot& snapshot,
    const std::function<std::optional<std::string>(const IPAddr&)>& hostFor,
    const std::function<bool(const std::string&)>& isBlocked, const AppLookup& appFor) {
  std::vector<StillConnected> found;
  for (const Conn& conn : snapshot.Conns) {
    // Closing connections, addresses with no remembered name and names not blocked now contribute
    // nothing.
    if (conn.Closing) continue;
    std::optional<std::string> host = hostFor(conn.RemoteIP);
    if (!host || !isBlocked(*host)) continue;
    found.push_back(StillConnected{appFor(conn.PID, conn.Process).App, std::move(*host)});
  }
  std::sort(found.begin(), found.end(), [](const StillConnected& a, const StillConnected& b) {
    return std::tie(a.App, a.Host) < std::tie(b.App, b.Host);
  });
  // The sort has put equal pairs next to each other, so unique leaves each (application, name)
  // pair once.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

ConnectionMonitor::ConnectionMonitor(ConnectionSource& source, ConnectionSink& sink, Clock& clock)
    : source_(source), sink_(sink), clock_(clock) {}

void ConnectionMonitor::refreshPathsIfMissing(const ConnSnapshot& snapshot) {
  const auto missing = [&](uint32_t pid) { return !paths_.contains(pid); };
  const bool anyMissing = std::any_of(snapshot.Conns.begin(), snapshot.Conns.end(),
                                      [&](const Conn& c) { return missing(c.PID); }) ||
                          std::any_of(snapshot.Listeners.begin(), snapshot.Listeners.end(),
                                      [&](const Listener& l) { return missing(l.PID); });
  if (anyMissing) paths_ = source_.ProcessPaths();
}

AppName ConnectionMonitor::appFor(uint32_t pid, const std::string& process) {
  auto known = passNames_.find(pid);
  // A cached name is reused only when the process name also matches; otherwise the pid is named
  // afresh and the cache entry is replaced.
  if (known != passNames_.end() && known->second.first == process) return known->second.second;
  const auto path = paths_.find(pid);
  // A pid missing from the path table is named from its process name with an empty path.
  AppName app = AppFromPath(path == paths_.end() ? std::string_view() : path->second, process);
  passNames_.insert_or_assign(pid, std::make_pair(process, app));
  return app;
}

bool ConnectionMonitor::Pass() {
  auto reading = source_.Read();
  if (!reading) return false;
  const ConnSnapshot& snapshot = *reading;

  // Paths are refreshed before any naming so appFor sees them. passNames_ is emptied each pass so
  // no name from an earlier pass survives pid reuse or a path change.
  refreshPathsIfMissing(snapshot);
  passNames_.clear();
  const AppLookup lookup = [this](uint32_t pid, const std::string& process) {
    return appFor(pid, process);
  };

  std::vector<ConnDelta> records;
  for (Delta& delta : tracker_.Update(snapshot)) {
    Conn& conn = delta.Connection;
    AppName app = appFor(conn.PID, conn.Process);
    std::optional<std::string> host = sink_.HostForIP(conn.RemoteIP);
    // System applications and zero-byte deltas (every connection on the first pass) are not
    // reported as seen.
    if (!app.IsSystem && (delta.BytesIn != 0 || delta.BytesOut != 0)) {
      sink_.NoteAppSeen(app.App, host);
    }
    records.push_back(ConnDelta{std::move(app.App), app.IsSystem, std::move(conn.Proto),
                                conn.RemoteIP.String(), conn.RemotePort, delta.Incoming,
                                std::move(host), delta.BytesIn, delta.BytesOut});
  }
  // A failure to save is only logged: ports and still-connected lists are still published and the
  // pass returns true.
  auto recorded = sink_.RecordConnections(records, clock_.NowMS());
  if (!recorded) Logf("could not save connections: %s", recorded.error().c_str());

  sink_.SetOpenPorts(ComputeOpenPorts(snapshot.Listeners, lookup));

  std::vector<StillConnected> still;
  // While paused an empty list is published, clearing any previous one.
  if (!sink_.IsPaused()) {
    still = FindStillConnected(
        snapshot, [this](const IPAddr& ip) { return sink_.HostForIP(ip); },
        [this](const std::string& name) { return sink_.IsBlocked(name); }, lookup);
  }
  sink_.SetStillConnected(std::move(still));
  return true;
}

void RunConnections(ConnectionSource& source, ConnectionSink& sink, Clock& clock,
                    std::stop_token stop) {
  ConnectionMonitor monitor(source, sink, clock);
  while (!stop.stop_requested()) {
    monitor.Pass();
    // A failed pass does not stop the loop; only a Sleep that returns false (interrupted by stop)
    // ends it.
    if (!clock.Sleep(stop, ConnectionMonitor::kPassIntervalMS)) return;
  }
}

}  // namespace brelvane
