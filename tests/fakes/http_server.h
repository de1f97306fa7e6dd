// A small HTTP/1.1 server on 127.0.0.1 for tests: one request per connection, answered by a
// handler and then closed. It can send a body slowly, in pieces, to test time limits and
// cancellation. Stopping (the destructor) closes every connection and joins every thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brelvane::fakes {

struct HttpRequest {
  std::string method;
  std::string target;                          // "/path?query"
  std::map<std::string, std::string> headers;  // names in lower case
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  // When set, the body goes out in pieces of this many bytes with pieceDelayMS between them.
  size_t pieceBytes = 0;
  int pieceDelayMS = 0;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path) const;
  int requests() const { return requests_.load(); }

 private:
  void acceptLoop(std::stop_token stop);
  void serve(std::stop_token stop, int fd);

  Handler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::set<int> open_;                   // connections being served, closed on stop
  std::vector<std::jthread> workers_;    // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace brelvane::fakes
