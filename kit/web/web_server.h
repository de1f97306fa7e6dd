// The headless backend's HTTP server: 127.0.0.1 only, one request per connection, each on a thread
// of its own. It serves the embedded interface files (index.html with the page runtime's script
// tag added before the page's own scripts) and the page's bridge, `POST /call` with
// {"command", "args"} answered by {"reply"} or {"error"}.
//
// A bridge call must come in a session that the page opened by proving, and that this server
// opened by proving, that both hold the page token; the token itself never crosses the connection
// (page_session.h). Every POST must also carry the server's own Host ("127.0.0.1:PORT"), the
// server's own Origin and Content-Type application/json; anything else gets 403 and reaches
// nothing. The session stops other local programs and other pages; Host stops a foreign name
// rebound to 127.0.0.1; Origin and the content type stop a foreign page's form or simple request.
// Every request must name the server's own Host, so a rebound name cannot read the files either.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/result.h"
#include "core/net/http_fields.h"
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

class WebServer {
 public:
  struct Options {
    uint16_t port = 0;  // 0: any free port
    std::string token;
    CallHandler call;
  };

  static Result<std::unique_ptr<WebServer>> Start(Options options);
  ~WebServer();  // stops accepting and waits for the requests in progress
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/#TOKEN"
  std::string address() const;

 private:
  WebServer(int fd, uint16_t port, Options options);
  void acceptLoop();
  void serve(int fd);

  int fd_;
  uint16_t port_;
  Options options_;
  std::string host_;    // "127.0.0.1:PORT"
  std::string origin_;  // "http://127.0.0.1:PORT"
  PageSessions sessions_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::thread thread_;
};

}  // namespace brelvane::kit
