// The Linux stand-in for the network statistics tool and the process lister. The kernel's socket
// table is read over sock_diag netlink (TCP with the byte counters of tcp_info: payload bytes
// sent less retransmissions, bytes received; UDP without counters), each socket is given to a
// process holding it in /proc/<pid>/fd, named by /proc/<pid>/comm, and executables come from
// /proc/<pid>/exe. Sockets whose owner cannot be seen (another user's processes,
// sockets already in TIME_WAIT) are left out, as the tool leaves out rows without a process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/result.h"
#include "core/services/connections/conn_source.h"
#include "core/services/connections/socket_table.h"

namespace brelvane {

// Reads the kernel's socket table as rows. Finding a socket's process means reading the link of
// every open file of every process, so owners are remembered by socket inode from one reading to
// the next: only sockets not seen before are looked for (first among the processes that already
// own sockets), a remembered owner whose process has gone is looked for again, and a socket whose
// owner stays unseen (another user's process) is given up after two readings.
//
// The program's own sockets carry the application's name ("Brelvane"), as the tool of the desktop
// the program was first made for shows it, not the short executable name that the kernel keeps
// ("brelvane"): the interface recognises the block page's listener by that name.
inline constexpr const char* kOwnApplicationName = "Brelvane";

class KernelSocketTable {
 public:
  // The process whose sockets are named ownName: by default this one, named kOwnApplicationName.
  KernelSocketTable();
  KernelSocketTable(uint32_t ownPid, std::string ownName);

  // Every owned TCP and UDP socket as a row, ordered by process id; states carry the tool's
  // names ("Listen", "Established", ...), UDP rows an empty state. Loopback sockets are included
  // here: the row rule drops them later. TIME_WAIT and half-open sockets are never asked for, as
  // no process holds them.
  Result<std::vector<SocketRow>> Read();
  uint32_t ownPid() const { return ownPid_; }

 private:
  struct Owner {
    uint32_t pid = 0;  // 0: not found (yet)
    uint8_t misses = 0;
  };
  uint32_t ownPid_;
  std::string ownName_;
  std::unordered_map<uint32_t, Owner> owners_;  // by socket inode
  bool tcpBothFamilies_ = true;  // the one-walk TCP dump works (until the kernel refuses it)
};

// Every visible process's executable path (" (deleted)" removed).
ProcessPathTable ReadProcPaths();

// The kernel's table as the monitor's source. This process's sockets are named
// kOwnApplicationName and its executable is left out of ProcessPaths, so the monitor shows the
// program as the application "Brelvane" (its block page listener included), as on macOS.
std::unique_ptr<ConnectionSource> NewLinuxConnectionSource();

}  // namespace brelvane
