#include "core/services/dns/dns_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "core/base/clock.h"
#include "core/base/guarded.h"
#include "core/dns/wire.h"
#include "core/net/accept_loop.h"
#include "core/net/socket_io.h"

namespace brelvane {
namespace {

constexpr size_t kMaxUdpPayload = 65'507;
constexpr size_t kPlainUdpLimit = 512;

// The local address a datagram was sent to, from its IP_PKTINFO / IPV6_PKTINFO message.
struct Destination {
  bool known = false;
  in_pktinfo v4{};
  in6_pktinfo v6{};
};

Destination readDestination(msghdr& msg) {
  Destination d;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      std::memcpy(&d.v4, CMSG_DATA(c), sizeof d.v4);
      d.known = true;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      std::memcpy(&d.v6, CMSG_DATA(c), sizeof d.v6);
      d.known = true;
    }
  }
  return d;
}

// Room for the control message that names the reply's source address.
constexpr size_t kReplyControlBytes = CMSG_SPACE(sizeof(in6_pktinfo));

// Fills msg (with iov and control, which must outlive it) to send reply to `to` from `from`.
void prepareReply(msghdr& msg, iovec& iov, char* control, const std::vector<uint8_t>& reply,
                  const sockaddr_storage& to, socklen_t toLen, const Destination& from) {
  iov = iovec{const_cast<uint8_t*>(reply.data()), reply.size()};
  msg = msghdr{};
  msg.msg_name = const_cast<sockaddr_storage*>(&to);
  msg.msg_namelen = toLen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!from.known) return;
  std::memset(control, 0, kReplyControlBytes);
  msg.msg_control = control;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
  if (to.ss_family == AF_INET) {
    in_pktinfo info{};
    info.ipi_spec_dst = from.v4.ipi_addr;
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
  } else {
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof from.v6);
    std::memcpy(CMSG_DATA(c), &from.v6, sizeof from.v6);
    msg.msg_controllen = CMSG_SPACE(sizeof from.v6);
  }
}

void sendReply(int fd, const std::vector<uint8_t>& reply, const sockaddr_storage& to,
               socklen_t toLen, const Destination& from) {
  msghdr msg;
  iovec iov;
  alignas(cmsghdr) char control[kReplyControlBytes];
  prepareReply(msg, iov, control, reply, to, toLen, from);
  ::sendmsg(fd, &msg, MSG_NOSIGNAL);  // a lost reply is the client's to retry
}

uint16_t readU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

std::string explainBindError(uint16_t port, const Error& bindError, HostOS os) {
  const std::string p = std::to_string(port);
  if (bindError.kind == ErrorKind::Busy && os == HostOS::Linux) {
    return "Another program is already using port " + p +
           ". Close it if it is yours (another DNS server such as dnsmasq, or another user’s "
           "Brelvane, is the usual cause), or choose another port with BRELVANE_PORT (for "
           "example BRELVANE_PORT=" +
           std::to_string(port == 65535 ? 65534 : port + 1) + "), then restart Brelvane.";
  }
  if (bindError.kind == ErrorKind::Busy) {
    return "Another program is already using port " + p +
           ". Close it (Internet Sharing and other DNS tools are the usual cause), then restart "
           "Brelvane.";
  }
  if (bindError.kind == ErrorKind::Denied) {
    return "This system would not let Brelvane use port " + p + ": " + bindError.message;
  }
  return "Could not start the DNS server on port " + p + ": " + bindError.message;
}

size_t udpReplyLimit(std::span<const uint8_t> query) {
  Question q;
  if (!ParseQuery(query, q) || query.size() < kHeaderSize) return kPlainUdpLimit;
  size_t records = size_t{readU16(&query[6])} + readU16(&query[8]) + readU16(&query[10]);
  size_t offset = q.End;
  for (size_t i = 0; i < records; ++i) {
    auto next = wire_internal::skipName(query, offset);
    if (!next || *next + 10 > query.size()) break;
    const uint8_t* rr = query.data() + *next;
    uint16_t type = readU16(rr);
    uint16_t rdlen = readU16(rr + 8);
    if (type == kTypeOPT) {
      size_t advertised = readU16(rr + 2);
      return std::min(std::max(advertised, kPlainUdpLimit), kMaxUdpPayload);
    }
    offset = *next + 10 + rdlen;
  }
  return kPlainUdpLimit;
}

