// Block-page requests come from any device on the network: reading and parsing them must never
// read out of bounds, framing must agree between the socket reader and the pure completeness
// test, and whatever parses must route to a well-formed response.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/net/http_fields.h"
#include "core/services/blockpage/blockpage.h"
#include "tests/fuzz/fuzz_input.h"

using brelvane::fuzz::check;

namespace {

using namespace brelvane;

// Blocks every name under "test"; the security list holds names under "scam.test".
class StubHost : public BlockPageHost {
 public:
  Verdict Check(std::string_view host) override {
    Verdict v;
    if (host.ends_with(".test")) {
      v.State = std::string(kVerdictBlockedByList);
      v.Source = "Ads";
    }
    return v;
  }
  bool IsSecurityBlock(std::string_view host) override { return host.ends_with("scam.test"); }
  std::string PageToken() override { return "0123456789abcdef0123456789abcdef"; }
  std::optional<Company> CompanyOf(std::string_view host) override {
    if (host.size() % 2 == 0) return std::nullopt;
    return Company{"Acme", std::nullopt, "Advertising", "Acme Media"};
  }
  std::string DeviceLabel(const IPAddr&, bool) override { return "Phone"; }
  void Alert(std::string_view, std::string_view, std::string_view, std::optional<std::string_view>,
             std::string_view, std::string_view) override {}
  Result<void> AllowSite(std::string_view) override { return Ok(); }
};

// Feeds the bytes through a socket pair whose writer then closes, so the reader never waits.
void checkReader(std::string_view input) {
  if (input.size() > 9000) input = input.substr(0, 9000);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  int size = 65536;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::string_view rest = input;
  while (!rest.empty()) {
    ssize_t n = ::send(fds[1], rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fds[1], SHUT_WR);
  Result<std::string> got = readPageRequest(fds[0], 1000);
  ::close(fds[0]);
  ::close(fds[1]);
  if (!rest.empty()) return;

  const std::string_view limited = input.substr(0, std::min(input.size(), kPageMaxBytes));
  if (got.ok()) {
    check(got->size() <= kPageMaxBytes);
    check(input.starts_with(*got));
    check(pageRequestComplete(*got));
  } else {
    // Every prefix the reader could have stopped at is contained in the first 8193 bytes, and
    // completeness only grows with more bytes.
    check(!pageRequestComplete(limited));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::inputText(data, size);

  (void)pageRequestComplete(text);
  checkReader(text);

  Result<PageRequest> request = ParsePageRequest(text);
  if (!request.ok()) return 0;
  check(text.find("\r\n\r\n") != std::string_view::npos);
  // The head it took says one Host and one Origin, as the web kit's reader would have it.
  const std::string_view head = text.substr(0, text.find("\r\n\r\n"));
  const size_t fieldsStart = head.find("\r\n");
  Result<HttpFields> fields = ParseHttpFields(
      fieldsStart == std::string_view::npos ? std::string_view() : head.substr(fieldsStart + 2));
  check(fields.ok());
  check(request->Origin.has_value() == fields->contains("origin"));
  check(text.ends_with(request->Body));
  for (char c : request->Host) check(c < 'A' || c > 'Z');
  check(request->Host.find(':') == std::string::npos);

  static StubHost host;
  for (const IPAddr& client : {IPAddr::V4(127, 0, 0, 1), IPAddr::V4(192, 168, 1, 30)}) {
    PageResponse response = RespondPage(host, *request, client);
    const std::string full = FormatPageResponse(response, false);
    const std::string head = FormatPageResponse(response, true);
    check(full == head + response.Body);
    check(head.ends_with("\r\n\r\n"));
    check(head.find("Content-Length: " + std::to_string(response.Body.size()) + "\r\n") !=
          std::string::npos);
    if (!client.IsLoopback()) {
      check(response.Body.find(host.PageToken()) == std::string::npos);
    }
  }
  // Another user's loopback client is another device: never the token, never an unblock.
  PageResponse other = RespondPage(host, *request, IPAddr::V4(127, 0, 0, 1), kHttpPort, false);
  check(other.Body.find(host.PageToken()) == std::string::npos);
  check(!(request->Method == "POST" && request->Path == kPageUnblockPath && other.Status == 200));
  return 0;
}
