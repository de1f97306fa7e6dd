#include "kit/web/web_server.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/net/accept_loop.h"
#include "core/net/http_fields.h"
#include "core/net/socket_io.h"
#include "kit/embedded_files.h"

namespace brelvane::kit {
namespace {

// The size check runs before each recv, so data can pass this cap by up to one 4096-byte buffer.
// For example, 16384 bytes read so far still passes, and a terminator then found at 17000 gets
// 431. With no terminator, the next pass ends the connection without an answer.
constexpr size_t kMaxHeadBytes = 16 * 1024;
// Content-Length is limited to 9 digits, so its value stays below 10^9 and cannot overflow before
// it is compared with this 4 MiB cap.
constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;
// Counted from the start of each answer's write, not from the accept.
constexpr int kWriteDeadlineMS = 10'000;

// Only the page's own origin; inline styles stay allowed for the style attributes the interface
// sets, never inline scripts.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// A HEAD answer keeps the body's Content-Length but leaves the body out. An empty mac omits the
// X-Brelvane-Mac header.
struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  bool headOnly = false;
  std::string mac;  // X-Brelvane-Mac: the session's code of a signed answer
};

// Every status that serve sends has its own phrase here; anything else reads "Error".
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// Plain-text answers end with a newline that Content-Length includes.
Response plain(int status, std::string text) {
  return Response{status, "text/plain; charset=utf-8", std::move(text) + "\n"};
}

// Parameters after ';' are ignored and case does not matter, so "Application/JSON; charset=utf-8"
// passes. A missing header fails.
bool isJsonContentType(const std::string* value) {
  if (value == nullptr) return false;
  std::string_view media = *value;
  media = TrimSpace(media.substr(0, media.find(';')));
  return AsciiLower(media) == "application/json";
}

// Only a malformed body gets 400. A missing handler or a failing call still gets 200 with
// {"error"}. Absent or null args reach the handler as the text "null".
Response callResponse(const Request& request, const CallHandler& call) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return plain(400, "The call is not JSON");
  auto command = body.find("command");
  auto args = body.find("args");
  if (command == body.end() || !command->is_string()) return plain(400, "The call has no command");
  std::string argsText = "null";
  if (args != body.end() && !args->is_null()) {
    if (!args->is_string()) return plain(400, "The call's arguments are not a text");
    argsText = args->get<std::string>();
  }
  nlohmann::json answer;
  if (!call) {
    answer["error"] = "Brelvane isn’t ready to answer";
  } else {
    auto reply = call(command->get<std::string>(), argsText);
    if (reply.ok()) {
      answer["reply"] = *reply;
    } else {
      answer["error"] = reply.error();
    }
  }
  // The replace handler turns invalid UTF-8 in the reply into replacement characters instead of
  // throwing while dumping.
  return Response{200, "application/json",
                  answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// Reached only after a session check, and serve signs this answer like a call's.
Response secretResponse(const std::string& secret) {
  nlohmann::json answer{{"secret", secret}};
  return Response{200, "application/json", answer.dump()};
}

// The nonce is required and "resume" is optional. A resume that Hello refuses gets 403, and a
// refused plain hello gets 400.
Response helloResponse(const Request& request, PageSessions& sessions) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return plain(400, "The hello is not JSON");
  auto nonce = body.find("nonce");
  auto resume = body.find("resume");
  if (nonce == body.end() || !nonce->is_string()) return plain(400, "The hello has no nonce");
  std::optional<std::string> resumed;
  if (resume != body.end() && !resume->is_null()) {
    if (!resume->is_string()) return plain(400, "The hello's session is not a text");
    resumed = resume->get<std::string>();
  }
  auto opened = sessions.Hello(nonce->get<std::string>(), resumed);
  // An unknown session to resume is a run that has ended: the page must come in afresh.
  if (!opened) return plain(resumed ? 403 : 400, resumed ? "Forbidden" : "Bad nonce");
  nlohmann::json answer{{"session", opened->session}, {"proof", opened->proof}};
  return Response{200, "application/json", answer.dump()};
}

// The runtime script comes from RuntimeScript, and index.html gets its script tag added. Every
// other embedded file is sent unchanged.
Response fileResponse(const Request& request) {
  if (request.path == kRuntimePath) {
    return Response{200, "text/javascript; charset=utf-8", std::string(RuntimeScript()), false};
  }
  const EmbeddedFile* file = FindEmbeddedFile(request.path);
  if (file == nullptr) return plain(404, "Not found");
  std::string bytes(file->bytes);
  if (file->path == "index.html") bytes = WithRuntimeScript(bytes);
  return Response{200, std::string(file->mimeType), std::move(bytes), false};
}

// Content-Length always states the full body size, so a HEAD answer reports what the GET would
// send.
std::string responseText(const Response& response) {
  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
  head += "Content-Type: " + response.contentType + "\r\n";
  head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (!response.mac.empty()) head += "X-Brelvane-Mac: " + response.mac + "\r\n";
  head += "Cache-Control: no-store\r\n";
  head += "X-Content-Type-Options: nosniff\r\n";
  head += "Referrer-Policy: no-referrer\r\n";
  head += std::string("Content-Security-Policy: ") + kContentSecurityPolicy + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!response.headOnly) head += response.body;
  return head;
}

}  // namespace

