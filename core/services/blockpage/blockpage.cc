/*
 * Serves the block page over HTTP. ServeBlockPage accepts local-network connections and runs each
 * one on a pool slot. ServePageConnection reads one request against a deadline, parses it, decides
 * whether the client is this computer, and writes a single response before the connection closes.
 * RespondPage sends GET and HEAD to a block or opening page, and POST to asking for or granting an
 * unblock. A POST is acted on only when it is same-origin and the host is still blocked; granting
 * also needs this computer and the page token.
 */
#include "core/services/blockpage/blockpage.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "core/base/text.h"
#include "core/lists/lists.h"
#include "core/net/accept_loop.h"
#include "core/net/http_fields.h"
#include "core/net/slot_pool.h"
#include "core/net/socket_io.h"

namespace brelvane {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
// Writing a response has its own deadline of this many milliseconds, set once the response is
// built, separate from the read deadline.
constexpr int kWriteMS = 5000;

// Sent on every response. Scripts and styles are allowed only inline, fetches only to this origin,
// and there is no framing, no form target and no base URL.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    "connect-src 'self'; frame-ancestors 'none'; form-action 'none'; base-uri 'none'";

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kRequestDetail =
    "Someone tried to open this site and asked for it to be unblocked";

constexpr std::string_view kStyle =
    ":root{color-scheme:light dark;--bg:#fafafa;--ink:#171717;--dim:#525252;"
    "--line:rgb(23 23 23/.1);--on:#fff;--dot:#15803d;--hole:#d9d9dc}"
    "@media (prefers-color-scheme:dark){:root{--bg:#141415;--ink:#ededed;--dim:#a8a8ad;"
    "--line:rgb(237 237 237/.1);--on:#141415;--dot:#4cc38a;--hole:#333336}}"
    "*,*::before,*::after{box-sizing:border-box}"
    "body{margin:0;min-height:100vh;display:grid;place-items:center;background:var(--bg);"
    "color:var(--ink);font:400 16px/24px system-ui,sans-serif;padding:24px}"
    "main{width:100%;max-width:480px}"
    ".mark{display:grid;grid-template-columns:repeat(3,8px);gap:6px;margin-bottom:32px}"
    ".mark i{display:block;width:8px;height:8px;border-radius:50%;background:var(--hole)}"
    ".mark i:nth-child(2){background:var(--dot)}"
    "h1{font-size:28px;line-height:36px;font-weight:500;margin:0 0 12px;overflow-wrap:anywhere;"
    "word-break:break-word}"
    "p{margin:0 0 8px;color:var(--dim)}"
    ".small{font-size:14px;line-height:20px;margin-top:12px}"
    "button{margin-top:20px;height:40px;padding:0 20px;border:0;border-radius:8px;"
    "background:var(--ink);color:var(--on);font:500 15px system-ui,sans-serif;cursor:pointer}"
    "button:disabled{opacity:.6;cursor:default}"
    "footer{margin-top:32px;font-size:13px;color:var(--dim)}";

// Reloads the tab every 5 s, at most 6 times per tab: the counter lives in session storage and is
// never reset, so a site that stays unreachable does not reload forever.
constexpr std::string_view kOpeningScript =
    "try{var n=+(sessionStorage.getItem(\"kx\")||0);if(n<6){sessionStorage.setItem(\"kx\",n+1);"
    "setTimeout(function(){location.reload()},5000)}}catch(e){}";

// The button posts to the request path with no body. On success it hides itself and shows the
// paragraph with id sent; on failure it is enabled again as Try again.
constexpr std::string_view kRequestScript =
    "var b=document.getElementById(\"go\"),s=document.getElementById(\"sent\");"
    "b.onclick=function(){b.disabled=true;"
    "fetch(\"/__brelvane/request\",{method:\"POST\"}).then(function(r){"
    "if(!r.ok)throw 0;b.hidden=true;s.hidden=false"
    "}).catch(function(){b.disabled=false;b.textContent=\"Try again\"})};";

// The token goes in between these two parts.
constexpr std::string_view kUnblockScriptHead =
    "var b=document.getElementById(\"go\");"
    "b.onclick=function(){b.disabled=true;b.textContent=\"Unblocking\";"
    "fetch(\"/__brelvane/unblock\",{method:\"POST\","
    "headers:{\"content-type\":\"application/x-www-form-urlencoded\"},body:\"token=";
// After a successful unblock, counts down 12 seconds on the button, then reloads the same URL with
// location.replace, so the blocked page leaves no history entry.
constexpr std::string_view kUnblockScriptTail =
    "\"}).then(function(r){if(!r.ok)throw 0;var n=12;"
    "(function tick(){if(n<1){location.replace(location.href);return}"
    "b.textContent=\"Opening in \"+n;n--;setTimeout(tick,1000)})()"
    "}).catch(function(){b.disabled=false;b.textContent=\"Try again\"})};";

// prefix must already be lower case, since only text is folded; for example "Content-Length:"
// matches "content-length:".
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// A decimal number with an optional sign; out-of-range values stick at the 64-bit limits.
std::optional<int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // This saturates: the test is exactly value*10+digit > kMax, so once another digit would pass
    // the limit, value stays at kMax. For example, twenty nines give INT64_MAX.
    value = (value > (kMax - digit) / 10) ? kMax : value * 10 + digit;
  }
  // value is at most kMax, so a huge negative number stops at -INT64_MAX.
  return negative ? -value : value;
}

