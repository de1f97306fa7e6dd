// A DNS-over-HTTPS server on 127.0.0.1 for tests and benchmarks: TLS with a test CA's certificate,
// HTTP/2 only (ALPN "h2"), any number of streams per connection. Each request is answered by a
// handler, which sees the resolver address the client asked for (":authority"), so one server
// can play several resolvers behind a connect-to override. It counts connections and requests.
//
// The default handler echoes the query with the QR bit set: a reply that matches its query.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/test_ca.h"

namespace brelvane::fakes {

struct DohConnection;

struct DohRequest {
  std::string authority;  // "1.1.1.1", "[2620:fe::fe]"
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // regular headers, names in lower case
  std::vector<uint8_t> body;
};

struct DohReply {
  int status = 200;
  std::vector<uint8_t> body;
  int delayMS = 0;     // the reply waits this long (other streams go on meanwhile)
  bool drop = false;   // close the whole connection instead of answering
};

// The query with QR set: the smallest reply that answers it.
DohReply EchoReply(const DohRequest& request);

class FakeDohServer {
 public:
  using Handler = std::function<DohReply(const DohRequest&)>;

  // Serves with ca's server certificate; the handler defaults to EchoReply.
  explicit FakeDohServer(const TestCA& ca, Handler handler = EchoReply);
  ~FakeDohServer();
  FakeDohServer(const FakeDohServer&) = delete;
  FakeDohServer& operator=(const FakeDohServer&) = delete;

  void SetHandler(Handler handler);
  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the connect-to target for clients.
  std::string Address() const;
  int Connections() const { return connections_.load(); }
  int Requests() const { return requests_.load(); }


 private:
  friend struct DohConnection;
  void acceptLoop(std::stop_token stop);
  void serve(int fd);
  DohReply answer(const DohRequest& request);

  std::shared_ptr<void> ctx_;  // SSL_CTX
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  Handler handler_;                  // guarded by mu_
  std::set<int> open_;               // guarded by mu_
  std::vector<std::jthread> workers_;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace brelvane::fakes
