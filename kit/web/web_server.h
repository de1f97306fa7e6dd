// The headless backend's HTTP server: 127.0.0.1 only, one request per connection, each on a slot
// of a fixed pool (core/net/slot_pool.h). It serves the embedded interface files (index.html
// with the page runtime's script tag added before the page's own scripts) and the page's bridge,
// `POST /call` with {"command", "args"} answered by {"reply"} or {"error"}.
//
// A bridge call must come in a session that the page opened by proving, and that this server
// opened by proving, that both hold the page token; the token itself never crosses the connection
// (page_session.h). Every POST must also carry the server's own Host ("127.0.0.1:PORT"), the
// server's own Origin and Content-Type application/json; anything else gets 403 and reaches
// nothing. The session stops other local programs and other pages; Host stops a foreign name
// rebound to 127.0.0.1; Origin and the content type stop a foreign page's form or simple request.
// Every request must name the server's own Host, so a rebound name cannot read the files either.
//
// Every local user comes from 127.0.0.1, so when the slots run out the oldest connection whose
// request is not yet all in gives way to the new one (core/net/waiting_connections.h): a client
// that opens many connections and stalls, in the head or in the body, cannot lock the page out.
// The head has a deadline of its own from the accept, and the body its own from the head's end; a
// connection being answered keeps its slot until its answer is written or its deadline passes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/result.h"
#include "core/net/http_fields.h"
#include "core/net/slot_pool.h"
#include "core/net/socket_listener.h"
#include "core/net/waiting_connections.h"
#include "kit/kit.h"
#include "kit/web/page_session.h"

namespace brelvane::kit {

// The interface's secret: 32 random bytes as URL-safe base64 without padding (43 characters).
std::string NewPageToken();

// The address of the runtime script that the server adds to index.html.
inline constexpr const char* kRuntimePath = "/.brelvane/runtime.js";

// index.html with the runtime's script tag inserted right after the opening head tag (or at the
// start when there is none).
std::string WithRuntimeScript(std::string_view html);

// A request as the server reads it: the head, then the body its Content-Length declares.
struct Request {
  std::string method;
  std::string path;    // without the query
  HttpFields headers;  // names in lower case
  std::string body;

  const std::string* header(std::string_view name) const;
};

// Reads a request head (up to, without, the blank line): the request line ("METHOD /target
// HTTP/x") and the fields as ParseHttpFields reads them, the block page's reader too. nullopt
// for a malformed head, and for a repeated field that decides access (Host, Origin,
// Content-Type, the X-Brelvane- session fields, Content-Length, Transfer-Encoding).
std::optional<Request> ParseRequestHead(std::string_view head);

// Connections served at once; the time a connection has for its request's head, counted from
// its accept; and the time it then has for the body that head declares.
inline constexpr size_t kWebSlots = 64;
inline constexpr int kWebHeadMS = 5'000;
inline constexpr int kWebBodyMS = 10'000;

class WebServer {
 public:
  struct Options {
    uint16_t port = 0;  // 0: any free port
    std::string token;
    CallHandler call;
    size_t slots = kWebSlots;
    int headMS = kWebHeadMS;
    int bodyMS = kWebBodyMS;
  };

  static Result<std::unique_ptr<WebServer>> Start(Options options);
  // Stops accepting, closes the connections still sending their requests and waits for the
  // answers being written.
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/#TOKEN"
  std::string address() const;

 private:
  WebServer(std::unique_ptr<SocketListener> listener, Options options);
  void serve(int fd, WaitingConnections::Mark& mark);

  std::unique_ptr<SocketListener> listener_;
  uint16_t port_;
  Options options_;
  std::string host_;    // "127.0.0.1:PORT"
  std::string origin_;  // "http://127.0.0.1:PORT"
  PageSessions sessions_;
  WaitingConnections waiting_;
  // After everything a connection's handler uses, so that it goes first: its end waits for the
  // handlers still running.
  SlotPool slots_;
  std::thread thread_;  // the accept loop
};

}  // namespace brelvane::kit