// Splits at every occurrence of `sep`, keeping empty parts.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  // Example: "a\r\n\r\nb" split on "\r\n" gives "a", "", "b". Empty text gives one empty part, so
  // the result always has at least one element.
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
}

// Compares the whole of both texts whatever they hold, so the time taken does not tell an
// attacker how much of a guessed token was right.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Only the lengths can shorten the time: a length mismatch returns at once, and equal lengths
  // are compared byte by byte to the end.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// The text is escaped but attributes go in raw, so callers pass only fixed markup there.
std::string smallParagraph(std::string_view text, std::string_view attributes = {}) {
  std::string out = "<p class=\"small\"";
  if (!attributes.empty()) {
    out += ' ';
    out += attributes;
  }
  out += '>';
  out += EscapeHtml(text);
  out += "</p>";
  return out;
}

std::string button(std::string_view label) {
  // Every action button gets id go, which both scripts look up, so a page holds at most one.
  return "<button id=\"go\" type=\"button\">" + EscapeHtml(label) + "</button>";
}

// The explanation: security lists first, then what the company does, then the plain sentence.
std::string explanation(bool security, const std::optional<Company>& company) {
  if (security) {
    return "This site is on a list of known scam or malware sites. It may try to steal your "
           "passwords or harm your computer.";
  }
  if (company && company->Purpose) {
    std::string_view purpose = *company->Purpose;
    // These are exact, case-sensitive matches on the purpose text; any other purpose falls through
    // to the generic sentence.
    if (purpose == "Advertising") return "This site serves ads, so Brelvane blocks it for you.";
    if (purpose == "Tracks app use" || purpose == "Collects usage data" ||
        purpose == "Tracks website visits") {
      return "This site tracks what people do online, so Brelvane blocks it for you.";
    }
  }
  return "This site is on one of Brelvane\u2019s block lists.";
}

// Names the company when the host does not already show it: the group's first word, in lower
// case, is looked for in the host. An empty group is "in" every host, so it never adds the line.
std::optional<std::string> companySentence(std::string_view hostName,
                                           const std::optional<Company>& company) {
  if (!company) return std::nullopt;
  std::string_view group = company->Group;
  // Example: group "Example Media" gives the word "example". Host "cdn.example.test" contains it,
  // so no sentence is added; host "x.test" gets "It belongs to Example Media.".
  std::string word = AsciiLower(group.substr(0, group.find(' ')));
  if (hostName.find(word) != std::string_view::npos) return std::nullopt;
  return "It belongs to " + std::string(group) + ".";
}

