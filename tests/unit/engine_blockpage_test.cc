// The block page over the real engine: the engine's token, filter, security lists, alerts,
// device label and rule change are what the page uses.
#include "core/services/blockpage/engine_blockpage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "tests/fakes/engine_test_peer.h"
#include "tests/unit/engine_fixture.h"

namespace brelvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class EngineBlockPageTest : public EngineTest {
 protected:
  // Empties the store's lists, adds an ads list and a security list with their files written
  // directly, and rebuilds the index, so both names block before the page host is built over the
  // engine.
  void SetUp() override {
    Open();
    Result<std::vector<BlockList>> lists = StoreOf(*engine).Lists();
    ASSERT_TRUE(lists.ok()) << lists.error();
    for (const BlockList& list : *lists) ASSERT_TRUE(StoreOf(*engine).RemoveList(list.ID).ok());
    AddListWith("Ads", "ads", "ads.shop.test\n");
    AddListWith("Scams", "security", "evil.scam.test\n");
    ASSERT_TRUE(EngineTestPeer(*engine).RebuildListIndex().ok());
    pageHost = std::make_unique<EngineBlockPageHost>(*engine);
  }

  void AddListWith(const std::string& name, const std::string& category, const std::string& text) {
    // The address only gives each list a distinct URL in the store; its names come from the file
    // written at listPath.
    Result<int64_t> id =
        StoreOf(*engine).AddList(name, "http://127.0.0.1:9/" + name + ".txt", category);
    ASSERT_TRUE(id.ok()) << id.error();
    const std::string path = EngineTestPeer(*engine).listPath(*id);
    ASSERT_TRUE(WriteFileAtomically(path, path + ".part", text, 0644).ok());
  }

  // Builds a browser-like request and answers it with RespondPage's remaining arguments left at
  // their defaults.
  PageResponse send(const std::string& method, const std::string& path, const std::string& host,
                    const IPAddr& client, const std::string& body = "") {
    PageRequest request;
    request.Method = method;
    request.Path = path;
    request.Host = host;
    request.Accept = "text/html";
    request.Body = body;
    return RespondPage(*pageHost, request, client);
  }

  std::unique_ptr<EngineBlockPageHost> pageHost;
};

TEST_F(EngineBlockPageTest, PagesCarryTheEnginesTokenOnlyForThisComputer) {
  const std::string token = engine->PageToken();
  // 32 characters; the token must show up on a page only when the client is loopback.
  ASSERT_EQ(token.size(), 32u);
  EXPECT_THAT(send("GET", "/", "ads.shop.test", Addr("127.0.0.1")).Body, HasSubstr(token));
  EXPECT_THAT(send("GET", "/", "ads.shop.test", Addr("192.168.1.30")).Body, Not(HasSubstr(token)));
  // Even for loopback, a page blocked by a security list carries no token.
  PageResponse scam = send("GET", "/", "evil.scam.test", Addr("127.0.0.1"));
  EXPECT_THAT(scam.Body, HasSubstr("known scam or malware sites"));
  EXPECT_THAT(scam.Body, Not(HasSubstr(token)));
}

TEST_F(EngineBlockPageTest, RequestRaisesTheEnginesAlertOnce) {
  // The same device asking twice for the same name raises a single alert.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(send("POST", "/__brelvane/request", "ads.shop.test", Addr("192.168.1.30")).Status,
              200);
  }
  Result<std::vector<Alert>> alerts = engine->alerts().Alerts();
  ASSERT_TRUE(alerts.ok()) << alerts.error();
  ASSERT_EQ(alerts->size(), 1u);
  EXPECT_EQ((*alerts)[0].Kind, "request");
  EXPECT_EQ((*alerts)[0].Title, "A device at 192.168.1.30 asked to unblock ads.shop.test");
  EXPECT_EQ((*alerts)[0].Domain, "ads.shop.test");
}

// Another user's program on this computer asks from a loopback address, but is not this
// computer: its request is told apart from the owner's own.
TEST_F(EngineBlockPageTest, AnotherUsersRequestIsNotThisComputers) {
  PageRequest request;
  request.Method = "POST";
  request.Path = "/__brelvane/request";
  request.Host = "ads.shop.test";
  // The last argument marks a request from the owner of this computer: false keeps the alert under
  // the loopback address, true names the device by its label.
  EXPECT_EQ(RespondPage(*pageHost, request, Addr("127.0.0.1"), kHttpPort, false).Status, 200);
  request.Host = "evil.scam.test";
  EXPECT_EQ(RespondPage(*pageHost, request, Addr("127.0.0.1"), kHttpPort, true).Status, 200);
  Result<std::vector<Alert>> alerts = engine->alerts().Alerts();
  ASSERT_TRUE(alerts.ok()) << alerts.error();
  std::vector<std::string> titles;
  for (const Alert& alert : *alerts) titles.push_back(alert.Title);
  EXPECT_THAT(titles, ::testing::UnorderedElementsAre(
                          "A device at 127.0.0.1 asked to unblock ads.shop.test",
                          "This Test Mac asked to unblock evil.scam.test"));
}

