/*
 * Speaks to the local web interface the way a page does. PostToInterface sends one HTTP/1.1 POST
 * over a fresh loopback connection and splits what comes back into status, head and body, and
 * HttpExchange::header reads one field from that head. FindInterfaceAddress takes the port and
 * secret out of an announcement line in any text. PageClient::Open posts a new nonce to the hello
 * path, checks the server's proof against one computed from the secret, host, nonce and session,
 * and derives the session key. Call opens a session when none is held, signs its body through Sign
 * with the next sequence number, and checks the reply's MAC under the same key and sequence.
 */
#include "tests/fakes/page_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/base/text.h"
#include "kit/web/page_session.h"

namespace brelvane::fakes {

// The search starts at the first CRLF, so the status line is skipped and each turn of the loop
// reads the line after `at`. The name and colon are compared without regard to case: asking for
// "X-Brelvane-Mac" matches "x-brelvane-mac:  abc" and gives "abc".
std::string HttpExchange::header(std::string_view name) const {
  const std::string wanted = AsciiLower(name) + ":";
  size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const size_t start = at + 2;
    const size_t end = head.find("\r\n", start);
    // The last line of the head has no CRLF after it, so `end` is npos and substr takes the rest.
    const std::string line = head.substr(start, end == std::string::npos ? end : end - start);
    if (AsciiLower(line).starts_with(wanted)) {
      return std::string(TrimSpace(std::string_view(line).substr(wanted.size())));
    }
    at = end;
  }
  return "";
}

HttpExchange PostToInterface(uint16_t port, std::string_view path, std::string_view body,
                             const std::vector<std::string>& fields) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host +
                        "\r\nOrigin: http://" + host + "\r\nContent-Type: application/json\r\n";
  for (const std::string& field : fields) request += field + "\r\n";
  // Caller fields come before Content-Length, and the empty line then ends the head.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  HttpExchange exchange;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text;
  // The reply is read only when connect succeeded and one send wrote the whole request.
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Reading ends only when the server
  // closes the connection or recv fails.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) text.append(buffer, got);
  }
  close(fd);
  const size_t split = text.find("\r\n\r\n");
  // With no blank line, or a head shorter than "HTTP/1.1 200", status stays 0.
  if (split == std::string::npos || split < 12) return exchange;
  exchange.head = text.substr(0, split);
  exchange.body = text.substr(split + 4);
  // The status code is taken from offset 9 of the head: "HTTP/1.1 404 Not Found" gives "404",
  // which becomes 404.
  exchange.status = std::atoi(exchange.head.substr(9, 3).c_str());
  return exchange;
}

std::optional<InterfaceAddress> FindInterfaceAddress(std::string_view text) {
  constexpr std::string_view kLead = "Brelvane interface: http://127.0.0.1:";
  // rfind takes the last announcement, so a newer line in the same text wins over an older one.
  const size_t lead = text.rfind(kLead);
  if (lead == std::string_view::npos) return std::nullopt;
  const size_t portAt = lead + kLead.size();
  const size_t slash = text.find("/#", portAt);
  if (slash == std::string_view::npos) return std::nullopt;
  const size_t end = text.find_first_of("\r\n", slash);
  InterfaceAddress address;
  address.port =
      static_cast<uint16_t>(std::atoi(std::string(text.substr(portAt, slash - portAt)).c_str()));
  address.secret =
      std::string(text.substr(slash + 2, end == std::string_view::npos ? end : end - slash - 2));
  if (address.port == 0 || address.secret.empty()) return std::nullopt;
  return address;
}

Result<void> PageClient::Open() {
  // The session is cleared first, so a failed Open leaves no session and the next Call tries Open
  // again.
  session_.clear();
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // Each Open uses a new nonce, so every session gets its own proof and key.
  const std::string nonce = kit::NewPageNonce();
  HttpExchange hello =
      PostToInterface(port_, kit::kHelloPath, nlohmann::json{{"nonce", nonce}}.dump());
  if (hello.status != 200) {
    return Fail(ErrorKind::Denied, "hello answered " + std::to_string(hello.status));
  }
  auto answer = nlohmann::json::parse(hello.body, nullptr, false);
  if (!answer.is_object() || !answer["session"].is_string() || !answer["proof"].is_string()) {
    return Fail(ErrorKind::Damaged, "hello's answer is not one: " + hello.body);
  }
  const std::string session = answer["session"].get<std::string>();
  // The session is kept only if the server's proof matches the one computed here from the secret,
  // the host, this nonce and the session id the server chose.
  if (!kit::SameMac(answer["proof"].get<std::string>(),
                    kit::PageProof(secret_, host, nonce, session))) {
    return Fail(ErrorKind::Denied, "the server did not prove that it holds the secret");
  }
  session_ = session;
  key_ = kit::PageSessionKey(secret_, host, nonce, session);
  // Sequence numbers start again at 1 for each session.
  next_ = 1;
  return Ok();
}

PageClient::Sent PageClient::Sign(std::string_view body) {
  // Every Sign uses up a number, even one built only to look at: two Sign calls give sequences 1
  // and 2.
  const uint64_t sequence = next_++;
  return Sent{
      {"X-Brelvane-Session: " + session_, "X-Brelvane-Sequence: " + std::to_string(sequence),
       "X-Brelvane-Mac: " + kit::PageCallMac(key_, sequence, body)},
      std::string(body)};
}

Result<nlohmann::json> PageClient::Call(std::string_view command, std::string_view argsText) {
  if (session_.empty()) BV_RETURN_IF_ERROR(Open());
  const std::string body =
      nlohmann::json{{"command", command}, {"args", std::string(argsText)}}.dump();
  // This is read before Sign advances next_, so the reply MAC is checked against the same sequence
  // the request carried.
  const uint64_t sequence = next_;
  Sent sent = Sign(body);
  HttpExchange answer = PostToInterface(port_, "/call", sent.body, sent.fields);
  // A status of 0, meaning nothing came back, also fails here.
  if (answer.status != 200) {
    return Fail(ErrorKind::Denied, "the call answered " + std::to_string(answer.status));
  }
  // A reply without the MAC field is compared as "".
  if (!kit::SameMac(answer.header("X-Brelvane-Mac"),
                    kit::PageReplyMac(key_, sequence, answer.body))) {
    return Fail(ErrorKind::Damaged, "the answer is not signed by the session");
  }
  // Parsing with exceptions off gives a discarded value instead of throwing on bad JSON.
  auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
  if (parsed.is_discarded()) return Fail(ErrorKind::Damaged, "the answer is not JSON");
  return parsed;
}

}  // namespace brelvane::fakes
