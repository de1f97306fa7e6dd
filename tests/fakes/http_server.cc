#include "tests/fakes/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

namespace brelvane::fakes {

namespace {

// A head still incomplete past this many bytes is abandoned; the check runs before each read, so
// up to one more buffer may be appended.
constexpr size_t kMaxHead = 65536;

const char* reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Codes not listed still get a reason phrase, the generic "Status".
    default: return "Status";
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to the blank line after the request head; false when the peer went away first.
bool readHead(int fd, std::string& head) {
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    head.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// "GET /a?b HTTP/1.1" gives method "GET" and target "/a?b"; with no second space the target is the
// rest of the line. Headers end at the blank line, and a repeated name keeps its last value.
HttpRequest parseHead(const std::string& head) {
  HttpRequest req;
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  if (sp1 != std::string::npos) {
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  }
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      size_t v = line.find_first_not_of(' ', colon + 1);
      req.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = end + 2;
  }
  return req;
}

// Sleeps ms, or less when stop is requested; false when stopped.
bool pause(std::stop_token stop, int ms) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so the wait returns false on timeout and on stop alike; the
  // second test tells them apart, giving true only when the full ms passed.
  return !cv.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; }) &&
         !stop.stop_requested();
}

}  // namespace

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // Port 0 lets the kernel pick a free port, read back with getsockname; a server that cannot
  // listen aborts the test run.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    std::perror("fake http server");
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

HttpServer::~HttpServer() {
  acceptor_.request_stop();
  ::shutdown(listenFd_, SHUT_RDWR);
  // The acceptor is joined before workers_ is taken, so no worker is added afterwards.
  acceptor_.join();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    // Shutting the connections down wakes workers blocked in recv or send.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(workers_);
  }
  for (auto& w : workers) w.request_stop();
  // Workers are joined outside mu_ because serve takes mu_ at its end; joining under the lock
  // would deadlock.
  workers.clear();  // joins
  ::close(listenFd_);
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpServer::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop.stop_requested()) return;
      continue;
    }
    // The lock is held while the fd is registered and the worker starts, so the worker's own erase
    // of the fd waits until it is in open_.
    std::lock_guard lock(mu_);
    open_.insert(fd);
    workers_.emplace_back([this, fd](std::stop_token s) { serve(s, fd); });
  }
}

void HttpServer::serve(std::stop_token stop, int fd) {
  std::string head;
  if (readHead(fd, head)) {
    ++requests_;
    HttpReply reply = handler_(parseHead(head));
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonFor(reply.status) +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    bool ok = sendAll(fd, out);
    std::string_view body = reply.body;
    // With pieceBytes 4, a 10-byte body goes out as 4, 4 and 2 bytes with two pauses; a pause cut
    // short by stop sets ok false and ends the send.
    if (reply.pieceBytes == 0) {
      ok = ok && sendAll(fd, body);
    } else {
      while (ok && !body.empty()) {
        size_t n = std::min(reply.pieceBytes, body.size());
        ok = sendAll(fd, body.substr(0, n));
        body.remove_prefix(n);
        if (!body.empty()) ok = ok && pause(stop, reply.pieceDelayMS);
      }
    }
    // Half-closing marks the end of the reply for the client.
    if (ok) ::shutdown(fd, SHUT_WR);
  }
  // The fd leaves open_ under the lock before it is closed, so the destructor never shuts down a
  // closed descriptor number.
  std::lock_guard lock(mu_);
  open_.erase(fd);
  ::close(fd);
}

}  // namespace brelvane::fakes
