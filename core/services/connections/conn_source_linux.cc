#include "core/services/connections/conn_source_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/files.h"
#include "core/base/netlink_linux.h"
#include "core/base/system_error.h"
#include "core/base/unique_fd.h"

namespace brelvane {
namespace {

// The tool's names of the kernel's TCP states, indexed by the state number.
constexpr std::array<std::string_view, 13> kTcpStateNames = {
    "",  // 0: none
    "Established",
    "SynSent",
    "SynReceived",
    "FinWait1",
    "FinWait2",
    "TimeWait",
    "Closed",
    "CloseWait",
    "LastAck",
    "Listen",
    "Closing",
    "SynReceived",  // 12: TCP_NEW_SYN_RECV
};

constexpr size_t kReceiveBufferSize = 64 * 1024;
// Every state but TIME_WAIT (6) and NEW_SYN_RECV (12): those are kernel-only, held by no process.
constexpr uint32_t kWantedStates = ~((1u << 6) | (1u << 12));
constexpr uint8_t kOwnerTries = 2;
constexpr std::string_view kSocketLinkPrefix = "socket:[";

struct KernelSocket {
  bool udp = false;
  IPAddr local;
  uint16_t localPort = 0;
  IPAddr remote;
  uint16_t remotePort = 0;
  uint8_t state = 0;
  uint32_t inode = 0;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
};

// The wildcard address reads as no address, as the tool prints "*".
IPAddr shownAddress(uint8_t family, const __be32 words[4]) {
  const IPAddr address = IPAddr::FromFamilyBytes(family, words);
  return address.IsUnspecified() ? IPAddr() : address;
}

KernelSocket socketOf(const inet_diag_msg& msg, bool udp) {
  KernelSocket socket;
  socket.udp = udp;
  socket.local = shownAddress(msg.idiag_family, msg.id.idiag_src);
  socket.localPort = ntohs(msg.id.idiag_sport);
  socket.remote = shownAddress(msg.idiag_family, msg.id.idiag_dst);
  socket.remotePort = ntohs(msg.id.idiag_dport);
  socket.state = msg.idiag_state;
  socket.inode = msg.idiag_inode;
  return socket;
}

// Counters from the INET_DIAG_INFO attribute. Bytes sent are the payload bytes handed to the
// network less retransmissions: the acknowledged-bytes counter would also count the SYN and FIN
// (one byte each) and lag behind by what is in flight. Kernels before 4.19 lack those two fields
// and give the acknowledged bytes instead; a shorter tcp_info leaves missing fields at 0.
void readTcpCounters(const nlmsghdr* header, KernelSocket& socket) {
  const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*msg)));
  const rtattr* attr = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(msg) +
                                                       NLMSG_ALIGN(sizeof(*msg)));
  constexpr size_t kSentFieldsEnd =
      offsetof(tcp_info, tcpi_bytes_retrans) + sizeof(tcp_info{}.tcpi_bytes_retrans);
  for (; RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
    if (attr->rta_type != INET_DIAG_INFO) continue;
    tcp_info info{};
    const size_t payload = RTA_PAYLOAD(attr);
    std::memcpy(&info, RTA_DATA(attr), std::min(payload, sizeof(info)));
    socket.bytesIn = info.tcpi_bytes_received;
    if (payload >= kSentFieldsEnd && info.tcpi_bytes_sent >= info.tcpi_bytes_retrans) {
      socket.bytesOut = info.tcpi_bytes_sent - info.tcpi_bytes_retrans;
    } else {
      socket.bytesOut = info.tcpi_bytes_acked;
    }
    return;
  }
}

// One dump request: its bytes, and whether it asks for UDP sockets.
struct DumpRequest {
  std::vector<char> bytes;
  bool udp = false;
};

