// The page's calls through the headless web backend to the real bridge and engine: what the page
// sends over HTTP reaches App::Call, and the reply or the error text comes back unchanged.
#include <nlohmann/json.hpp>

#include "app/bridge.h"
#include "kit/web/web_server.h"
#include "tests/fakes/page_client.h"
#include "tests/unit/engine_fixture.h"

namespace brelvane::testing {
namespace {

using nlohmann::json;

class RecordingShell : public ShellHooks {
 public:
  void syncAutostart(bool) override {}
  Result<void> installUpdate() override {
    return Fail(ErrorKind::NotFound, "Updates aren’t set up in this version");
  }
  void refreshTray() override { trayKicks.fetch_add(1); }
  std::atomic<int> trayKicks{0};
};

class BridgeWebTest : public EngineTest {
 protected:
  void SetUp() override {
    net->Set(Addr("192.168.1.20"), std::nullopt);  // no gateway: no reverse lookups
    Open(5353);
    app = std::make_unique<App>(*engine, shell);
    kit::WebServer::Options options;
    options.token = token;
    options.call = [this](std::string_view command, std::string_view args) {
      return app->Call(command, args);
    };
    Result<std::unique_ptr<kit::WebServer>> started = kit::WebServer::Start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error();
    server = std::move(*started);
    page = fakes::PageClient(server->port(), token);
  }
  void TearDown() override { server.reset(); }

  // The body of the answer to POST /call, signed as the page's runtime signs it.
  json call(const std::string& command, std::optional<std::string> args) {
    json body = {{"command", command}};
    if (args) body["args"] = *args;
    if (page.session().empty()) {
      EXPECT_TRUE(page.Open().ok());
    }
    fakes::PageClient::Sent sent = page.Sign(body.dump());
    fakes::HttpExchange answer =
        fakes::PostToInterface(server->port(), "/call", sent.body, sent.fields);
    EXPECT_EQ(answer.status, 200) << answer.head;
    json parsed = json::parse(answer.body, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << answer.body;
    return parsed;
  }

  RecordingShell shell;
  std::unique_ptr<App> app;
  std::string token = kit::NewPageToken();
  std::unique_ptr<kit::WebServer> server;
  fakes::PageClient page{0, token};
};

TEST_F(BridgeWebTest, RepliesAndErrorsRoundTrip) {
  json status = call("status", "{}");
  ASSERT_TRUE(status.contains("reply")) << status.dump();
  json reply = json::parse(status["reply"].get<std::string>(), nullptr, false);
  EXPECT_EQ(reply["port"], 5353);
  EXPECT_EQ(reply["platform"], "macos");
  EXPECT_EQ(reply["pausedUntil"], nullptr);

  // Without arguments the call is the same as with {}.
  EXPECT_EQ(call("status", std::nullopt)["reply"], status["reply"]);

  EXPECT_EQ(call("pause", R"({"minutes":5})")["reply"], "null");
  EXPECT_EQ(shell.trayKicks.load(), 1);
  json paused = json::parse(call("status", "{}")["reply"].get<std::string>());
  EXPECT_EQ(paused["pausedUntil"], kStartMS + 5 * 60'000);

  EXPECT_EQ(call("nonsense", "{}")["error"], "unknown command nonsense");
  EXPECT_EQ(call("overview", R"({"hours":-1})")["error"],
            "bad hours for overview: expected an unsigned 32-bit integer, got -1");
  EXPECT_EQ(call("install_update", "{}")["error"], "Updates aren’t set up in this version");
}

}  // namespace
}  // namespace brelvane::testing
