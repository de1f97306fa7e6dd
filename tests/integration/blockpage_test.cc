// The block page over real sockets on loopback: what goes over the wire, the read limits, the
// slot limit, and clients on other devices (pretended through ServePageConnection).
#include "core/services/blockpage/blockpage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/accept_queue.h"
#include "tests/fakes/fake_page_host.h"

namespace brelvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const IPAddr kLoopback = IPAddr::V4(127, 0, 0, 1);

const std::string kFixedTail =
    "Cache-Control: no-store\r\n"
    "Connection: close\r\n"
    "X-Frame-Options: DENY\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src "
    "'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; form-action 'none'; base-uri "
    "'none'\r\n\r\n";

// Reads until the server closes (or 3 s pass).
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

struct Reply {
  std::string head;
  std::string body;
  bool any = false;
};

Reply splitReply(const std::string& raw) {
  Reply r;
  r.any = !raw.empty();
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    r.head = raw;
    return r;
  }
  r.head = raw.substr(0, end + 4);
  r.body = raw.substr(end + 4);
  return r;
}

std::string pageLoad(const std::string& hostHeader, const std::string& method = "GET") {
  return method + " / HTTP/1.1\r\nHost: " + hostHeader +
         "\r\nAccept: text/html,application/xhtml+xml\r\nUser-Agent: test\r\n\r\n";
}

class BlockPageServer : public ::testing::Test {
 protected:
  void start(PageServerOptions options = {}) {
    auto bound = ListenTCP(kLoopback, 0);
    ASSERT_TRUE(bound.ok()) << bound.error();
    listener = std::move(*bound);
    server = std::thread([this, options] { ServeBlockPage(host, *listener, options); });
  }
  void SetUp() override { start(); }
  void TearDown() override {
    if (listener) listener->Close();
    if (server.joinable()) server.join();
  }

  int connectClient() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = kLoopback.ToSockaddr(listener->Port(), &ss);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    return fd;
  }

  void waitUntilAccepted() { ASSERT_TRUE(fakes::WaitUntilAccepted(listener->fd())); }

  Reply exchange(std::string_view request) {
    int fd = connectClient();
    sendAll(fd, request);
    ::shutdown(fd, SHUT_WR);  // so a request the server would wait on fails at once
    std::string raw = readToEnd(fd);
    ::close(fd);
    return splitReply(raw);
  }

  FakePageHost host;
  std::unique_ptr<SocketListener> listener;
  std::thread server;
};

TEST_F(BlockPageServer, ExactHeadForANonPageRequest) {
  Reply r = exchange("GET /pixel.gif HTTP/1.1\r\nHost: ads.shop.test\r\nAccept: image/*\r\n\r\n");
  EXPECT_EQ(r.head, "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n" +
                        kFixedTail);
  EXPECT_EQ(r.body, "");
}

