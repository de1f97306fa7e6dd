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
  void SetUp() override {
    Open();
    Result<std::vector<BlockList>> lists = engine->store().Lists();
    ASSERT_TRUE(lists.ok()) << lists.error();
    for (const BlockList& list : *lists) ASSERT_TRUE(engine->store().RemoveList(list.ID).ok());
    AddListWith("Ads", "ads", "ads.shop.test\n");
    AddListWith("Scams", "security", "evil.scam.test\n");
    ASSERT_TRUE(EngineTestPeer(*engine).RebuildListIndex().ok());
    pageHost = std::make_unique<EngineBlockPageHost>(*engine);
  }

  void AddListWith(const std::string& name, const std::string& category, const std::string& text) {
    Result<int64_t> id =
        engine->store().AddList(name, "http://127.0.0.1:9/" + name + ".txt", category);
    ASSERT_TRUE(id.ok()) << id.error();
    const std::string path = EngineTestPeer(*engine).listPath(*id);
    ASSERT_TRUE(WriteFileAtomically(path, path + ".part", text, 0644).ok());
  }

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
  ASSERT_EQ(token.size(), 32u);
  EXPECT_THAT(send("GET", "/", "ads.shop.test", Addr("127.0.0.1")).Body, HasSubstr(token));
  EXPECT_THAT(send("GET", "/", "ads.shop.test", Addr("192.168.1.30")).Body, Not(HasSubstr(token)));
  PageResponse scam = send("GET", "/", "evil.scam.test", Addr("127.0.0.1"));
  EXPECT_THAT(scam.Body, HasSubstr("known scam or malware sites"));
  EXPECT_THAT(scam.Body, Not(HasSubstr(token)));
}

TEST_F(EngineBlockPageTest, RequestRaisesTheEnginesAlertOnce) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(send("POST", "/__brelvane/request", "ads.shop.test", Addr("192.168.1.30")).Status,
              200);
  }
  Result<std::vector<Alert>> alerts = engine->Alerts();
  ASSERT_TRUE(alerts.ok()) << alerts.error();
  ASSERT_EQ(alerts->size(), 1u);
  EXPECT_EQ((*alerts)[0].Kind, "request");
  EXPECT_EQ((*alerts)[0].Title, "A device at 192.168.1.30 asked to unblock ads.shop.test");
  EXPECT_EQ((*alerts)[0].Domain, "ads.shop.test");
}

TEST_F(EngineBlockPageTest, UnblockStoresAnAllowRule) {
  const std::string form = "token=" + engine->PageToken();
  EXPECT_EQ(send("POST", "/__brelvane/unblock", "evil.scam.test", Addr("127.0.0.1"), form).Status,
            403);
  EXPECT_EQ(send("POST", "/__brelvane/unblock", "ads.shop.test", Addr("127.0.0.1"), form).Status,
            200);
  EXPECT_EQ(engine->filter().Check("ads.shop.test").State, kVerdictAllowed);
  Result<std::vector<Rule>> rules = engine->reports().Rules();
  ASSERT_TRUE(rules.ok()) << rules.error();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].Domain, "ads.shop.test");
  EXPECT_EQ((*rules)[0].Kind, RuleKind::Allow);
}

}  // namespace
}  // namespace brelvane::testing
