#include "kit/web/web_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "kit/embedded_files.h"

namespace brelvane::kit {
namespace {

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request over a fresh connection, read to the end.
Reply exchange(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  Reply reply;
  size_t split = text.find("\r\n\r\n");
  if (split == std::string::npos) return reply;
  reply.head = text.substr(0, split);
  reply.body = text.substr(split + 4);
  if (reply.head.size() > 12) reply.status = std::stoi(reply.head.substr(9, 3));
  return reply;
}

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = WebServer::Start(
        {0, token_, [this](std::string_view command, std::string_view args) -> Result<std::string> {
           calls_.fetch_add(1);
           if (command == "fail") return Fail(ErrorKind::Other, "it didn’t work");
           return std::string(R"({"echo":)") + std::string(args) + "}";
         }});
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(*started);
    host_ = "127.0.0.1:" + std::to_string(server_->port());
  }

  struct Call {
    std::string host, origin, contentType, token, body;
  };
  Call goodCall(std::string body = R"({"command":"status","args":"{\"hours\":1}"})") {
    return Call{host_, "http://" + host_, "application/json", token_, std::move(body)};
  }
  Reply post(const Call& call) {
    std::string request = "POST /call HTTP/1.1\r\n";
    if (!call.host.empty()) request += "Host: " + call.host + "\r\n";
    if (!call.origin.empty()) request += "Origin: " + call.origin + "\r\n";
    if (!call.contentType.empty()) request += "Content-Type: " + call.contentType + "\r\n";
    if (!call.token.empty()) request += "X-Brelvane-Token: " + call.token + "\r\n";
    request += "Content-Length: " + std::to_string(call.body.size()) + "\r\n\r\n" + call.body;
    return exchange(server_->port(), request);
  }
  Reply get(const std::string& path, const std::string& host) {
    return exchange(server_->port(), "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }

  std::string token_ = NewPageToken();
  std::unique_ptr<WebServer> server_;
  std::string host_;
  std::atomic<int> calls_{0};
};

TEST_F(WebServerTest, TokenIsNewAndUrlSafe) {
  EXPECT_EQ(token_.size(), 43u);
  EXPECT_EQ(
      token_.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_NE(NewPageToken(), token_);
  EXPECT_EQ(server_->address(), "http://" + host_ + "/#" + token_);
}

TEST_F(WebServerTest, ReplyAndErrorRoundTrip) {
  Reply ok = post(goodCall());
  ASSERT_EQ(ok.status, 200) << ok.head;
  auto body = nlohmann::json::parse(ok.body);
  EXPECT_EQ(body["reply"], R"({"echo":{"hours":1}})");

  Reply failed = post(goodCall(R"({"command":"fail","args":"null"})"));
  ASSERT_EQ(failed.status, 200);
  EXPECT_EQ(nlohmann::json::parse(failed.body)["error"], "it didn’t work");

  Reply noArgs = post(goodCall(R"({"command":"status"})"));
  EXPECT_EQ(nlohmann::json::parse(noArgs.body)["reply"], R"({"echo":null})");

  EXPECT_EQ(post(goodCall("not json")).status, 400);
  EXPECT_EQ(post(goodCall(R"({"args":"{}"})")).status, 400);
}

// "127.0.0.1:<port>" with another valid port.
std::string anotherPort(const std::string& host) {
  const int port = std::stoi(host.substr(host.rfind(':') + 1));
  return "127.0.0.1:" + std::to_string(port % 65535 + 1);
}

TEST_F(WebServerTest, CallsWithoutTheirCredentialsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Call&)> spoil;
  };
  const std::vector<Case> cases = {
      {"no token", [](Call& c) { c.token.clear(); }},
      {"wrong token", [](Call& c) { c.token[0] = c.token[0] == 'A' ? 'B' : 'A'; }},
      {"short token", [](Call& c) { c.token.pop_back(); }},
      {"token with more after it", [](Call& c) { c.token += "A"; }},
      {"token twice", [](Call& c) { c.token += c.token; }},
      {"foreign host", [](Call& c) { c.host = "evil.example:" + c.host.substr(10); }},
      {"localhost", [](Call& c) { c.host = "localhost:" + c.host.substr(10); }},
      {"no host", [](Call& c) { c.host.clear(); }},
      {"host with another port", [](Call& c) { c.host = anotherPort(c.host); }},
      {"foreign origin", [](Call& c) { c.origin = "http://evil.example"; }},
      {"origin with another port", [](Call& c) { c.origin = "http://" + anotherPort(c.host); }},
      {"origin that only starts alike", [](Call& c) { c.origin += ".evil.example"; }},
      {"origin with a longer port", [](Call& c) { c.origin += "0"; }},
      {"no origin", [](Call& c) { c.origin.clear(); }},
      {"null origin", [](Call& c) { c.origin = "null"; }},
      {"form post", [](Call& c) { c.contentType = "application/x-www-form-urlencoded"; }},
      {"plain text", [](Call& c) { c.contentType = "text/plain"; }},
      {"no content type", [](Call& c) { c.contentType.clear(); }},
  };
  for (const Case& c : cases) {
    Call call = goodCall();
    c.spoil(call);
    EXPECT_EQ(post(call).status, 403) << c.what;
  }
  EXPECT_EQ(calls_.load(), 0);

  Call withCharset = goodCall();
  withCharset.contentType = "Application/JSON; charset=utf-8";
  EXPECT_EQ(post(withCharset).status, 200);
}