// The pointer refers into headers and stays valid only while the request lives. Names must be
// passed in lower case.
const std::string* Request::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

// "POST /call?x=1 HTTP/1.1" gives method POST and path "/call". A target that does not start with
// '/' is refused. With no CRLF the fields are parsed from empty text. A repeat of any of the six
// listed names makes ParseHttpFields fail.
std::optional<Request> ParseRequestHead(std::string_view head) {
  Request request;
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t firstSpace = line.find(' ');
  size_t secondSpace =
      firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return std::nullopt;
  request.method = std::string(line.substr(0, firstSpace));
  std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  if (line.substr(secondSpace + 1).substr(0, 5) != "HTTP/") return std::nullopt;
  if (target.empty() || target.front() != '/') return std::nullopt;
  request.path = std::string(target.substr(0, target.find_first_of("?#")));
  const size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  Result<HttpFields> fields =
      ParseHttpFields(head.substr(at), {"content-type", "x-brelvane-session", "x-brelvane-sequence",
                                        "x-brelvane-mac", "content-length", "transfer-encoding"});
  if (!fields) return std::nullopt;
  request.headers = std::move(*fields);
  return request;
}

std::string NewPageToken() {
  return NewPageNonce();
}

// Accepts "<head" only when '>' or whitespace follows, so "<header>" is skipped. The tag goes
// after the '>' that closes the head tag, or after a leading doctype, or else at offset 0.
// Positions found in the lower-cased copy apply to html because ASCII lower-casing keeps the
// length.
std::string WithRuntimeScript(std::string_view html) {
  const std::string tag = std::string("<script src=\"") + kRuntimePath + "\"></script>";
  const std::string lower = AsciiLower(html);
  size_t head = lower.find("<head");
  while (head != std::string::npos && head + 5 < lower.size() && lower[head + 5] != '>' &&
         lower[head + 5] != ' ' && lower[head + 5] != '\t' && lower[head + 5] != '\n' &&
         lower[head + 5] != '\r') {
    head = lower.find("<head", head + 5);
  }
  size_t at = 0;
  if (head != std::string::npos) {
    size_t close = lower.find('>', head);
    if (close != std::string::npos) at = close + 1;
  } else if (lower.rfind("<!doctype", 0) == 0) {
    size_t close = lower.find('>');
    if (close != std::string::npos) at = close + 1;
  }
  std::string out(html.substr(0, at));
  out += tag;
  out += html.substr(at);
  return out;
}

// Port 0 lets the system choose a free port. The thread holds a raw pointer, which stays valid
// because the destructor closes the listener and joins the thread before the members go.
Result<std::unique_ptr<WebServer>> WebServer::Start(Options options) {
  Result<std::unique_ptr<SocketListener>> listener =
      ListenTCP(IPAddr::V4(127, 0, 0, 1), options.port);
  if (!listener.ok()) {
    return WithContext(listener.failure(),
                       "cannot serve the interface on 127.0.0.1:" + std::to_string(options.port));
  }
  std::unique_ptr<WebServer> server(new WebServer(std::move(*listener), std::move(options)));
  server->thread_ = std::thread([s = server.get()] {
    AcceptLoop(*s->listener_, [s](int fd, const IPAddr&) {
      const bool taken =
          RunOrGiveWay(s->slots_, s->waiting_, fd,
                       [s, fd](WaitingConnections::Mark& mark) { s->serve(fd, mark); });
      if (!taken) ::close(fd);
    });
  });
  return server;
}

// port_ is read back from the listener, so a request for port 0 yields the real port in host_ and
// origin_. sessions_ depends on options_ and host_, both declared before it.
WebServer::WebServer(std::unique_ptr<SocketListener> listener, Options options)
    : listener_(std::move(listener)),
      port_(listener_->Port()),
      options_(std::move(options)),
      host_("127.0.0.1:" + std::to_string(port_)),
      origin_("http://127.0.0.1:" + std::to_string(port_)),
      sessions_(options_.token, host_),
      slots_(options_.slots) {}