template <class Request>
DumpRequest makeRequest(uint16_t type, const Request& request, uint32_t sequence, bool udp) {
  struct {
    nlmsghdr header;
    Request request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = type;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = sequence;
  message.request = request;
  const char* bytes = reinterpret_cast<const char*>(&message);
  return DumpRequest{std::vector<char>(bytes, bytes + sizeof(message)), udp};
}

// The sockets of one family and protocol.
DumpRequest familyRequest(uint8_t family, uint8_t protocol, uint32_t sequence) {
  inet_diag_req_v2 request{};
  request.sdiag_family = family;
  request.sdiag_protocol = protocol;
  request.idiag_states = kWantedStates;
  if (protocol == IPPROTO_TCP) request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  return makeRequest(SOCK_DIAG_BY_FAMILY, request, sequence, protocol == IPPROTO_UDP);
}

// The TCP sockets of both families in one dump. Each dump walks the whole connection hash table
// of the kernel, which costs more than the sockets themselves on a quiet machine, so one walk
// instead of two halves the cost. The older request form is the only one that does this.
DumpRequest tcpBothFamiliesRequest(uint32_t sequence) {
  inet_diag_req request{};
  request.idiag_family = AF_INET;
  request.idiag_states = kWantedStates;
  request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  return makeRequest(TCPDIAG_GETSOCK, request, sequence, false);
}

// Appends every socket the request dumps.
Result<void> dumpSockets(int fd, const DumpRequest& request, std::vector<char>& buffer,
                         std::vector<KernelSocket>& out) {
  const auto* sent = reinterpret_cast<const nlmsghdr*>(request.bytes.data());
  const uint32_t sequence = sent->nlmsg_seq;
  const uint16_t replyType = sent->nlmsg_type;
  if (!SendToKernel(fd, request.bytes.data(), request.bytes.size())) {
    return SystemError("socket table request");
  }

  return ReceiveNetlink(fd, buffer, "socket table",
                        [&](const nlmsghdr* header) -> std::optional<Result<void>> {
                          if (header->nlmsg_seq != sequence) return std::nullopt;
                          if (header->nlmsg_type == NLMSG_DONE) return Ok();
                          if (header->nlmsg_type == NLMSG_ERROR) {
                            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                            errno = error->error < 0 ? -error->error : EIO;
                            return SystemError("socket table");
                          }
                          if (header->nlmsg_type != replyType) return std::nullopt;
                          if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                            return std::nullopt;
                          inet_diag_msg msg;
                          std::memcpy(&msg, NLMSG_DATA(header), sizeof(msg));
                          KernelSocket socket = socketOf(msg, request.udp);
                          if (!request.udp) readTcpCounters(header, socket);
                          out.push_back(socket);
                          return std::nullopt;
                        });
}

// tcpBothFamilies: whether the one-walk TCP dump works here; cleared when the kernel refuses it.
Result<std::vector<KernelSocket>> readKernelSockets(bool& tcpBothFamilies) {
  const UniqueFd fd = OpenNetlink(NETLINK_SOCK_DIAG);
  if (fd.get() < 0) return SystemError("socket table");

  std::vector<char> buffer(kReceiveBufferSize);
  std::vector<KernelSocket> sockets;
  uint32_t sequence = 0;
  std::vector<DumpRequest> requests;
  if (tcpBothFamilies) {
    if (dumpSockets(fd.get(), tcpBothFamiliesRequest(++sequence), buffer, sockets)) {
      requests = {familyRequest(AF_INET, IPPROTO_UDP, ++sequence),
                  familyRequest(AF_INET6, IPPROTO_UDP, ++sequence)};
    } else {
      tcpBothFamilies = false;
      sockets.clear();
    }
  }
  if (!tcpBothFamilies) {
    requests = {familyRequest(AF_INET, IPPROTO_TCP, ++sequence),
                familyRequest(AF_INET6, IPPROTO_TCP, ++sequence),
                familyRequest(AF_INET, IPPROTO_UDP, ++sequence),
                familyRequest(AF_INET6, IPPROTO_UDP, ++sequence)};
  }
  for (const DumpRequest& request : requests) {
    auto dumped = dumpSockets(fd.get(), request, buffer, sockets);
    BV_RETURN_IF_ERROR(dumped);
  }
  return sockets;
}

std::optional<uint32_t> parseId(const char* text) {
  if (*text == '\0') return std::nullopt;
  uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(*c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// Process ids of /proc, ascending.
std::vector<uint32_t> listProcesses() {
  std::vector<uint32_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    if (auto pid = parseId(entry->d_name)) pids.push_back(*pid);
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The inode of a "socket:[N]" link text.
std::optional<uint32_t> socketInode(std::string_view link) {
  if (!link.starts_with(kSocketLinkPrefix) || !link.ends_with(']')) return std::nullopt;
  link = link.substr(kSocketLinkPrefix.size(), link.size() - kSocketLinkPrefix.size() - 1);
  std::string digits(link);
  return parseId(digits.c_str());
}

// Reads the links of one process's open files, giving each wanted inode still unowned (value 0)
// that the process holds to it; returns how many it gave.
size_t claimSockets(uint32_t pid, std::unordered_map<uint32_t, uint32_t>& wanted) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%u/fd", pid);
  const int dirFd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  DIR* fds = ::fdopendir(dirFd);
  if (fds == nullptr) {
    ::close(dirFd);
    return 0;
  }
  size_t claimed = 0;
  char link[64];
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t length = ::readlinkat(dirFd, entry->d_name, link, sizeof(link));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(link)) continue;
    const auto inode = socketInode(std::string_view(link, static_cast<size_t>(length)));
    if (!inode) continue;
    auto owner = wanted.find(*inode);
    if (owner == wanted.end() || owner->second != 0) continue;
    owner->second = pid;
    ++claimed;
  }
  ::closedir(fds);
  return claimed;
}

// Gives each wanted inode (value 0) a process that holds it open, stopping once all are found.
// New sockets mostly belong to processes that already own some, so those (likely, ascending)
// are read first, then every other process in ascending order.
void findOwners(std::unordered_map<uint32_t, uint32_t>& wanted,
                const std::vector<uint32_t>& likely) {
  size_t missing = wanted.size();
  for (uint32_t pid : likely) {
    if (missing == 0) return;
    missing -= claimSockets(pid, wanted);
  }
  for (uint32_t pid : listProcesses()) {
    if (missing == 0) return;
    if (std::binary_search(likely.begin(), likely.end(), pid)) continue;
    missing -= claimSockets(pid, wanted);
  }
}

std::optional<std::string> readSmallFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[256];
  const ssize_t length = ::read(fd, text, sizeof(text));
  ::close(fd);
  if (length < 0) return std::nullopt;
  return std::string(text, static_cast<size_t>(length));
}

