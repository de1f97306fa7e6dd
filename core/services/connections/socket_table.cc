/*
 * Holds the rules that every socket-table source shares: the closing-state lookup, the filter that
 * turns a SocketRow into a listener, a connection or nothing, and the naming of an application
 * from its executable path. Both tables are short fixed lists searched in order.
 */
#include "core/services/connections/socket_table.h"

#include <algorithm>
#include <array>

namespace brelvane {
namespace {

constexpr std::array<std::string_view, 7> kClosingStates = {
    "Closed", "Closing", "LastAck", "FinWait1", "FinWait2", "TimeWait", "CloseWait"};

constexpr std::array<std::string_view, 4> kSystemPrefixes = {"/System/", "/usr/", "/sbin/",
                                                             "/Library/Apple/"};
}  // namespace

bool IsClosingState(std::string_view state) {
  return std::find(kClosingStates.begin(), kClosingStates.end(), state) != kClosingStates.end();
}

void AddSocketRow(ConnSnapshot& snapshot, const SocketRow& row) {
  // A row whose local port did not read is dropped, whether it listens or is connected.
  if (!row.LocalPort) return;
  if (row.State == "Listen") {
    // A wildcard address listens on every address, loopback included, so only a socket bound
    // to loopback alone is private to this computer.
    if (row.LocalIP.valid() && row.LocalIP.IsLoopback()) return;
    snapshot.Listeners.push_back(Listener{row.PID, row.Process, *row.LocalPort});
    return;
  }
  if (!row.RemoteIP.valid()) return;
  const IPAddr remote = row.RemoteIP.Unmap();
  if (remote.IsLoopback() || remote.IsMulticast()) return;
  snapshot.Conns.push_back(Conn{row.PID, row.Process, row.Proto, *row.LocalPort, remote,
                                row.RemotePort, row.BytesIn, row.BytesOut,
                                IsClosingState(row.State)});
}

AppName AppFromPath(std::string_view path, std::string_view processName) {
  if (!path.starts_with('/')) return AppName{std::string(processName), false};
  AppName app;
  app.IsSystem = std::any_of(kSystemPrefixes.begin(), kSystemPrefixes.end(),
                             [&](std::string_view prefix) { return path.starts_with(prefix); });

  size_t start = 0;
  // Components are scanned from the left, so the outermost bundle wins:
  // "/Applications/A.app/Contents/B.app/x" gives "A".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view component = path.substr(start, slash - start);
    // A component that is ".app" alone names nothing; it is passed over.
    if (component.size() > 4 && component.ends_with(".app")) {
      app.App = std::string(component.substr(0, component.size() - 4));
      return app;
    }
    start = slash + 1;
  }
  // The path starts with '/', so rfind finds one. A path ending in '/' leaves last empty, and the
  // process name is used.
  const std::string_view last = path.substr(path.rfind('/') + 1);
  app.App = std::string(last.empty() ? processName : last);
  return app;
}

}  // namespace brelvane