// Closing the listener ends AcceptLoop, so the join returns. GiveWay is then repeated until no
// waiting connection is left.
WebServer::~WebServer() {
  listener_->Close();
  if (thread_.joinable()) thread_.join();
  // No connection comes in any more: those still sending their requests end now, not at their
  // deadlines, and the pool going next waits only for the answers being written.
  while (waiting_.GiveWay()) {
  }
}

// The token sits in the fragment, which a browser keeps out of the requests it sends.
std::string WebServer::address() const {
  return "http://" + host_ + "/#" + options_.token;
}

void WebServer::serve(int fd, WaitingConnections::Mark& mark) {
  const int64_t headDeadline = steadyMS() + options_.headMS;
  std::string data;
  size_t headEnd = std::string::npos;
  char buffer[4096];
  // Reads until the blank line that ends the head. The head deadline counts from the start of
  // serve, not from each read.
  while (headEnd == std::string::npos) {
    if (data.size() > kMaxHeadBytes || !waitReady(fd, POLLIN, headDeadline)) return;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // Interrupted reads retry. An end of stream or an error drops the connection without an
    // answer.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
    headEnd = data.find("\r\n\r\n");
  }
  auto respond = [&](const Response& response) {
    // The connection stops being one that gives way before its answer is written.
    mark.Waiting(false);
    const std::string text = responseText(response);
    writeFull(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
              steadyMS() + kWriteDeadlineMS);
  };
  if (headEnd > kMaxHeadBytes) return respond(plain(431, "Request head too large"));
  auto request = ParseRequestHead(std::string_view(data).substr(0, headEnd));
  if (!request) return respond(plain(400, "Bad request"));

  const std::string* host = request->header("host");
  // Exact comparison: "localhost:PORT" or a rebound name gets 403, even for a GET.
  if (host == nullptr || *host != host_) return respond(plain(403, "Forbidden"));

  if (request->method == "GET" || request->method == "HEAD") {
    Response response = fileResponse(*request);
    response.headOnly = request->method == "HEAD";
    return respond(response);
  }
  const bool isCall = request->path == "/call";
  const bool isSecret = request->path == kSecretPath;
  if (request->method != "POST" || !(isCall || isSecret || request->path == kHelloPath)) {
    // An unknown POST path gets 404, and any other method gets 405.
    return respond(plain(request->method == "POST" ? 404 : 405, "Not allowed"));
  }
  const std::string* origin = request->header("origin");
  if (origin == nullptr || *origin != origin_ ||
      !isJsonContentType(request->header("content-type"))) {
    return respond(plain(403, "Forbidden"));
  }
  if (request->header("transfer-encoding") != nullptr) return respond(plain(400, "Bad request"));
  const std::string* lengthText = request->header("content-length");
  size_t length = 0;
  // An empty value, a value of more than 9 characters, or any non-digit gets 400. "1024" gives
  // 1024.
  if (lengthText == nullptr || lengthText->empty() || lengthText->size() > 9) {
    return respond(plain(400, "Bad request"));
  }
  for (char c : *lengthText) {
    if (c < '0' || c > '9') return respond(plain(400, "Bad request"));
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  if (length > kMaxBodyBytes) return respond(plain(413, "Too large"));
  request->body = data.substr(headEnd + 4);
  // Bytes beyond the declared length are dropped, since each connection carries one request.
  if (request->body.size() > length) request->body.resize(length);
  if (request->body.size() < length) {
    const size_t have = request->body.size();
    request->body.resize(length);
    // A body that does not arrive by its own deadline ends the connection without an answer.
    if (!readFull(fd, reinterpret_cast<uint8_t*>(request->body.data()) + have, length - have,
                  steadyMS() + options_.bodyMS)) {
      return;
    }
  }
  // The request is all in: from here on it is being answered (a call may take a while) and the
  // connection keeps its slot.
  mark.Waiting(false);
  if (!isCall && !isSecret) return respond(helloResponse(*request, sessions_));

  // A call reaches the program only when its session's code is right; the answer is signed.
  const std::string* session = request->header("x-brelvane-session");
  const std::string* sequence = request->header("x-brelvane-sequence");
  const std::string* mac = request->header("x-brelvane-mac");
  std::optional<std::string> key;
  if (session != nullptr && sequence != nullptr && mac != nullptr) {
    // Check returns the session key only when the mac matches the session, the sequence and the
    // body. Without all three headers there is no key, and the answer is 403.
    key = sessions_.Check(*session, *sequence, *mac, request->body);
  }
  if (!key) return respond(plain(403, "Forbidden"));
  Response response =
      isCall ? callResponse(*request, options_.call) : secretResponse(options_.token);
  // The reply's code covers the key, the request's sequence and the exact body being sent.
  response.mac = PageReplyMac(*key, *ParseSequence(*sequence), response.body);
  respond(response);
}

}  // namespace brelvane::kit
