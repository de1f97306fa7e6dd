// The socket table of this computer's processes as every source hands it to the connection
// monitor, and the rules all sources share. Socket rows go through one rule (AddSocketRow): a
// listening socket counts unless it is bound to loopback; any other socket counts only when both
// its local port and remote endpoint read and the remote end is neither loopback nor multicast.
// An application is named from its executable path (AppFromPath).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/netaddr.h"

namespace brelvane {

// One connected socket of a process.
struct Conn {
  uint32_t PID = 0;
  std::string Process;  // process name as the tool shows it
  std::string Proto;    // "TCP" or "UDP"
  uint16_t LocalPort = 0;
  IPAddr RemoteIP;  // IPv4-mapped addresses unmapped
  uint16_t RemotePort = 0;
  uint64_t BytesIn = 0;   // received so far
  uint64_t BytesOut = 0;  // sent so far
  bool Closing = false;   // the TCP state is a closing one

  friend bool operator==(const Conn&, const Conn&) = default;
};

// One listening socket of a process.
struct Listener {
  uint32_t PID = 0;
  std::string Process;
  uint16_t Port = 0;

  friend bool operator==(const Listener&, const Listener&) = default;
};

// One reading of the socket table, both lists in the order read.
struct ConnSnapshot {
  std::vector<Conn> Conns;
  std::vector<Listener> Listeners;
};

// One socket as a source read it, before the rule that decides whether it counts.
struct SocketRow {
  uint32_t PID = 0;
  std::string Process;
  std::string Proto;                  // "TCP" or "UDP"
  IPAddr LocalIP;                     // invalid for the wildcard address or one that did not read
  std::optional<uint16_t> LocalPort;  // absent when it did not read
  IPAddr RemoteIP;                    // invalid when the remote end is "*" or did not read
  uint16_t RemotePort = 0;
  std::string State;  // the tool's TCP state names ("Listen", "Established", ...); "" for UDP
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
};

// Adds the row to the snapshot as a listener, a connection or nothing (see the opening comment).
void AddSocketRow(ConnSnapshot& snapshot, const SocketRow& row);

// Whether a TCP state name is one of the closing states.
bool IsClosingState(std::string_view state);

// Process id to executable path.
using ProcessPathTable = std::unordered_map<uint32_t, std::string>;

struct AppName {
  std::string App;
  bool IsSystem = false;

  friend bool operator==(const AppName&, const AppName&) = default;
};
// The application a process belongs to: the outermost ".app" bundle on its path, else the
// executable's file name; the tool's process name when the path is not absolute. System
// applications live under /System/, /usr/, /sbin/ or /Library/Apple/.
AppName AppFromPath(std::string_view path, std::string_view processName);

}  // namespace brelvane
