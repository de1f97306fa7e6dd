// The block page: a minimal HTTP/1.1 server that a browser reaches when it opens a blocked name
// (the DNS service answers such names with this computer's address).
//
// One request per connection, from clients on the local network only, at most 64 served at once
// per listener (a client that finds every slot taken is closed at once). A request must arrive
// whole within 5 s and 8193 bytes; anything late, oversized or malformed is closed without a
// word. Every response is one fixed head (no-store, "Connection: close", a strict content
// security policy) and a body, written at once, and the connection is closed.
//
// Routing, by method:
//   POST   only for a blocked host and a same-origin request (no Origin, or the origin of the
//          page as served: host and, unless it is 80, the page's port; else 403):
//          "/__brelvane/request" raises the owner's "request" alert once per client and host;
//          "/__brelvane/unblock" allows the host, for loopback clients that send this run's token
//          and only when no security list blocks it (else 403); any other path 404.
//   GET, HEAD  a request that does not accept HTML gets 204; a blocked host gets the page that
//          says why; any other host gets the page that reloads until the site opens.
//   other  405.
// The token appears only in pages served to this computer, so another device can ask but never
// unblock. "This computer" is a loopback client whose socket belongs to the user who runs the
// page, or to root (the kernel's socket table names the owner); another user's loopback client is
// treated as another device.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/netaddr.h"
#include "core/base/result.h"
#include "core/dns/filter.h"
#include "core/net/socket_listener.h"
#include "core/net/waiting_connections.h"
#include "core/system/socket_owner.h"
#include "core/tables/companies.h"

namespace brelvane {

inline constexpr size_t kPageSlots = 64;
inline constexpr uint16_t kHttpPort = 80;
inline constexpr int kPageReadMS = 5000;
inline constexpr size_t kPageMaxBytes = 8193;
inline constexpr size_t kPagePieceBytes = 1024;

inline constexpr std::string_view kPageRequestPath = "/__brelvane/request";
inline constexpr std::string_view kPageUnblockPath = "/__brelvane/unblock";

// What the block page needs from the engine. Called from many connection threads at once; an
// implementation guards its own state.
class BlockPageHost {
 public:
  virtual ~BlockPageHost() = default;

  // The filter's verdict for a lower-case name.
  virtual Verdict Check(std::string_view host) = 0;
  // Whether a list of the "security" category is what blocks the name.
  virtual bool IsSecurityBlock(std::string_view host) = 0;
  // This run's block-page token (32 lower-case hex digits).
  virtual std::string PageToken() = 0;
  // The company behind a name. The texts must stay valid while the page is built.
  virtual std::optional<Company> CompanyOf(std::string_view host) = 0;
  // The words for a device in the request alert's title. thisComputer: the client passed the
  // page's owner check (PageClientIsThisComputer); a client that did not, another user's program
  // included, is never called this computer.
  virtual std::string DeviceLabel(const IPAddr& client, bool thisComputer) = 0;
  // Stores and notifies an alert that the client (an address's text) raised, at most once per
  // dedupe key and within the client's and all clients' alerts of the hour.
  virtual void Alert(std::string_view kind, std::string_view title, std::string_view detail,
                     std::optional<std::string_view> domain, std::string_view dedupe,
                     std::string_view client) = 0;
  // Stores an allow rule for the name and applies it to the filter at once.
  virtual Result<void> AllowSite(std::string_view host) = 0;
};

struct PageRequest {
  std::string Method;  // as sent, compared case-sensitively
  std::string Path;    // as sent, query string included
  std::string Host;    // trimmed, cut at the first ":", lower case; empty when absent
  std::string Accept;  // trimmed; empty when absent
  std::optional<std::string> Origin;  // trimmed; absent when the request has none
  std::string Body;                   // everything after the blank line that ends the head
};

struct PageResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  bool operator==(const PageResponse&) const = default;
};

// The owner (user id) of the peer's socket of a connection: its own end, then ours.
using PeerOwnerLookup =
    std::function<Result<uint32_t>(const SocketEnd& peer, const SocketEnd& self)>;

struct PageServerOptions {
  size_t slots = kPageSlots;
  int readMS = kPageReadMS;
  PeerOwnerLookup peerOwner = TcpSocketOwner;
  uint32_t ownUid = ::geteuid();  // the user who runs the page
};

// Whether a client counts as this computer: a loopback address whose socket is the page's own
// user's or root's. A loopback peer whose owner is not found counts as another device; where the
// system keeps no socket table (Unsupported) a loopback address is enough.
bool PageClientIsThisComputer(const IPAddr& client, const Result<uint32_t>& peerOwner,
                              uint32_t ownUid);

// Accepts connections until the listener is closed, serving each one from the local network on a
// slot of this listener's own pool; when none is free, the oldest connection that has not sent a
// whole request gives way (core/net/waiting_connections.h). Returns once every connection it
// started is done.
void ServeBlockPage(BlockPageHost& host, SocketListener& listener,
                    const PageServerOptions& options = {});

// Reads, answers and leaves open one connection from `client` (the accept loop closes it). The
// mark, when given, says when the connection no longer only waits for its request.
void ServePageConnection(BlockPageHost& host, int fd, const IPAddr& client,
                         const PageServerOptions& options = {},
                         WaitingConnections::Mark* mark = nullptr);

// The raw request from a connection: everything read once the head and its declared body are in,
// or a failure when the client stops, the deadline passes or more than 8192 bytes would be needed.
Result<std::string> readPageRequest(int fd, int readMS = kPageReadMS);
// Whether `bytes` hold a whole head and the body its Content-Length declares.
bool pageRequestComplete(std::string_view bytes);
// The declared body length of a head (lower or mixed case): the last Content-Length line's
// decimal value; 0 when there is none, when it is negative or not a number; numbers too large for
// 64 bits give the largest value.
int64_t declaredBodyLength(std::string_view head);

// Parses a raw request. Fails on invalid UTF-8, a missing blank line after the head, a request
// line of fewer than two words, or header fields that ParseHttpFields refuses (a line without a
// name and ":", a repeated Host or Origin).
Result<PageRequest> ParsePageRequest(std::string_view bytes);

// Routes a request from `client` (IPv4-mapped addresses count as IPv4) that reached the page on
// pagePort. thisComputer: whether the client may unblock (PageClientIsThisComputer); without it
// a loopback address is enough.
PageResponse RespondPage(BlockPageHost& host, const PageRequest& request, const IPAddr& client,
                         uint16_t pagePort = kHttpPort,
                         std::optional<bool> thisComputer = std::nullopt);

// The whole response as written: head, and the body unless headOnly.
std::string FormatPageResponse(const PageResponse& response, bool headOnly);
// "200 OK" and the others; any unknown code is "500 Internal Server Error".
std::string_view statusText(int status);

// The page for a blocked host: the unblock button and token only for this computer, else the
// button that asks.
std::string blockedPage(BlockPageHost& host, std::string_view hostName, bool thisComputer);
// The page for a host that is no longer blocked.
std::string openingPage();
// A whole document: the title (HTML, already escaped), the paragraphs' HTML, the action area and
// the script.
std::string page(std::string_view title, std::string_view paragraphs, std::string_view action,
                 std::string_view script);
// A paragraph holding the escaped text.
std::string p(std::string_view text);
PageResponse jsonResp(int status, bool ok);

}  // namespace brelvane
