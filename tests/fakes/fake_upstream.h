// A DNS resolver on loopback for tests: answers UDP and TCP queries with whatever its responder
// returns (nothing means silence), and counts what it received. It can hold its UDP answers until
// the test releases them, so a test keeps handlers waiting exactly as long as it needs to.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/base/netaddr.h"
#include "core/upstream/upstream.h"

namespace brelvane::testing {

class FakeUpstream {
 public:
  using Responder =
      std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t> query, bool tcp)>;

  // Binds UDP and TCP on address at `port`, or at one free port when it is 0.
  FakeUpstream(IPAddr address, Responder responder, uint16_t port = 0);
  bool ok() const { return port_ != 0; }
  ~FakeUpstream();

  Resolver resolver() const { return {address_, port_}; }
  int udpQueries() const { return udpQueries_.load(); }
  int tcpQueries() const { return tcpQueries_.load(); }

  // From now on UDP queries are received and counted but not answered...
  void Hold();
  // ...until this answers the held ones, in the order they came, and every later one at once.
  void Release();

  // A responder answering every query with one A record of `answer` (TTL ttl).
  static Responder AnswerA(IPAddr answer, uint32_t ttl = 300);
  // A responder that never answers.
  static Responder Silent();

 private:
  struct HeldQuery {
    std::vector<uint8_t> query;
    sockaddr_storage from;
    socklen_t fromLen;
  };

  void udpLoop();
  void tcpLoop();
  void answerUDP(std::span<const uint8_t> query, const sockaddr_storage& from, socklen_t fromLen);

  IPAddr address_;
  uint16_t port_ = 0;
  Responder responder_;
  int udpFd_ = -1;
  int tcpFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> udpQueries_{0};
  std::atomic<int> tcpQueries_{0};
  std::thread udpThread_, tcpThread_;

  std::mutex heldMu_;
  bool holding_ = false;         // heldMu_
  std::vector<HeldQuery> held_;  // heldMu_
};

}  // namespace brelvane::testing
