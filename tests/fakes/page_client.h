// A client of the headless web interface that does what the page's runtime (kit/runtime.js) does:
// it opens a session with the secret, checks the server's proof first, signs each call and checks
// the signed answer (kit/web/page_session.h). Tests and tools reach the bridge through it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace brelvane::fakes {

struct HttpExchange {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
  std::string header(std::string_view name) const;  // the first field of that name, or ""
};

// One request over a fresh connection to 127.0.0.1:port, read to the end.
HttpExchange PostToInterface(uint16_t port, std::string_view path, std::string_view body,
                             const std::vector<std::string>& fields = {});

// The port and secret of "Brelvane interface: http://127.0.0.1:PORT/#SECRET" (in any text).
struct InterfaceAddress {
  uint16_t port = 0;
  std::string secret;
};
std::optional<InterfaceAddress> FindInterfaceAddress(std::string_view text);

class PageClient {
 public:
  PageClient(uint16_t port, std::string secret) : port_(port), secret_(std::move(secret)) {}
  explicit PageClient(const InterfaceAddress& address) : PageClient(address.port, address.secret) {}

  // The answer to one call ({"reply"} or {"error"}); an error when no session opens, the server
  // refuses the call, or its answer is not signed by the session.
  Result<nlohmann::json> Call(std::string_view command, std::string_view argsText = "{}");

  // Opens a new session: the server must prove that it holds the secret.
  Result<void> Open();

  // What a call sent and got, for tests that look at the wire.
  struct Sent {
    std::vector<std::string> fields;
    std::string body;
  };
  // The next call's request without sending it (it takes a sequence number).
  Sent Sign(std::string_view body);

  const std::string& session() const { return session_; }
  const std::string& sessionKey() const { return key_; }

 private:
  uint16_t port_;
  std::string secret_;
  std::string session_;
  std::string key_;
  uint64_t next_ = 1;
};

}  // namespace brelvane::fakes