void truncateReply(std::vector<uint8_t>& reply) {
  if (reply.size() < kHeaderSize) return;
  size_t keep = kHeaderSize;
  uint16_t qdcount = readU16(&reply[4]);
  if (qdcount >= 1) {
    auto end = wire_internal::skipName(reply, kHeaderSize);
    if (end && *end + 4 <= reply.size()) {
      keep = *end + 4;
      qdcount = 1;
    } else {
      qdcount = 0;
    }
  }
  reply.resize(keep);
  reply[2] |= 0x02;  // TC
  reply[4] = static_cast<uint8_t>(qdcount >> 8);
  reply[5] = static_cast<uint8_t>(qdcount);
  std::memset(&reply[6], 0, 6);
}

void fitUdpReply(std::span<const uint8_t> query, std::vector<uint8_t>& reply) {
  if (reply.size() > kPlainUdpLimit && reply.size() > udpReplyLimit(query)) truncateReply(reply);
}

namespace {

// A datagram as the loop received it: who sent it and to which of our addresses.
struct UdpPeer {
  sockaddr_storage from;
  socklen_t fromLen;
  Destination to;
};

void answerDatagram(int fd, std::span<const uint8_t> datagram, std::vector<uint8_t>& reply,
                    const UdpPeer& peer) {
  fitUdpReply(datagram, reply);
  sendReply(fd, reply, peer.from, peer.fromLen, peer.to);
}

// How many datagrams one read may take. Under load a read finds several waiting; their quick
// replies then leave in one write too, and the client is woken once for several of them.
constexpr size_t kUdpBatch = 8;

// The receive buffers of one loop (each of kUdpReadSize bytes, reused for every read) and the
// quick replies of the current batch.
struct UdpBatch {
  uint8_t buffers[kUdpBatch][kUdpReadSize];
  UdpPeer peers[kUdpBatch];
  iovec iov[kUdpBatch];
  alignas(cmsghdr) char control[kUdpBatch][256];
  mmsghdr in[kUdpBatch];

  std::vector<uint8_t> replies[kUdpBatch];
  iovec replyIov[kUdpBatch];
  alignas(cmsghdr) char replyControl[kUdpBatch][kReplyControlBytes];
  mmsghdr out[kUdpBatch];
  size_t outCount = 0;

  void prepareRead() {
    for (size_t i = 0; i < kUdpBatch; ++i) {
      iov[i] = iovec{buffers[i], kUdpReadSize};
      msghdr& m = in[i].msg_hdr;
      m = msghdr{};
      m.msg_name = &peers[i].from;
      m.msg_namelen = sizeof peers[i].from;
      m.msg_iov = &iov[i];
      m.msg_iovlen = 1;
      m.msg_control = control[i];
      m.msg_controllen = sizeof control[i];
    }
  }

  // Queues the reply to datagram i, which is in replies[i].
  void queueReply(size_t i) {
    const UdpPeer& peer = peers[i];
    prepareReply(out[outCount].msg_hdr, replyIov[outCount], replyControl[outCount], replies[i],
                 peer.from, peer.fromLen, peer.to);
    ++outCount;
  }

  // Sends every queued reply; a reply that cannot be sent is the client's to retry.
  void sendQueued(int fd) {
    size_t sent = 0;
    while (sent < outCount) {
      int n = ::sendmmsg(fd, out + sent, static_cast<unsigned>(outCount - sent), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      sent += n > 0 ? static_cast<size_t>(n) : 1;  // skip the one that failed
    }
    outCount = 0;
  }
};

// The handlers a loop has started that have not yet finished: the loop waits for them before it
// returns, since they use its socket and handler.
class Outstanding {
 public:
  ~Outstanding() {
    Locked count(count_);
    done_.wait(count.guard(), [&count] { return *count == 0; });
  }
  void Start() { ++*Locked(count_); }
  void Finish() {
    Locked count(count_);
    if (--*count == 0) done_.notify_all();
  }

