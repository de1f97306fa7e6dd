// Plain DNS forwarding of one query: the resolvers are tried one after another over the client's
// own transport, and the first reply that answers this very query wins. The query goes out byte
// for byte as the client sent it and the reply comes back unchanged; a resolver that fails in any
// way simply counts as not answering.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/netaddr.h"
#include "core/dns/wire.h"

namespace brelvane {

// One resolver: an address and its port (53 for every resolver the engine gives).
struct Resolver {
  IPAddr ip;
  uint16_t port = 53;
  friend bool operator==(const Resolver&, const Resolver&) = default;
};

inline constexpr int kUdpExchangeMS = 1800;
inline constexpr int kTcpConnectMS = 4000;
inline constexpr int kTcpExchangeMS = 4000;

// The first matching reply of the resolvers in order, over TCP when tcp is true, else UDP (each
// resolver waited for udpWaitMS).
std::optional<std::vector<uint8_t>> forward(std::span<const uint8_t> message,
                                            const Question& question,
                                            std::span<const Resolver> resolvers, bool tcp,
                                            int udpWaitMS = kUdpExchangeMS);

// One UDP exchange on a fresh connected socket: replies that do not match are dropped and the
// read goes on until waitMS (1800 ms) after the send.
std::optional<std::vector<uint8_t>> forwardUDP(std::span<const uint8_t> message,
                                               const Resolver& resolver, const Question& question,
                                               int waitMS = kUdpExchangeMS);

// One TCP exchange: 4000 ms to connect, then 4000 ms for the write and the one framed reply.
std::optional<std::vector<uint8_t>> forwardTCP(std::span<const uint8_t> message,
                                               const Resolver& resolver);

}  // namespace brelvane