TEST_F(BlockPageServer, BlockedPageForThisComputerAndHeadWithoutBody) {
  // The host as a browser may send it: capitals and a port.
  Reply get = exchange(pageLoad("Ads.Shop.Test:80"));
  const std::string length = "Content-Length: " + std::to_string(get.body.size()) + "\r\n";
  EXPECT_EQ(get.head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" + length + kFixedTail);
  EXPECT_THAT(get.body, HasSubstr("<title>ads.shop.test is blocked</title>"));
  EXPECT_THAT(get.body, HasSubstr("Unblock this site"));
  EXPECT_THAT(get.body, HasSubstr(FakePageHost::kToken));

  Reply head = exchange(pageLoad("ads.shop.test", "HEAD"));
  EXPECT_EQ(head.head, get.head);
  EXPECT_EQ(head.body, "");
}

TEST_F(BlockPageServer, PostsOverTheWire) {
  // Not blocked: 403 whatever the path; blocked but unknown path: 404.
  Reply r = exchange("POST /nowhere HTTP/1.1\r\nHost: open.site.test\r\n\r\n");
  EXPECT_THAT(r.head, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_EQ(r.body, "{\"ok\":false}");
  r = exchange("POST /nowhere HTTP/1.1\r\nHost: ads.shop.test\r\n\r\n");
  EXPECT_THAT(r.head, ::testing::StartsWith("HTTP/1.1 404 Not Found\r\n"));

  // The unblock form as the page's script sends it from a page on this test port: the page's
  // origin carries the port, and the same host on another port is another origin.
  const std::string form = std::string("token=") + FakePageHost::kToken;
  const std::string hostAndPort = "ads.shop.test:" + std::to_string(listener->Port());
  auto unblock = [&](const std::string& origin) {
    return exchange("POST /__brelvane/unblock HTTP/1.1\r\nHost: " + hostAndPort +
                    "\r\nOrigin: " + origin +
                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(form.size()) + "\r\n\r\n" + form);
  };
  EXPECT_THAT(unblock("http://ads.shop.test").head, ::testing::StartsWith("HTTP/1.1 403"));
  EXPECT_EQ(host.AllowCalls(), 0);
  r = unblock("http://" + hostAndPort);
  EXPECT_EQ(r.head, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n" +
                        kFixedTail);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  EXPECT_THAT(exchange(pageLoad("ads.shop.test")).body, HasSubstr("Opening the site"));

  r = exchange("PUT / HTTP/1.1\r\nHost: ads.shop.test\r\n\r\n");
  EXPECT_EQ(r.head,
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\n"
            "Content-Length: 12\r\n" +
                kFixedTail);
}

// A request padded through its body to exactly `size` bytes.
std::string requestOfSize(size_t size) {
  std::string head = "POST / HTTP/1.1\r\nHost: ads.shop.test\r\nContent-Length: 0000\r\n\r\n";
  const size_t body = size - head.size();
  std::string digits = std::to_string(body);
  digits.insert(0, 4 - digits.size(), '0');
  head.replace(head.find("0000"), 4, digits);
  return head + std::string(body, 'x');
}

TEST_F(BlockPageServer, SizeLimitIs8193Bytes) {
  ASSERT_EQ(requestOfSize(8193).size(), 8193u);
  EXPECT_THAT(exchange(requestOfSize(8193)).head, ::testing::StartsWith("HTTP/1.1 404"));
  EXPECT_FALSE(exchange(requestOfSize(8194)).any);
  EXPECT_FALSE(exchange(std::string(9000, 'a')).any);
  // A head that never ends is not served, even when the client stops first.
  EXPECT_FALSE(exchange("GET / HTTP/1.1\r\nHost: ads.shop.test\r\n").any);
}

TEST_F(BlockPageServer, MalformedRequestsGetNothing) {
  EXPECT_FALSE(exchange("GET / HTTP/1.1\r\nHost ads.shop.test\r\n\r\n").any);
  EXPECT_FALSE(exchange("GET\r\n\r\n").any);
  EXPECT_FALSE(exchange("GET / HTTP/1.1\r\nHost: \xff\r\n\r\n").any);
}

TEST_F(BlockPageServer, RequestArrivingInPiecesIsServed) {
  int fd = connectClient();
  const std::string request = pageLoad("ads.shop.test");
  for (char c : request) {
    sendAll(fd, std::string_view(&c, 1));
  }
  Reply r = splitReply(readToEnd(fd));
  ::close(fd);
  EXPECT_THAT(r.head, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

class ShortDeadlineServer : public BlockPageServer {
 protected:
  void SetUp() override { start(PageServerOptions{.slots = kPageSlots, .readMS = 300}); }
};

class TwoSlotServer : public BlockPageServer {
 protected:
  void SetUp() override { start(PageServerOptions{.slots = 2, .readMS = 3000}); }
};

// The owner of a loopback client's socket decides (the kernel's table, replaced here): the page's
// own user gets the unblock button, another user of the computer the page another device gets.
class OtherUsersServer : public BlockPageServer {
 protected:
  void SetUp() override {
    PageServerOptions options;
    options.peerOwner = [this](const SocketEnd& peer, const SocketEnd& self) -> Result<uint32_t> {
      peerLoopback = peer.Address.IsLoopback() && peer.Port != 0;
      selfPort = self.Port;
      return owner.load();
    };
    options.ownUid = kOwnUid;
    start(options);
  }
  static constexpr uint32_t kOwnUid = 1000;
  std::atomic<uint32_t> owner{kOwnUid};
  std::atomic<bool> peerLoopback{false};
  std::atomic<uint16_t> selfPort{0};
};

TEST_F(OtherUsersServer, AnotherUsersLoopbackClientAsksButNeverUnblocks) {
  Reply own = exchange(pageLoad("ads.shop.test"));
  EXPECT_THAT(own.body, HasSubstr(FakePageHost::kToken));
  EXPECT_TRUE(peerLoopback.load());
  EXPECT_EQ(selfPort.load(), listener->Port());

  owner = kOwnUid + 1;
  Reply other = exchange(pageLoad("ads.shop.test"));
  EXPECT_THAT(other.body, HasSubstr("Ask to unblock it"));
  EXPECT_THAT(other.body, Not(HasSubstr(FakePageHost::kToken)));
  const std::string form = std::string("token=") + FakePageHost::kToken;
  Reply refused = exchange(
      "POST /__brelvane/unblock HTTP/1.1\r\nHost: ads.shop.test\r\n"
      "Content-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form);
  EXPECT_THAT(refused.head, ::testing::StartsWith("HTTP/1.1 403"));
  EXPECT_EQ(host.AllowCalls(), 0);

  owner = 0;  // root counts as this computer
  EXPECT_THAT(exchange(pageLoad("ads.shop.test")).body, HasSubstr(FakePageHost::kToken));
}

TEST_F(ShortDeadlineServer, IncompleteBodyIsClosedAtTheDeadline) {
  int fd = connectClient();
  sendAll(fd,
          "POST /__brelvane/request HTTP/1.1\r\nHost: ads.shop.test\r\n"
          "Content-Length: 10\r\n\r\n12345");
  auto started = std::chrono::steady_clock::now();
  std::string raw = readToEnd(fd);
  auto waited = std::chrono::steady_clock::now() - started;
  ::close(fd);
  EXPECT_EQ(raw, "");
  EXPECT_LT(waited, 2500ms);  // closed by the server, not by the reader giving up
  EXPECT_TRUE(host.Alerts().empty());
}

TEST_F(TwoSlotServer, TheOldestWaitingClientGivesWay) {
  // The loop takes connections in order, so both hold their slots before the third is taken.
  int idle1 = connectClient();
  int idle2 = connectClient();
  waitUntilAccepted();
  int third = connectClient();
  char byte;
  pollfd p{idle1, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1500), 1) << "the oldest client should be closed before the deadline";
  EXPECT_EQ(::recv(idle1, &byte, 1, 0), 0);
  // The newcomer has the slot: its request is answered.
  sendAll(third, pageLoad("ads.shop.test"));
  EXPECT_THAT(splitReply(readToEnd(third)).head, ::testing::StartsWith("HTTP/1.1 200"));
  // The second is still there, waiting for its request.
  pollfd second{idle2, POLLIN, 0};
  EXPECT_EQ(::poll(&second, 1, 0), 0);
  for (int fd : {idle1, idle2, third}) ::close(fd);
}

// One local client holds a few hundred connections that never finish a request; another's
// requests are answered all the same.
TEST_F(BlockPageServer, SlowClientsDoNotLockOthersOut) {
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(connectClient());
    sendAll(slow.back(), "GET / HTTP/1.1\r\nHost: ads.shop.test\r\n");
  }
  waitUntilAccepted();
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(exchange(pageLoad("ads.shop.test")).head, ::testing::StartsWith("HTTP/1.1 200"))
        << "request " << i;
  }
  for (int fd : slow) ::close(fd);
}

// Another device on the network, pretended over a socket pair.
std::string serveAs(FakePageHost& host, const IPAddr& client, std::string_view request) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  sendAll(fds[1], request);
  ServePageConnection(host, fds[0], client, PageServerOptions{.readMS = 1000});
  ::close(fds[0]);
  std::string raw = readToEnd(fds[1]);
  ::close(fds[1]);
  return raw;
}

TEST(BlockPageFromAnotherDevice, AsksButNeverUnblocks) {
  FakePageHost host;
  const IPAddr phone = IPAddr::V4(192, 168, 1, 30);
  std::string raw = serveAs(host, phone, pageLoad("ads.shop.test"));
  EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(raw, HasSubstr("Ask to unblock it"));
  EXPECT_THAT(raw, Not(HasSubstr(FakePageHost::kToken)));

  const std::string form = std::string("token=") + FakePageHost::kToken;
  raw = serveAs(host, phone,
                "POST /__brelvane/unblock HTTP/1.1\r\nHost: ads.shop.test\r\nContent-Length: " +
                    std::to_string(form.size()) + "\r\n\r\n" + form);
  EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_EQ(host.AllowCalls(), 0);

  raw = serveAs(host, phone, "POST /__brelvane/request HTTP/1.1\r\nHost: ads.shop.test\r\n\r\n");
  EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\n{\"ok\":true}"));
  ASSERT_EQ(host.Alerts().size(), 1u);
  EXPECT_EQ(host.Alerts()[0].dedupe, "request:ads.shop.test:192.168.1.30");
}

}  // namespace
}  // namespace brelvane