// A field that decides access comes once, even twice with the right value: the block page's
// reader takes the same head the same way (ParseHttpFields).
TEST_F(WebServerTest, RepeatedAccessFieldsAreRefused) {
  const std::vector<std::pair<std::string, std::function<void(Call&)>>> cases = {
      {"host twice", [](Call& c) { c.host += "\r\nHost: " + c.host; }},
      {"origin twice", [](Call& c) { c.origin += "\r\norigin: " + c.origin; }},
      {"content type twice", [](Call& c) { c.contentType += "\r\nContent-Type: text/plain"; }},
      {"token twice", [](Call& c) { c.token += "\r\nX-Brelvane-Token: " + c.token; }},
  };
  for (const auto& [what, spoil] : cases) {
    Call call = goodCall();
    spoil(call);
    EXPECT_EQ(post(call).status, 400) << what;
  }
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(exchange(server_->port(),
                     "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nHost: " + host_ + "\r\n\r\n")
                .status,
            400);
}

TEST_F(WebServerTest, FilesAreServedWithTheirTypesAndNoStore) {
  Reply index = get("/", host_);
  ASSERT_EQ(index.status, 200);
  EXPECT_NE(index.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(index.head.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(index.head.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
  // The runtime comes first, before any script of the page.
  size_t runtime = index.body.find(std::string("<script src=\"") + kRuntimePath + "\"></script>");
  ASSERT_NE(runtime, std::string::npos);
  EXPECT_LT(runtime, index.body.find("<script", runtime + 1));

  Reply script = get(kRuntimePath, host_);
  ASSERT_EQ(script.status, 200);
  EXPECT_NE(script.head.find("Content-Type: text/javascript"), std::string::npos);
  EXPECT_EQ(script.body, RuntimeScript());

  for (const EmbeddedFile& file : EmbeddedFiles()) {
    Reply reply = get('/' + std::string(file.path) + "?v=1", host_);
    EXPECT_EQ(reply.status, 200) << file.path;
    EXPECT_NE(reply.head.find("Content-Type: " + std::string(file.mimeType)), std::string::npos);
  }
  EXPECT_EQ(get("/missing.js", host_).status, 404);
  EXPECT_EQ(get("/../kit.h", host_).status, 404);
  EXPECT_EQ(get("/", "evil.example:80").status, 403);
}

TEST(EmbeddedFilesTest, MimeTypesByExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"assets/index-abc.CSS", "text/css; charset=utf-8"},
      {"assets/font.woff2", "font/woff2"},
      {"icon.svg", "image/svg+xml"},
      {"icon.png", "image/png"},
      {"data.json", "application/json"},
      {"README", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(MimeTypeFor(path), type) << path;
  EXPECT_NE(FindEmbeddedFile("/"), nullptr);
  EXPECT_EQ(FindEmbeddedFile("/"), FindEmbeddedFile("index.html"));
}

TEST(RuntimeScriptTest, GoesRightAfterTheHead) {
  EXPECT_EQ(WithRuntimeScript("<!doctype html><html><head><title>x</title></head></html>"),
            std::string("<!doctype html><html><head><script src=\"") + kRuntimePath +
                "\"></script><title>x</title></head></html>");
  EXPECT_EQ(WithRuntimeScript("<HEADER></HEADER><Head lang=en>x"),
            std::string("<HEADER></HEADER><Head lang=en><script src=\"") + kRuntimePath +
                "\"></script>x");
}

}  // namespace
}  // namespace brelvane::kit
