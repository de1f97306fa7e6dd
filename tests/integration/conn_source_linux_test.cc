// The Linux socket-table source against this test's own sockets on loopback.
#include "core/services/connections/conn_source_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/base/unique_fd.h"
#include "core/services/connections/connections.h"

namespace brelvane {
namespace {

// Reads the port the kernel actually bound, from getsockname, taking it from the IPv4 or IPv6
// structure by family and converting it from network byte order.
uint16_t localPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// The port is left at zero so the kernel picks a free one; callers read it back with localPort.
UniqueFd listenOn(const char* address) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &bound.sin_addr);
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
  EXPECT_EQ(::listen(listener.get(), 4), 0);
  return listener;
}

// Keeps sending until all count bytes are out, since one send may take only part of them. A failed
// ASSERT here returns from this helper only, not from the calling test.
void sendAll(int fd, size_t count) {
  std::string bytes(count, 'x');
  size_t sent = 0;
  while (sent < count) {
    const ssize_t n = ::send(fd, bytes.data() + sent, count - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
}

// Reads exactly count bytes; a recv of 0, the peer closing early, fails the assertion.
void receiveAll(int fd, size_t count) {
  std::string buffer(count, '\0');
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::recv(fd, buffer.data() + got, count - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
}

// The kernel's short name for this process is the single line of /proc/self/comm; getline drops
// its newline.
std::string ownName() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Matching on this process's PID keeps rows of other processes that happen to use the same ports
// from being picked. A remote port of 0 finds listeners and unconnected sockets. The result points
// into rows, so it is valid only while that vector is unchanged.
const SocketRow* findRow(const std::vector<SocketRow>& rows, const std::string& proto,
                         uint16_t local, uint16_t remote) {
  for (const SocketRow& row : rows) {
    if (row.PID == static_cast<uint32_t>(::getpid()) && row.Proto == proto &&
        row.LocalPort == local && row.RemotePort == remote) {
      return &row;
    }
  }
  return nullptr;
}

TEST(LinuxConnectionSource, FindsOwnTcpConnectionWithItsByteCounts) {
  UniqueFd listener = listenOn("127.0.0.1");
  const uint16_t serverPort = localPort(listener.get());
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(serverPort);
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&server), sizeof(server)), 0);
  // Accepting before any traffic means both ends of the connection exist as rows in the table.
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.get(), 0);
  const uint16_t clientPort = localPort(client.get());

  // The two directions carry different byte counts, so each expectation below can tell which
  // direction it saw.
  constexpr size_t kUp = 123'457;
  constexpr size_t kDown = 4'321;
  // 123457 bytes may be more than the loopback socket buffers hold, so a second thread drains them
  // while this one sends; sending alone could block for good.
  std::thread reader([&] { receiveAll(accepted.get(), kUp); });
  sendAll(client.get(), kUp);
  reader.join();
  sendAll(accepted.get(), kDown);
  receiveAll(client.get(), kDown);

  // Bytes count as sent once acknowledged, which may trail the read by a moment.
  std::vector<SocketRow> rows;
  const SocketRow* outgoing = nullptr;
  const SocketRow* incoming = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  KernelSocketTable table;
  // Rereads the table every 10 ms for up to 5 s until both rows show the full counts. After the
  // deadline the expectations below report whatever was last seen.
  while (std::chrono::steady_clock::now() < deadline) {
    auto read = table.Read();
    ASSERT_TRUE(read.ok()) << read.error();
    // rows is replaced on each pass, which is why both row pointers are looked up again right
    // after it rather than kept from the last pass.
    rows = std::move(*read);
    outgoing = findRow(rows, "TCP", clientPort, serverPort);
    incoming = findRow(rows, "TCP", serverPort, clientPort);
    if (outgoing && incoming && outgoing->BytesOut == kUp && incoming->BytesOut == kDown) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(outgoing, nullptr);
  ASSERT_NE(incoming, nullptr);
  EXPECT_EQ(outgoing->BytesOut, kUp);
  EXPECT_EQ(outgoing->BytesIn, kDown);
  EXPECT_EQ(incoming->BytesIn, kUp);
  EXPECT_EQ(incoming->BytesOut, kDown);
  EXPECT_EQ(outgoing->State, "Established");
  // This process is the program itself here, so its sockets carry the application's name; a
  // table that takes another process for the program names these by the kernel's short name.
  EXPECT_EQ(outgoing->Process, kOwnApplicationName);
  // With a PID of 0 and an empty name, the table does not take this process for the program, so
  // the same socket is named by the comm name.
  auto byKernelName = KernelSocketTable(/*ownPid=*/0, "").Read();
  ASSERT_TRUE(byKernelName.ok()) << byKernelName.error();
  const SocketRow* named = findRow(*byKernelName, "TCP", clientPort, serverPort);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->Process, ownName());
  EXPECT_EQ(outgoing->LocalIP.String(), "127.0.0.1");
  EXPECT_EQ(outgoing->RemoteIP.String(), "127.0.0.1");

  // The listening socket has no peer: its remote port is 0 and its remote address is invalid.
  const SocketRow* listening = findRow(rows, "TCP", serverPort, 0);
  ASSERT_NE(listening, nullptr);
  EXPECT_EQ(listening->State, "Listen");
  EXPECT_FALSE(listening->RemoteIP.valid());

  // Through the row rule, loopback connections and the loopback listener fall away.
  auto snapshot = NewLinuxConnectionSource()->Read();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  for (const Conn& conn : snapshot->Conns) {
    EXPECT_FALSE(conn.RemoteIP.IsLoopback());
  }
  for (const Listener& l : snapshot->Listeners) EXPECT_NE(l.Port, serverPort);
}

