// The DNS transports: UDP and TCP listeners, their receive loops and the TCP conversation.
// Every message goes to a handler that returns the reply to send, or none. Slots are shed, never
// queued: a datagram with no free UDP slot is dropped, a connection with no free TCP slot closed.
// Only clients on the local network are served; others are dropped before they take a slot.
// All deadlines are absolute (poll with the time left), so a client sending a byte at a time
// cannot stretch them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/base/host_os.h"
#include "core/base/netaddr.h"
#include "core/base/result.h"
#include "core/net/slot_pool.h"
#include "core/net/socket_listener.h"
#include "core/net/waiting_connections.h"

namespace brelvane {

// Writes the reply for `message` from `client` into `reply` and returns true, or returns false
// when nothing is to be sent.
using DnsHandler = std::function<bool(std::span<const uint8_t> message, const IPAddr& client,
                                      bool tcp, std::vector<uint8_t>& reply)>;

// What a receive loop's own look at a datagram decided: a reply to send at once, nothing to send,
// or the rest of the work, later, on a worker.
enum class QuickAnswer { Reply, NoReply, Later };
// The rest of a datagram's answer, on a worker: given the datagram, writes the reply and returns
// true, or returns false when nothing is to be sent.
using LaterAnswer =
    std::move_only_function<bool(std::span<const uint8_t> message, std::vector<uint8_t>& reply)>;
// Answers on the receive loop's thread the queries that need no waiting (nothing from the network
// or the disk); anything else is Later, with `later` set to what the worker does, or left empty
// for the full handler. Runs with a UDP slot held, like the worker.
using QuickHandler =
    std::function<QuickAnswer(std::span<const uint8_t> message, const IPAddr& client,
                              std::vector<uint8_t>& reply, LaterAnswer& later)>;

inline constexpr size_t kUdpSlots = 1024;
inline constexpr size_t kTcpSlots = 128;
inline constexpr size_t kUdpReadSize = 4096;
inline constexpr int kTcpIdleMS = 10'000;
inline constexpr int kTcpWriteMS = 10'000;

// The text the user sees when the DNS port cannot be bound. On Linux a busy port is often another
// user's program, which this user cannot close: the text also says how to choose another port.
std::string explainBindError(uint16_t port, const Error& bindError, HostOS os = kHostOS);

// Reads datagrams until the listener is closed, several at a time when several are waiting. Each
// one with a free slot is offered to quick (when given) on this thread, whose replies leave
// together, and answered on a worker of the pool when quick leaves it for later. The loops of a
// socket group (one each) share one pool. Returns once the handlers it started have finished.
void udpLoop(SocketListener& socket, SlotPool& slots, const DnsHandler& handle,
             const QuickHandler& quick = {});
// Accepts connections until the listener is closed; each one is served on a worker by serveTCP,
// which closes it before the slot is given back. When no slot is free, the oldest connection of
// `waiting` (those of every listener sharing the slots) that waits for a message gives way
// (core/net/waiting_connections.h); without a list, this listener keeps one of its own. Returns
// once those workers have finished.
void tcpLoop(SocketListener& listener, SlotPool& slots, const DnsHandler& handle,
             int idleMS = kTcpIdleMS, int writeMS = kTcpWriteMS,
             WaitingConnections* waiting = nullptr);
// Answers framed queries one after another until the client stops, errs, sends a frame that gets
// no reply, or takes longer than idleMS to deliver a complete message. Does not close fd. The
// mark, when given, says when the connection only waits for its client.
void serveTCP(int fd, const IPAddr& client, const DnsHandler& handle, int idleMS = kTcpIdleMS,
              int writeMS = kTcpWriteMS, WaitingConnections::Mark* mark = nullptr);

// The most a UDP reply to `query` may carry: 512 bytes without EDNS, else the advertised size
// (at least 512), never more than 65,507.
size_t udpReplyLimit(std::span<const uint8_t> query);
// Cuts `reply` down to its header and question with TC set, so the client retries over TCP.
void truncateReply(std::vector<uint8_t>& reply);
// The UDP reply as sent: a reply longer than udpReplyLimit(query) allows is cut by truncateReply.
void fitUdpReply(std::span<const uint8_t> query, std::vector<uint8_t>& reply);

}  // namespace brelvane