// nullopt when the process has gone (or cannot be seen).
std::optional<std::string> processName(uint32_t pid) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%u/comm", pid);
  auto name = readSmallFile(path);
  if (!name) return std::nullopt;
  while (!name->empty() && (name->back() == '\n' || name->back() == '\0')) name->pop_back();
  return name;
}

std::string executablePath(uint32_t pid) {
  return RunningProgramPath("/proc/" + std::to_string(pid) + "/exe").value_or(std::string());
}

SocketRow rowOf(const KernelSocket& socket, uint32_t pid, const std::string& process) {
  SocketRow row;
  row.PID = pid;
  row.Process = process;
  row.Proto = socket.udp ? "UDP" : "TCP";
  row.LocalIP = socket.local;
  row.LocalPort = socket.localPort;
  row.RemoteIP = socket.remote;
  row.RemotePort = socket.remotePort;
  if (!socket.udp && socket.state < kTcpStateNames.size()) {
    row.State = std::string(kTcpStateNames[socket.state]);
  }
  row.BytesIn = socket.bytesIn;
  row.BytesOut = socket.bytesOut;
  return row;
}

class LinuxConnectionSource : public ConnectionSource {
 public:
  Result<ConnSnapshot> Read() override {
    auto rows = table_.Read();
    BV_RETURN_IF_ERROR(rows);
    ConnSnapshot snapshot;
    for (const SocketRow& row : *rows) AddSocketRow(snapshot, row);
    return snapshot;
  }

