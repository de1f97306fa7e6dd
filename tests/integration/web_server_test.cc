#include "kit/web/web_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "kit/embedded_files.h"
#include "tests/fakes/page_client.h"

namespace brelvane::kit {
namespace {

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// A connection to the server with `text` sent on it.
int connectAndSend(uint16_t port, const std::string& text) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  return fd;
}

// What the server sends on fd until it closes the connection; fd is closed.
Reply readReply(int fd) {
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

// One request over a fresh connection, read to the end.
Reply exchange(uint16_t port, const std::string& request) {
  return readReply(connectAndSend(port, request));
}

// "127.0.0.1:<port>" with another valid port.
std::string anotherPortOf(const std::string& host) {
  const int port = std::stoi(host.substr(host.rfind(':') + 1));
  return "127.0.0.1:" + std::to_string(port % 65535 + 1);
}

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(kWebHeadMS, kWebBodyMS); }

  // A server (in place of the one running) with these deadlines for a request's head and body.
  void start(int headMS, int bodyMS) {
    server_.reset();
    auto started = WebServer::Start(
        {0, token_,
         [this](std::string_view command, std::string_view args) -> Result<std::string> {
           calls_.fetch_add(1);
           if (command == "fail") return Fail(ErrorKind::Other, "it didn’t work");
           return std::string(R"({"echo":)") + std::string(args) + "}";
         },
         kWebSlots, headMS, bodyMS});
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(*started);
    host_ = "127.0.0.1:" + std::to_string(server_->port());
    page_ = fakes::PageClient(server_->port(), token_);
  }