// A neighbour that asks to unblock name after name, or many neighbours at once, raise at most
// 10 alerts a device and 30 in all per hour; the rest are counted in one summary alert of the
// hour, updated as they come, and only the summary's first appearance notifies.
TEST_F(EngineBlockPageTest, RequestFloodsAreCountedInOneSummaryAnHour) {
  // A block rule on flood.test gives the generated names something to be blocked by, so each
  // request is accepted.
  ASSERT_TRUE(engine->reports().SetRule("flood.test", "block").ok());
  std::atomic<int> notes{0};
  // Counts notifications; each step's expected total is cumulative.
  engine->alerts().SetNotifier([&notes](const std::string&, const std::string&) { ++notes; });
  auto ask = [this](const std::string& device, const std::string& prefix, int from, int to) {
    for (int i = from; i < to; ++i) {
      PageResponse r = send("POST", "/__brelvane/request",
                            prefix + std::to_string(i) + ".flood.test", Addr(device));
      ASSERT_EQ(r.Status, 200);
    }
  };
  struct Step {
    const char* what;
    std::function<void()> run;
    size_t requestRows;                  // alerts naming a site, in all
    std::vector<std::string> summaries;  // the summary titles, newest first
    int notes;                           // notifications, in all
  };
  // 40 names from one device give 10 rows and 30 in the summary, with 11 notifications. Repeating
  // them adds nothing. Four more devices at 10 each add 20 rows up to 30 in all, raising the
  // summary to 50 and notifying 20 more times (31). The next hour gives 10 rows and a new summary
  // of 1 (42).
  const Step steps[] = {
      {"40 names from one device",
       [&] { ask("192.168.1.30", "h", 0, 40); },
       10,
       {"30 more requests to unblock sites this hour"},
       11},
      {"the same 40 names again",
       [&] { ask("192.168.1.30", "h", 0, 40); },
       10,
       {"30 more requests to unblock sites this hour"},
       11},
      {"four more devices, 10 names each",
       [&] {
         for (const char* device : {"192.168.1.31", "192.168.1.32", "fd00::33", "10.0.0.34"}) {
           ask(device, "g", 0, 10);
         }
       },
       30,
       {"50 more requests to unblock sites this hour"},
       31},
      {"the next hour",
       [&] {
         // Advancing a full hour starts new counts, so the same device gets 10 more rows and a
         // fresh summary.
         clock.Advance(AlertGate::kHourMS);
         ask("192.168.1.30", "h", 40, 51);
       },
       40,
       {"1 more request to unblock a site this hour",
        "50 more requests to unblock sites this hour"},
       42},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    Result<std::vector<Alert>> alerts = engine->alerts().Alerts();
    ASSERT_TRUE(alerts.ok()) << alerts.error();
    size_t requestRows = 0;
    std::vector<std::string> summaries;
    for (const Alert& a : *alerts) {
      EXPECT_EQ(a.Kind, "request");
      // Alerts without a Domain are the hourly summaries.
      if (a.Domain) {
        ++requestRows;
      } else {
        summaries.push_back(a.Title);
        EXPECT_THAT(a.Detail, HasSubstr("asked more often than Brelvane shows in an hour"));
      }
    }
    EXPECT_EQ(requestRows, step.requestRows);
    EXPECT_EQ(summaries, step.summaries);
    EXPECT_EQ(notes.load(), step.notes);
  }
}

// A host asked for with its final dot is the same name; the page reloads itself only for a name
// that is really not blocked.
TEST_F(EngineBlockPageTest, AFinalDotIsNoOtherName) {
  // A single final dot, letter case and a port all leave the name as ads.shop.test; two dots, the
  // parent name and a lone dot are other names, not blocked, and get the reloading page.
  struct Case {
    const char* host;
    bool blocked;
  } cases[] = {
      {"ads.shop.test", true},    {"ads.shop.test.", true}, {"Ads.Shop.Test.:80", true},
      {"ads.shop.test..", false}, {"shop.test.", false},    {".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Result<PageRequest> request = ParsePageRequest(std::string("GET / HTTP/1.1\r\nHost: ") +
                                                   c.host + "\r\nAccept: text/html\r\n\r\n");
    ASSERT_TRUE(request.ok()) << request.error();
    PageResponse page = RespondPage(*pageHost, *request, Addr("192.168.1.30"));
    EXPECT_EQ(page.Status, 200);
    if (c.blocked) {
      EXPECT_THAT(page.Body, HasSubstr("ads.shop.test is blocked"));
    } else {
      EXPECT_THAT(page.Body, HasSubstr("Opening the site"));
    }
  }
  // The page under the dotted name asks from the dotted origin.
  Result<PageRequest> post = ParsePageRequest(
      "POST /__brelvane/request HTTP/1.1\r\nHost: ads.shop.test.\r\nOrigin: "
      "http://ads.shop.test.\r\n\r\n");
  ASSERT_TRUE(post.ok()) << post.error();
  EXPECT_EQ(RespondPage(*pageHost, *post, Addr("192.168.1.30")).Status, 200);
  Result<std::vector<Alert>> alerts = engine->alerts().Alerts();
  ASSERT_TRUE(alerts.ok()) << alerts.error();
  ASSERT_EQ(alerts->size(), 1u);
  EXPECT_EQ((*alerts)[0].Domain, "ads.shop.test");
}

TEST_F(EngineBlockPageTest, UnblockStoresAnAllowRule) {
  const std::string form = "token=" + engine->PageToken();
  // Even with the token and from loopback, a name blocked by a security list cannot be unblocked:
  // 403.
  EXPECT_EQ(send("POST", "/__brelvane/unblock", "evil.scam.test", Addr("127.0.0.1"), form).Status,
            403);
  EXPECT_EQ(send("POST", "/__brelvane/unblock", "ads.shop.test", Addr("127.0.0.1"), form).Status,
            200);
  // The stored allow rule takes effect in the filter at once.
  EXPECT_EQ(engine->filter().Check("ads.shop.test").State, kVerdictAllowed);
  Result<std::vector<Rule>> rules = engine->reports().Rules();
  ASSERT_TRUE(rules.ok()) << rules.error();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].Domain, "ads.shop.test");
  EXPECT_EQ((*rules)[0].Kind, RuleKind::Allow);
}

}  // namespace
}  // namespace brelvane::testing