 private:
  Guarded<size_t> count_;
  std::condition_variable done_;  // waits on count_'s lock
};

}  // namespace

void udpLoop(SocketListener& socket, SlotPool& slots, const DnsHandler& handle,
             const QuickHandler& quick) {
  // Declared first so that it goes last: its destructor waits for the handlers still answering.
  Outstanding handlers;
  auto batch = std::make_unique<UdpBatch>();
  const int fd = socket.fd();
  while (true) {
    batch->prepareRead();
    // Waits for one datagram, then takes whatever else is already waiting, up to a batch.
    int n = ::recvmmsg(fd, batch->in, kUdpBatch, MSG_WAITFORONE, nullptr);
    if (socket.closed()) return;
    if (n < 0) {
      PauseAfterSocketError(errno);
      continue;
    }
    size_t quickSlots = 0;  // held by the quick replies until they are sent
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      UdpPeer& peer = batch->peers[i];
      msghdr& msg = batch->in[i].msg_hdr;
      auto client = IPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&peer.from), msg.msg_namelen);
      // Outside clients are dropped here, before they can take a slot.
      if (!client || !IsLanClient(*client)) continue;
      peer.fromLen = msg.msg_namelen;
      peer.to = readDestination(msg);
      if (!slots.TryTake()) continue;
      std::span<const uint8_t> datagram(batch->buffers[i], batch->in[i].msg_len);
      LaterAnswer later;
      if (quick) {
        std::vector<uint8_t>& reply = batch->replies[i];
        reply.clear();
        QuickAnswer answer = quick(datagram, *client, reply, later);
        if (answer != QuickAnswer::Later) {
          ++quickSlots;
          if (answer == QuickAnswer::Reply) {
            fitUdpReply(datagram, reply);
            batch->queueReply(i);
          }
          continue;
        }
      }
      std::vector<uint8_t> copy(datagram.begin(), datagram.end());
      handlers.Start();
      const bool started = slots.Run([&handlers, &handle, fd, copy = std::move(copy),
                                      client = *client, peer, later = std::move(later)]() mutable {
        std::vector<uint8_t> answer;
        const bool replied = later ? later(copy, answer) : handle(copy, client, false, answer);
        if (replied) answerDatagram(fd, copy, answer, peer);
        handlers.Finish();
      });
      if (!started) handlers.Finish();
    }
    batch->sendQueued(fd);
    slots.Give(quickSlots);
  }
}

void tcpLoop(SocketListener& listener, SlotPool& slots, const DnsHandler& handle, int idleMS,
             int writeMS, WaitingConnections* waiting) {
  WaitingConnections own;
  WaitingConnections& list = waiting != nullptr ? *waiting : own;
  Outstanding handlers;
  AcceptLoop(listener, [&](int fd, const IPAddr& client) {
    handlers.Start();
    bool taken = RunOrGiveWay(
        slots, list, fd,
        [&handle, fd, client, idleMS, writeMS](WaitingConnections::Mark& mark) {
          serveTCP(fd, client, handle, idleMS, writeMS, &mark);
        },
        [&handlers] { handlers.Finish(); });
    if (!taken) {
      handlers.Finish();
      ::close(fd);
    }
  });
}

void serveTCP(int fd, const IPAddr& client, const DnsHandler& handle, int idleMS, int writeMS,
              WaitingConnections::Mark* mark) {
  std::vector<uint8_t> message;
  std::vector<uint8_t> reply;
  std::vector<uint8_t> frame;
  while (true) {
    if (mark != nullptr) mark->Waiting(true);
    const int64_t deadline = steadyMS() + idleMS;
    uint8_t prefix[2];
    if (!readFull(fd, prefix, 2, deadline)) return;
    size_t length = readU16(prefix);
    message.resize(length);
    if (length > 0 && !readFull(fd, message.data(), length, deadline)) return;
    if (mark != nullptr) mark->Waiting(false);
    reply.clear();
    if (!handle(message, client, true, reply)) return;
    if (reply.empty() || reply.size() > 65'535) return;
    frame.resize(2 + reply.size());
    frame[0] = static_cast<uint8_t>(reply.size() >> 8);
    frame[1] = static_cast<uint8_t>(reply.size());
    std::memcpy(frame.data() + 2, reply.data(), reply.size());
    if (!writeFull(fd, frame.data(), frame.size(), steadyMS() + writeMS)) return;
  }
}

}  // namespace brelvane