TEST(LinuxConnectionSource, WildcardListenerAndUdpRows) {
  UniqueFd listener = listenOn("0.0.0.0");
  const uint16_t port = localPort(listener.get());

  UniqueFd udpServer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &bound.sin_addr);
  ASSERT_EQ(::bind(udpServer.get(), reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
  // The port the kernel chose is copied into bound so the client connects to that exact port.
  bound.sin_port = htons(localPort(udpServer.get()));
  UniqueFd udpClient(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(udpClient.get(), reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);

  auto rows = KernelSocketTable().Read();
  ASSERT_TRUE(rows.ok()) << rows.error();
  const SocketRow* connected =
      findRow(*rows, "UDP", localPort(udpClient.get()), localPort(udpServer.get()));
  ASSERT_NE(connected, nullptr);
  // UDP has no connection states, so even a connected UDP row has an empty State.
  EXPECT_EQ(connected->State, "");
  EXPECT_EQ(connected->RemoteIP.String(), "127.0.0.1");
  const SocketRow* unconnected = findRow(*rows, "UDP", localPort(udpServer.get()), 0);
  ASSERT_NE(unconnected, nullptr);
  EXPECT_FALSE(unconnected->RemoteIP.valid());

  auto snapshot = NewLinuxConnectionSource()->Read();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  bool found = false;
  for (const Listener& l : snapshot->Listeners) {
    // Both PID and port must match, since other processes may also listen on every address.
    if (l.PID == static_cast<uint32_t>(::getpid()) && l.Port == port) found = true;
  }
  EXPECT_TRUE(found) << "a listener on every address is an open port";

  // Through the monitor's naming, this program's listener is the application "Brelvane" (not the
  // kernel's "brelvane", nor a system service by its folder).
  auto source = NewLinuxConnectionSource();
  auto named = source->Read();
  ASSERT_TRUE(named.ok()) << named.error();
  const ProcessPathTable sourcePaths = source->ProcessPaths();
  // This process's PID is absent from the source's path table, so the lambda below passes
  // AppFromPath an empty path along with the name.
  EXPECT_FALSE(sourcePaths.contains(static_cast<uint32_t>(::getpid())));
  const auto ports = ComputeOpenPorts(named->Listeners, [&](uint32_t pid, const std::string& name) {
    const auto path = sourcePaths.find(pid);
    return AppFromPath(path == sourcePaths.end() ? std::string_view() : path->second, name);
  });
  const OpenPort ours{kOwnApplicationName, port, false};
  EXPECT_NE(std::find(ports.begin(), ports.end(), ours), ports.end());

  const ProcessPathTable paths = ReadProcPaths();
  // readlink does not add a terminating NUL, so it is given one byte less than the buffer, and the
  // string is built from the length it returns.
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  ASSERT_TRUE(paths.contains(static_cast<uint32_t>(::getpid())));
  EXPECT_EQ(paths.at(static_cast<uint32_t>(::getpid())),
            std::string(self, static_cast<size_t>(length)));
}

}  // namespace
}  // namespace brelvane