// The Origin a browser sends from a page of this host served on this port: HTTP's own port is
// left out, any other is part of it.
std::string pageOrigin(std::string_view host, uint16_t port) {
  std::string origin = "http://";
  origin += host;
  if (port != kHttpPort) origin += ':' + std::to_string(port);
  return origin;
}

// The local port of an accepted connection; HTTP's own when it has none (a socket pair).
uint16_t localPort(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // Falling back to HTTP's port makes pageOrigin expect an Origin without a port.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return kHttpPort;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return kHttpPort;
}

// One end of a connection (getpeername or getsockname); nullopt for a socket without addresses.
std::optional<SocketEnd> socketEnd(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // name is getpeername or getsockname, and both fill ss and len the same way.
  if (name(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  std::optional<IPAddr> address = IPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  if (!address) return std::nullopt;
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return SocketEnd{*address, port};
}

PageResponse respondPost(BlockPageHost& host, const PageRequest& request, const IPAddr& client,
                         bool blocked, uint16_t pagePort, bool thisComputer) {
  // A page opened under the name with its final dot sends that name in its Origin.
  const bool sameOrigin = !request.Origin ||
                          *request.Origin == pageOrigin(request.Host, pagePort) ||
                          *request.Origin == pageOrigin(request.Host + ".", pagePort);
  // Requests are acted on only while the host is blocked, so a page left open after an unblock
  // gets 403.
  if (!blocked || !sameOrigin) return jsonResp(403, false);
  if (request.Path == kPageRequestPath) {
    const std::string address = client.String();
    // The alert names the asking device and the host. The client address goes into both the key
    // string and the last argument.
    host.Alert("request",
               host.DeviceLabel(client, thisComputer) + " asked to unblock " + request.Host,
               kRequestDetail, request.Host, "request:" + request.Host + ":" + address, address);
    return jsonResp(200, true);
  }
  if (request.Path == kPageUnblockPath) {
    const std::string token = host.PageToken();
    // An engine without a token must not accept the bare "token=".
    const bool tokenOK =
        !token.empty() && constantTimeEqual(TrimSpace(request.Body), "token=" + token);
    // Even with the right token, only this computer may unblock, and never a host on a security
    // list. This matches blockedPage, which offers no unblock button in either case.
    if (!thisComputer || !tokenOK || host.IsSecurityBlock(request.Host)) {
      return jsonResp(403, false);
    }
    // A failed allow answers 500.
    if (!host.AllowSite(request.Host)) return jsonResp(500, false);
    return jsonResp(200, true);
  }
  // Any other POST path answers 404.
  return jsonResp(404, false);
}

}  // namespace

// ---- Reading and parsing ----

int64_t declaredBodyLength(std::string_view head) {
  // Every Content-Length line is read and the last one wins; a missing, non-numeric or negative
  // value counts as 0. The request line is among the lines but never matches. 15 is the length of
  // "content-length:".
  int64_t length = 0;
  for (std::string_view line : split(head, "\r\n")) {
    if (!startsWithNoCase(line, "content-length:")) continue;
    std::optional<int64_t> value = parseDecimal(TrimSpace(line.substr(15)));
    length = (value && *value > 0) ? *value : 0;
  }
  return length;
}

bool pageRequestComplete(std::string_view bytes) {
  size_t headEnd = bytes.find(kHeadEnd);
  if (headEnd == std::string_view::npos) return false;
  const uint64_t need = headEnd + kHeadEnd.size();
  const uint64_t body = static_cast<uint64_t>(declaredBodyLength(bytes.substr(0, headEnd)));
  // Example: a head ending at 100 gives need 104, and Content-Length 10 gives a total of 114. The
  // guard caps the sum at UINT64_MAX, so a saturated length means the request never completes.
  const uint64_t total = body > UINT64_MAX - need ? UINT64_MAX : need + body;
  return bytes.size() >= total;
}

Result<std::string> readPageRequest(int fd, int readMS) {
  // There is one deadline for the whole request, so a client that trickles bytes cannot extend it.
  const int64_t deadline = steadyMS() + readMS;
  std::string bytes;
  char piece[kPagePieceBytes];
  while (true) {
    // The total read never passes kPageMaxBytes; want falls to 0 once the buffer is full.
    const size_t want = std::min(kPagePieceBytes, kPageMaxBytes - bytes.size());
    if (want == 0) return Fail(ErrorKind::Invalid, "request too large");
    if (!waitReady(fd, POLLIN, deadline)) return Fail(ErrorKind::Io, "request timed out");
    ssize_t n = ::recv(fd, piece, want, MSG_DONTWAIT);
    if (n < 0) {
      // A spurious wake-up or signal retries the wait against the same deadline.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Fail(ErrorKind::Io, "read failed");
    }
    // A peer that closes before a complete request gets no response; the caller only closes the
    // socket.
    if (n == 0) return Fail(ErrorKind::Io, "request ended early");
    bytes.append(piece, static_cast<size_t>(n));
    if (pageRequestComplete(bytes)) return bytes;
    // A full buffer that is still incomplete fails now, without another wait.
    if (bytes.size() > kPageMaxBytes - 1) return Fail(ErrorKind::Invalid, "request too large");
  }
}

Result<PageRequest> ParsePageRequest(std::string_view bytes) {
  // Invalid UTF-8 anywhere, the body included, refuses the whole request.
  if (!IsValidUtf8(bytes)) return Fail(ErrorKind::Invalid, "request is not UTF-8");
  size_t headEnd = bytes.find(kHeadEnd);
  if (headEnd == std::string_view::npos)
    return Fail(ErrorKind::Invalid, "request has no end of head");
  PageRequest request;
  // Everything after the blank line is the body; the unblock check trims it and compares it whole.
  request.Body = std::string(bytes.substr(headEnd + kHeadEnd.size()));

  std::vector<std::string_view> lines = split(bytes.substr(0, headEnd), "\r\n");
  // split always returns at least one part, so lines[0] exists even for an empty head. Words after
  // the path, such as the version, are not checked.
  std::vector<std::string_view> words = split(lines[0], " ");
  if (words.size() < 2) return Fail(ErrorKind::Invalid, "request line too short");
  request.Method = std::string(words[0]);
  request.Path = std::string(words[1]);

  const std::string_view head = bytes.substr(0, headEnd);
  const size_t fieldsStart = head.find("\r\n");
  Result<HttpFields> fields = ParseHttpFields(
      fieldsStart == std::string_view::npos ? std::string_view() : head.substr(fieldsStart + 2));
  BV_RETURN_IF_ERROR(fields);
  if (auto host = fields->find("host"); host != fields->end()) {
    const std::string_view value = host->second;
    // The port and case are dropped; for example "Ads.Example.TEST:8080" becomes
    // "ads.example.test". Without a Host field the name stays empty.
    request.Host = AsciiLower(value.substr(0, value.find(':')));
    // "x.ads.test." is the same name as "x.ads.test", and is judged as such.
    if (request.Host.ends_with('.')) request.Host.pop_back();
  }
  if (auto accept = fields->find("accept"); accept != fields->end())
    request.Accept = accept->second;
  if (auto origin = fields->find("origin"); origin != fields->end())
    request.Origin = origin->second;
  return request;
}

// ---- Routing ----

bool PageClientIsThisComputer(const IPAddr& client, const Result<uint32_t>& peerOwner,
                              uint32_t ownUid) {
  if (!client.IsLoopback()) return false;
  // When the peer's owner cannot be found, only an Unsupported lookup counts as this computer. Any
  // other failure, such as the NotFound that ServePageConnection passes when addresses are
  // missing, means another device.
  if (!peerOwner) return peerOwner.kind() == ErrorKind::Unsupported;
  // A known owner must be this process's uid or root.
  return *peerOwner == ownUid || *peerOwner == 0;
}

PageResponse RespondPage(BlockPageHost& host, const PageRequest& request, const IPAddr& client,
                         uint16_t pagePort, std::optional<bool> thisComputer) {
  // The unmapped address is what the loopback checks and the POST handlers see.
  const IPAddr from = client.Unmap();
  // A caller's answer wins; without one, any loopback client counts as this computer.
  const bool local = thisComputer.value_or(from.IsLoopback());
  const bool blocked = IsValidDomain(request.Host) && host.Check(request.Host).IsBlocked();
  if (request.Method == "POST") return respondPost(host, request, from, blocked, pagePort, local);
  if (request.Method == "GET" || request.Method == "HEAD") {
    // Requests that do not accept HTML, such as images or scripts, get an empty 204 instead of a
    // page.
    if (request.Accept.find("text/html") == std::string::npos) {
      return PageResponse{204, "text/plain", ""};
    }
    if (blocked) {
      return PageResponse{200, std::string(kHtmlType), blockedPage(host, request.Host, local)};
    }
    // A host that is no longer blocked gets the page that reloads itself.
    return PageResponse{200, std::string(kHtmlType), openingPage()};
  }
  // Any other method gets 405 with the JSON body.
  return jsonResp(405, false);
}

std::string_view statusText(int status) {
  switch (status) {
    case 200:
      return "200 OK";
    case 204:
      return "204 No Content";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 405:
      return "405 Method Not Allowed";
    default:
      // Any status without its own text, 500 included, prints as 500.
      return "500 Internal Server Error";
  }
}

std::string FormatPageResponse(const PageResponse& response, bool headOnly) {
  std::string out;
  // HEAD gets the same head, Content-Length included, but no body.
  out.reserve(512 + (headOnly ? 0 : response.Body.size()));
  out += "HTTP/1.1 ";
  out += statusText(response.Status);
  out += "\r\nContent-Type: ";
  out += response.ContentType;
  out += "\r\nContent-Length: ";
  out += std::to_string(response.Body.size());
  // Connection: close matches serving exactly one request per connection.
  out +=
      "\r\nCache-Control: no-store"
      "\r\nConnection: close"
      "\r\nX-Frame-Options: DENY"
      "\r\nX-Content-Type-Options: nosniff"
      "\r\nReferrer-Policy: no-referrer"
      "\r\nContent-Security-Policy: ";
  out += kContentSecurityPolicy;
  out += "\r\n\r\n";
  if (!headOnly) out += response.Body;
  return out;
}

PageResponse jsonResp(int status, bool ok) {
  return PageResponse{status, "application/json", ok ? "{\"ok\":true}" : "{\"ok\":false}"};
}

// ---- Documents ----

std::string p(std::string_view text) {
  return "<p>" + EscapeHtml(text) + "</p>";
}

// title, paragraphs, action and script all go in raw. Callers escape the title and build the rest
// from escaping helpers or fixed text.
std::string page(std::string_view title, std::string_view paragraphs, std::string_view action,
                 std::string_view script) {
  std::string out;
  out.reserve(4096);
  out +=
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>";
  out += title;
  out += "</title><style>";
  out += kStyle;
  out += "</style></head><body><main><div class=\"mark\" aria-hidden=\"true\">";
  // Nine cells fill the three-column mark grid, and the style colours only the second one.
  for (int i = 0; i < 9; ++i) out += "<i></i>";
  out += "</div><h1>";
  out += title;
  out += "</h1>";
  out += paragraphs;
  out += action;
  out += "<footer>Blocked by Brelvane on this network</footer></main><script>";
  out += script;
  out += "</script></body></html>";
  return out;
}

std::string openingPage() {
  return page("Opening the site",
              p("This site isn\u2019t blocked any more. If it doesn\u2019t open in a few seconds, "
                "reload the page."),
              "", kOpeningScript);
}

std::string blockedPage(BlockPageHost& host, std::string_view hostName, bool thisComputer) {
  const bool security = host.IsSecurityBlock(hostName);
  const std::optional<Company> company = host.CompanyOf(hostName);

  std::string paragraphs = p(explanation(security, company));
  if (std::optional<std::string> sentence = companySentence(hostName, company)) {
    paragraphs += p(*sentence);
  }

  std::string action;
  std::string script;
  // Other devices can only ask for an unblock. This computer is told where to allow a
  // security-listed site, or else gets a button carrying the page token.
  if (!thisComputer) {
    action =
        button("Ask to unblock it") +
        smallParagraph("Sent. The owner of this Brelvane can unblock it.", "id=\"sent\" hidden");
    script = kRequestScript;
  } else if (security) {
    action = smallParagraph(
        "If you\u2019re sure you trust it, open Brelvane and allow it under Settings, in Your "
        "sites.");
  } else {
    action = button("Unblock this site") +
             smallParagraph("You can block it again in Brelvane, under Settings.");
    // The token is hex digits; it cannot close the string or the script.
    script = std::string(kUnblockScriptHead) + host.PageToken() + std::string(kUnblockScriptTail);
  }
  // The host is escaped once here, because page inserts the title raw into both the title and the
  // heading.
  return page(EscapeHtml(hostName) + " is blocked", paragraphs, action, script);
}

// ---- Serving ----

void ServePageConnection(BlockPageHost& host, int fd, const IPAddr& client,
                         const PageServerOptions& options, WaitingConnections::Mark* mark) {
  // A read that fails or times out ends the connection with no response.
  Result<std::string> raw = readPageRequest(fd, options.readMS);
  if (!raw) return;
  // From here on the connection is being answered, so GiveWay passes over it.
  if (mark != nullptr) mark->Waiting(false);
  Result<PageRequest> request = ParsePageRequest(*raw);
  if (!request) return;
  bool thisComputer = false;
  // Socket ends are looked up only for a loopback client. Missing ends become a NotFound owner,
  // which counts as another device.
  if (client.IsLoopback()) {
    std::optional<SocketEnd> peer = socketEnd(fd, getpeername);
    std::optional<SocketEnd> self = socketEnd(fd, getsockname);
    thisComputer = PageClientIsThisComputer(
        client,
        peer && self ? options.peerOwner(*peer, *self)
                     : Result<uint32_t>(Fail(ErrorKind::NotFound, "no address")),
        options.ownUid);
  }
  // thisComputer is always given here, so RespondPage never falls back to loopback alone.
  // localPort supplies the port that the Origin check expects.
  PageResponse response = RespondPage(host, *request, client, localPort(fd), thisComputer);
  const std::string bytes = FormatPageResponse(response, request->Method == "HEAD");
  // The write's result is ignored, since the connection closes either way.
  writeFull(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
            steadyMS() + kWriteMS);
}

void ServeBlockPage(BlockPageHost& host, SocketListener& listener,
                    const PageServerOptions& options) {
  // slots is declared after waiting, so it is destroyed first. Its destructor waits for the jobs
  // whose marks still refer to waiting.
  WaitingConnections waiting;
  SlotPool slots(options.slots);
  // Once the listener is closed the pool, going out of scope, waits for the connections still
  // being served.
  AcceptLoop(listener, [&](int fd, const IPAddr& client) {
    bool taken = RunOrGiveWay(slots, waiting, fd,
                              [&host, fd, client, &options](WaitingConnections::Mark& mark) {
                                ServePageConnection(host, fd, client, options, &mark);
                              });
    // When no slot could be had, RunOrGiveWay leaves fd open, so it is closed here without an
    // answer.
    if (!taken) ::close(fd);
  });
}

}  // namespace brelvane
