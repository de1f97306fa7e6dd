// A DNS resolver on loopback for tests: answers UDP and TCP queries with whatever its responder
// returns (nothing means silence), and counts what it received.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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

  // A responder answering every query with one A record of `answer` (TTL ttl).
  static Responder AnswerA(IPAddr answer, uint32_t ttl = 300);
  // A responder that never answers.
  static Responder Silent();

 private:
  void udpLoop();
  void tcpLoop();

  IPAddr address_;
  uint16_t port_ = 0;
  Responder responder_;
  int udpFd_ = -1;
  int tcpFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> udpQueries_{0};
  std::atomic<int> tcpQueries_{0};
  std::thread udpThread_, tcpThread_;
};

}  // namespace brelvane::testing