  // A call as the page's runtime sends it, signed in the fixture's session; `fields` holds the
  // session's three fields.
  struct Call {
    std::string host, origin, contentType;
    std::vector<std::string> fields;
    std::string body;
  };
  Call goodCall(std::string body = R"({"command":"status","args":"{\"hours\":1}"})") {
    if (page_.session().empty()) {
      EXPECT_TRUE(page_.Open().ok());
    }
    fakes::PageClient::Sent sent = page_.Sign(body);
    return Call{host_, "http://" + host_, "application/json", sent.fields, sent.body};
  }
  Reply post(const Call& call, const std::string& path = "/call") {
    std::string request = "POST " + path + " HTTP/1.1\r\n";
    if (!call.host.empty()) request += "Host: " + call.host + "\r\n";
    if (!call.origin.empty()) request += "Origin: " + call.origin + "\r\n";
    if (!call.contentType.empty()) request += "Content-Type: " + call.contentType + "\r\n";
    for (const std::string& field : call.fields) request += field + "\r\n";
    request += "Content-Length: " + std::to_string(call.body.size()) + "\r\n\r\n" + call.body;
    return exchange(server_->port(), request);
  }
  // The head of a POST that passes every check made before its body is read.
  std::string postHead(const std::string& path, size_t length) {
    return "POST " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  }
  Reply get(const std::string& path, const std::string& host) {
    return exchange(server_->port(), "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }

  std::string token_ = NewPageToken();
  std::unique_ptr<WebServer> server_;
  std::string host_;
  std::atomic<int> calls_{0};
  fakes::PageClient page_{0, token_};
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
  auto ok = page_.Call("status", R"({"hours":1})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)["reply"], R"({"echo":{"hours":1}})");

  auto failed = page_.Call("fail", "null");
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_EQ((*failed)["error"], "it didn’t work");

  Reply noArgs = post(goodCall(R"({"command":"status"})"));
  EXPECT_EQ(nlohmann::json::parse(noArgs.body)["reply"], R"({"echo":null})");

  EXPECT_EQ(post(goodCall("not json")).status, 400);
  EXPECT_EQ(post(goodCall(R"({"args":"{}"})")).status, 400);
}

// The server proves that it holds the secret for the page's own nonce and its own address, and
// never sends the secret or anything made from the secret alone that a page could use again.
TEST_F(WebServerTest, HelloProvesTheSecretWithoutSendingIt) {
  auto hello = [&](const std::string& body, const std::string& origin) {
    return post(Call{host_, origin, "application/json", {}, body}, kHelloPath);
  };
  const std::string nonce = NewPageNonce();
  Reply first = hello(nlohmann::json{{"nonce", nonce}}.dump(), "http://" + host_);
  ASSERT_EQ(first.status, 200) << first.head;
  auto answer = nlohmann::json::parse(first.body);
  const std::string session = answer["session"];
  EXPECT_TRUE(LooksLikePageNonce(session));
  EXPECT_EQ(answer["proof"], PageProof(token_, host_, nonce, session));
  EXPECT_EQ(first.body.find(token_), std::string::npos);
  EXPECT_NE(answer["proof"], PageProof(token_, anotherPortOf(host_), nonce, session))
      << "the proof names the server's own address";

  // A second hello with the same nonce opens another session with another proof.
  Reply again = hello(nlohmann::json{{"nonce", nonce}}.dump(), "http://" + host_);
  EXPECT_NE(nlohmann::json::parse(again.body)["session"], session);

  for (const char* bad : {R"({})", R"({"nonce":"short"})", R"({"nonce":7})", "not json",
                          R"({"nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA/"})"}) {
    EXPECT_EQ(hello(bad, "http://" + host_).status, 400) << bad;
  }
  EXPECT_EQ(hello(nlohmann::json{{"nonce", nonce}}.dump(), "http://evil.example").status, 403);
}

TEST_F(WebServerTest, CallsWithoutTheirCredentialsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Call&)> spoil;
  };
  // The session's fields in the order Sign gives them: session, sequence, code.
  auto value = [](Call& c, size_t index) -> std::string& { return c.fields.at(index); };
  auto flipLast = [](std::string& text) { text.back() = text.back() == 'A' ? 'B' : 'A'; };
  const std::vector<Case> cases = {
      {"no session fields", [](Call& c) { c.fields.clear(); }},
      {"no code", [](Call& c) { c.fields.pop_back(); }},
      {"wrong code", [&](Call& c) { flipLast(value(c, 2)); }},
      {"code of another body", [](Call& c) { c.body = R"({"command":"fail","args":"{}"})"; }},
      {"another sequence number", [&](Call& c) { value(c, 1) += "0"; }},
      {"sequence number 0", [&](Call& c) { value(c, 1) = "X-Brelvane-Sequence: 0"; }},
      {"unknown session", [&](Call& c) { flipLast(value(c, 0)); }},
      {"the secret instead", [&](Call& c) { c.fields = {"X-Brelvane-Token: " + token_}; }},
      {"foreign host", [](Call& c) { c.host = "evil.example:" + c.host.substr(10); }},
      {"localhost", [](Call& c) { c.host = "localhost:" + c.host.substr(10); }},
      {"no host", [](Call& c) { c.host.clear(); }},
      {"host with another port", [](Call& c) { c.host = anotherPortOf(c.host); }},
      {"foreign origin", [](Call& c) { c.origin = "http://evil.example"; }},
      {"origin with another port", [](Call& c) { c.origin = "http://" + anotherPortOf(c.host); }},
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

// Each signed call is taken once: what crossed the connection cannot be sent again, while calls
// that overtake each other on their own connections still get in.
TEST_F(WebServerTest, ASignedCallIsTakenOnce) {
  std::vector<Call> calls;
  for (int i = 0; i < 70; ++i) calls.push_back(goodCall());  // sequence numbers 1 to 70
  EXPECT_EQ(post(calls[3]).status, 200);
  EXPECT_EQ(post(calls[3]).status, 403) << "sent again";
  EXPECT_EQ(post(calls[1]).status, 200) << "overtaken";
  EXPECT_EQ(post(calls[69]).status, 200);
  EXPECT_EQ(post(calls[5]).status, 403) << "64 behind the newest";
  EXPECT_EQ(post(calls[6]).status, 200) << "63 behind the newest";
  EXPECT_EQ(post(calls[6]).status, 403);
  EXPECT_EQ(calls_.load(), 4);

  // The answer is signed for that call alone.
  Call call = goodCall();
  Reply reply = post(call);
  const std::string expected = PageReplyMac(page_.sessionKey(), 71, reply.body);
  EXPECT_NE(reply.head.find("X-Brelvane-Mac: " + expected + "\r\n"), std::string::npos)
      << reply.head;
}

// A reloaded page holds a session's key, not the secret: it opens a new session keyed by the old
// one and, signed in, gets the secret back for the program's next run.
TEST_F(WebServerTest, AKeptSessionOpensAnotherAndGetsTheSecret) {
  ASSERT_TRUE(page_.Open().ok());
  auto postBody = [&](const std::string& path, std::vector<std::string> fields,
                      const std::string& body) {
    return post(Call{host_, "http://" + host_, "application/json", std::move(fields), body}, path);
  };
  const std::string nonce = NewPageNonce();
  Reply hello = postBody(kHelloPath, {},
                         nlohmann::json{{"nonce", nonce}, {"resume", page_.session()}}.dump());
  ASSERT_EQ(hello.status, 200);
  auto answer = nlohmann::json::parse(hello.body);
  const std::string session = answer["session"];
  EXPECT_EQ(answer["proof"], PageProof(page_.sessionKey(), host_, nonce, session));
  const std::string key = PageSessionKey(page_.sessionKey(), host_, nonce, session);

  const std::string body = "{}";
  Reply secret = postBody(kSecretPath,
                          {"X-Brelvane-Session: " + session, "X-Brelvane-Sequence: 1",
                           "X-Brelvane-Mac: " + PageCallMac(key, 1, body)},
                          body);
  ASSERT_EQ(secret.status, 200);
  EXPECT_EQ(nlohmann::json::parse(secret.body)["secret"], token_);
  EXPECT_NE(secret.head.find("X-Brelvane-Mac: " + PageReplyMac(key, 1, secret.body)),
            std::string::npos);

  // Without a signature nothing comes back, and a session of another run resumes nothing.
  EXPECT_EQ(postBody(kSecretPath, {}, body).status, 403);
  Reply stale =
      postBody(kHelloPath, {}, nlohmann::json{{"nonce", nonce}, {"resume", NewPageNonce()}}.dump());
  EXPECT_EQ(stale.status, 403);
  EXPECT_EQ(stale.body.find("proof"), std::string::npos);
}

// A field that decides access comes once, even twice with the right value: the block page's
// reader takes the same head the same way (ParseHttpFields).
TEST_F(WebServerTest, RepeatedAccessFieldsAreRefused) {
  const std::vector<std::pair<std::string, std::function<void(Call&)>>> cases = {
      {"host twice", [](Call& c) { c.host += "\r\nHost: " + c.host; }},
      {"origin twice", [](Call& c) { c.origin += "\r\norigin: " + c.origin; }},
      {"content type twice", [](Call& c) { c.contentType += "\r\nContent-Type: text/plain"; }},
      {"session twice", [](Call& c) { c.fields.push_back(c.fields[0]); }},
      {"sequence twice", [](Call& c) { c.fields.push_back(c.fields[1]); }},
      {"code twice", [](Call& c) { c.fields.push_back(c.fields[2]); }},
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

// One local client holds a few hundred connections that never finish their requests: each new one
// takes the place of the oldest, and another client's files and calls are answered all the same,
// long before any of the held connections reaches its deadline.
TEST_F(WebServerTest, SlowClientsDoNotLockOthersOut) {
  const std::vector<std::pair<std::string, std::string>> stalls = {
      {"head cut short", "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n"},
      {"part of the body", postHead("/call", 100) + "{\"command\""},
  };
  for (const auto& [what, sent] : stalls) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<int> held;
    for (int i = 0; i < 300; ++i) held.push_back(connectAndSend(server_->port(), sent));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(get("/", host_).status, 200) << what << ", file " << i;
      auto reply = page_.Call("status", "{}");
      EXPECT_TRUE(reply.ok()) << what << ", call " << i << ": "
                              << (reply.ok() ? "" : reply.error());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kWebHeadMS))
        << what;
    for (int fd : held) close(fd);
  }
}

// The head has a deadline of its own from the accept, however the client trickles it; the body
// then has its own, so a head that took its time does not cut the body short.
TEST_F(WebServerTest, TheHeadAndTheBodyHaveDeadlinesOfTheirOwn) {
  constexpr int kHeadMS = 300;
  start(kHeadMS, 30'000);
  const auto started = std::chrono::steady_clock::now();
  int trickled = connectAndSend(server_->port(), "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nX: ");
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
    send(trickled, "a", 1, MSG_NOSIGNAL);
    pollfd ready{trickled, POLLIN, 0};
    closed = poll(&ready, 1, 50) == 1;
  }
  if (!closed) close(trickled);
  ASSERT_TRUE(closed) << "still open long after the head's deadline";
  EXPECT_EQ(readReply(trickled).status, 0);

  const std::string body = nlohmann::json{{"nonce", NewPageNonce()}}.dump();
  int slow = connectAndSend(server_->port(), postHead(kHelloPath, body.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kHeadMS));  // past the head's deadline
  send(slow, body.data(), body.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readReply(slow).status, 200);
}

// A server that stops ends the connections still sending their requests at once, not at their
// deadlines.
TEST_F(WebServerTest, StoppingClosesTheWaitingConnections) {
  start(60'000, 60'000);
  int stalled = connectAndSend(server_->port(), "GET / HTTP/1.1\r\n");
  // Connections are taken in order: once a later one is answered, this one is being served.
  ASSERT_EQ(get("/", host_).status, 200);
  const auto started = std::chrono::steady_clock::now();
  server_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(readReply(stalled).status, 0);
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