  // Without this process: the monitor names a process by its executable when it has one, and
  // this program's ("/usr/local/bin/brelvane", a system folder) would read as a system service
  // named "brelvane"; without it the rows' own name stands, as an application's.
  ProcessPathTable ProcessPaths() override {
    ProcessPathTable paths = ReadProcPaths();
    paths.erase(table_.ownPid());
    return paths;
  }

 private:
  KernelSocketTable table_;
};

}  // namespace

KernelSocketTable::KernelSocketTable()
    : KernelSocketTable(static_cast<uint32_t>(::getpid()), kOwnApplicationName) {}

KernelSocketTable::KernelSocketTable(uint32_t ownPid, std::string ownName)
    : ownPid_(ownPid), ownName_(std::move(ownName)) {}

Result<std::vector<SocketRow>> KernelSocketTable::Read() {
  auto sockets = readKernelSockets(tcpBothFamilies_);
  BV_RETURN_IF_ERROR(sockets);

  // Carry over what is known of the sockets still open; forget the rest.
  std::unordered_map<uint32_t, Owner> owners;
  owners.reserve(sockets->size());
  for (const KernelSocket& socket : *sockets) {
    if (socket.inode == 0) continue;
    const auto known = owners_.find(socket.inode);
    owners.emplace(socket.inode, known == owners_.end() ? Owner{} : known->second);
  }

  // Names are read once per process and reading; a remembered owner whose name no longer reads
  // has gone and is looked up again.
  std::unordered_map<uint32_t, std::optional<std::string>> names;
  const auto nameOf = [&](uint32_t pid) -> const std::string* {
    auto name = names.find(pid);
    if (name == names.end()) {
      name = names.emplace(pid, pid == ownPid_ ? std::optional(ownName_) : processName(pid)).first;
    }
    return name->second ? &*name->second : nullptr;
  };
  std::unordered_map<uint32_t, uint32_t> wanted;
  std::vector<uint32_t> likely;
  for (auto& [inode, owner] : owners) {
    if (owner.pid != 0 && nameOf(owner.pid) == nullptr) owner = Owner{};
    if (owner.pid != 0) likely.push_back(owner.pid);
    if (owner.pid == 0 && owner.misses < kOwnerTries) wanted.emplace(inode, 0);
  }
  if (!wanted.empty()) {
    std::sort(likely.begin(), likely.end());
    likely.erase(std::unique(likely.begin(), likely.end()), likely.end());
    findOwners(wanted, likely);
  }
  for (const auto& [inode, pid] : wanted) {
    Owner& owner = owners[inode];
    owner.pid = pid;
    if (pid == 0) ++owner.misses;
  }

  std::vector<SocketRow> rows;
  rows.reserve(sockets->size());
  for (const KernelSocket& socket : *sockets) {
    const auto owner = owners.find(socket.inode);
    if (owner == owners.end() || owner->second.pid == 0) continue;
    const std::string* name = nameOf(owner->second.pid);
    if (name == nullptr) continue;
    rows.push_back(rowOf(socket, owner->second.pid, *name));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SocketRow& a, const SocketRow& b) { return a.PID < b.PID; });
  owners_ = std::move(owners);
  return rows;
}

ProcessPathTable ReadProcPaths() {
  ProcessPathTable table;
  for (uint32_t pid : listProcesses()) {
    std::string path = executablePath(pid);
    if (!path.empty()) table.emplace(pid, std::move(path));
  }
  return table;
}

std::unique_ptr<ConnectionSource> NewLinuxConnectionSource() {
  return std::make_unique<LinuxConnectionSource>();
}

}  // namespace brelvane
