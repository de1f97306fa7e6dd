// Rules, lists, settings, device names and hidden devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/unit/store_fixture.h"

namespace brelvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Flattens Store::Rules into "domain allow|block createdAt" strings in the order Rules returns
// them, so one ElementsAre checks order, kind and time at once. A failed read records a test
// failure and yields an empty list.
std::vector<std::string> ruleTexts(Store& store) {
  Result<std::vector<Rule>> rules = store.Rules();
  EXPECT_TRUE(rules.ok()) << rules.error();
  std::vector<std::string> out;
  if (rules.ok()) {
    for (const Rule& r : *rules) {
      out.push_back(r.Domain + (r.Kind == RuleKind::Allow ? " allow " : " block ") +
                    std::to_string(r.CreatedAt));
    }
  }
  return out;
}

TEST_F(StoreTest, SetRuleUpsertsMovesToTopAndDeletes) {
  Store& store = open();
  ASSERT_TRUE(store.SetRule("a.example", RuleKind::Block, 10).ok());
  ASSERT_TRUE(store.SetRule("b.example", RuleKind::Allow, 20).ok());
  // The newest CreatedAt comes first: b.example at 20 before a.example at 10.
  EXPECT_THAT(ruleTexts(store), ElementsAre("b.example allow 20", "a.example block 10"));

  // Setting a known domain again replaces both its kind and its time. Its new time 30 is the
  // newest, so it moves above b.example.
  ASSERT_TRUE(store.SetRule("a.example", RuleKind::Allow, 30).ok());
  EXPECT_THAT(ruleTexts(store), ElementsAre("a.example allow 30", "b.example allow 20"));

  // A kind of nullopt deletes the rule. Deleting a domain that never had a rule still reports
  // success.
  ASSERT_TRUE(store.SetRule("b.example", std::nullopt, 40).ok());
  ASSERT_TRUE(store.SetRule("never.example", std::nullopt, 40).ok());
  EXPECT_THAT(ruleTexts(store), ElementsAre("a.example allow 30"));
}

// Only exactly "allow" allows; anything else stored reads as block.
TEST_F(StoreTest, StoredKindsReadAsAllowOnlyWhenExactlyAllow) {
  Store& store = open();
  // Rows go in over the second connection, past SetRule, so the stored kind can have any casing,
  // padding or be empty.
  sideExec(
      "INSERT INTO rules VALUES('a.example','allow',1),('b.example','Allow',2),"
      "('c.example','ALLOW',3),('d.example','allow ',4),('e.example','',5),"
      "('f.example','block',6);");
  Result<RuleTable> table = store.RuleMap();
  ASSERT_TRUE(table.ok());
  EXPECT_THAT(*table, UnorderedElementsAre(
                          Pair("a.example", RuleKind::Allow), Pair("b.example", RuleKind::Block),
                          Pair("c.example", RuleKind::Block), Pair("d.example", RuleKind::Block),
                          Pair("e.example", RuleKind::Block), Pair("f.example", RuleKind::Block)));
  // back() is the oldest rule (CreatedAt 1), a.example. Its JSON keeps the key order domain, kind,
  // createdAt, with the kind as a lowercase word.
  nlohmann::ordered_json j = store.Rules()->back();
  EXPECT_EQ(j.dump(), R"({"domain":"a.example","kind":"allow","createdAt":1})");
}

TEST_F(StoreTest, ListLifecycle) {
  Store& store = open();
  Result<int64_t> id = store.AddList("Mine", "https://lists.example/mine.txt", "custom");
  ASSERT_TRUE(id.ok()) << id.error();
  // A fresh store already holds seven lists (seven remain after the removal below), so the first
  // added list gets id 8.
  EXPECT_EQ(*id, 8);

  // Only the URL repeats; the name and category differ. Uniqueness is therefore judged on the URL
  // alone.
  Result<int64_t> again = store.AddList("Other", "https://lists.example/mine.txt", "ads");
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error(), HasSubstr("UNIQUE"));
  EXPECT_EQ(again.kind(), ErrorKind::Exists) << "adding a list branches on it";

  ASSERT_TRUE(store.ListRefreshed(*id, 1234, 5000).ok());
  // A failure sets Error but keeps the domain count and update time from the refresh before it.
  ASSERT_TRUE(store.ListFailed(*id, "HTTP 503").ok());
  BlockList mine = store.Lists()->back();
  EXPECT_EQ(mine.Name, "Mine") << "the failed add changed nothing";
  EXPECT_TRUE(mine.Enabled);
  EXPECT_EQ(mine.Domains, 1234);
  EXPECT_EQ(mine.UpdatedAt, 5000);
  EXPECT_EQ(mine.Error, "HTTP 503");
  EXPECT_FALSE(mine.BuiltIn);

  // A later successful refresh clears the stored error, as the has_value check below shows.
  ASSERT_TRUE(store.ListRefreshed(*id, 1300, 6000).ok());
  ASSERT_TRUE(store.SetListEnabled(*id, false).ok());
  mine = store.Lists()->back();
  EXPECT_FALSE(mine.Error.has_value());
  EXPECT_FALSE(mine.Enabled);
  nlohmann::ordered_json j = mine;
  EXPECT_EQ(j.dump(),
            R"({"id":8,"name":"Mine","url":"https://lists.example/mine.txt","enabled":false,)"
            R"("domains":1300,"updatedAt":6000,"error":null,"category":"custom","builtIn":false})");

  // Removing the added list leaves the seven lists a fresh store starts with.
  ASSERT_TRUE(store.RemoveList(*id).ok());
  EXPECT_EQ(store.Lists()->size(), 7u);
}

// Matching is exact. Upper-casing one character, appending a slash or a space, or dropping the
// last character each make the URL no longer built in.
TEST(BuiltinListURL, MatchesOnlyByteForByte) {
  std::string url(BuiltinLists()[1].URL);
  EXPECT_TRUE(IsBuiltinListURL(url));
  std::string upper = url;
  upper[8] = static_cast<char>(std::toupper(upper[8]));
  for (const std::string& variant : {upper, url + "/", url + " ", url.substr(0, url.size() - 1)}) {
    EXPECT_FALSE(IsBuiltinListURL(variant)) << variant;
  }
}

TEST_F(StoreTest, SettingTellsMissingFromEmptyFromFailed) {
  Store& store = open();
  // The Setting result has three states: nullopt for a key never set, "" for a stored empty value,
  // and an error when the read itself fails.
  Result<std::optional<std::string>> missing = store.Setting("flag_welcomed");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store.SetSetting("flag_welcomed", "").ok());
  Result<std::optional<std::string>> empty = store.Setting("flag_welcomed");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, std::optional<std::string>(""));

  ASSERT_TRUE(store.SetSetting("flag_welcomed", "0").ok());
  EXPECT_EQ(store.Setting("flag_welcomed")->value_or("?"), "0");

  // Reached through the seam the system-DNS controller uses.
  SettingsAccess& seam = store;
  ASSERT_TRUE(seam.SetSetting("dns_backup", R"({"Wi-Fi":[]})").ok());
  EXPECT_EQ(seam.Setting("dns_backup")->value_or(""), R"({"Wi-Fi":[]})");

  // With the table gone, the read fails and carries SQLite's message rather than looking like a
  // missing key.
  sideExec("DROP TABLE settings;");
  Result<std::optional<std::string>> failed = store.Setting("flag_welcomed");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), HasSubstr("no such table"));
}

TEST_F(StoreTest, DeviceNamesKeepEmptyNamesAndForgetAbsentOnes) {
  Store& store = open();
  const std::string odd("caf\xe9\0x", 6);  // not UTF-8, with a NUL: stored as given
  ASSERT_TRUE(store.SetDeviceName("aa:bb:cc:dd:ee:ff", "Kitchen").ok());
  // An empty name is stored as a real entry; only nullopt removes one.
  ASSERT_TRUE(store.SetDeviceName("192.168.1.9", "").ok());
  ASSERT_TRUE(store.SetDeviceName("11:22:33:44:55:66", odd).ok());
  // Setting a name again overwrites Kitchen with Hall.
  ASSERT_TRUE(store.SetDeviceName("aa:bb:cc:dd:ee:ff", "Hall").ok());
  ASSERT_TRUE(store.SetDeviceName("gone", "x").ok());
  // nullopt forgets the device, so "gone" is absent from the map below.
  ASSERT_TRUE(store.SetDeviceName("gone", std::nullopt).ok());
  Result<std::unordered_map<std::string, std::string>> names = store.DeviceNames();
  ASSERT_TRUE(names.ok());
  EXPECT_THAT(*names,
              UnorderedElementsAre(Pair("aa:bb:cc:dd:ee:ff", "Hall"), Pair("192.168.1.9", ""),
                                   Pair("11:22:33:44:55:66", odd)));
}

TEST_F(StoreTest, HidingAgainMovesTheTime) {
  Store& store = open();
  // Hiding a hidden device again replaces its time (100 becomes 200) rather than keeping the first
  // one.
  ASSERT_TRUE(store.HideDevice("aa:bb:cc:dd:ee:ff", 100).ok());
  ASSERT_TRUE(store.HideDevice("10.0.0.7", 150).ok());
  ASSERT_TRUE(store.HideDevice("aa:bb:cc:dd:ee:ff", 200).ok());
  Result<std::unordered_map<std::string, int64_t>> hidden = store.HiddenDevices();
  ASSERT_TRUE(hidden.ok());
  EXPECT_THAT(*hidden, UnorderedElementsAre(Pair("aa:bb:cc:dd:ee:ff", 200), Pair("10.0.0.7", 150)));
}

TEST_F(StoreTest, TableReadersReportTheDatabaseError) {
  Store& store = open();
  // Each reader must return an error instead of an empty map when its table is missing; a rule
  // write fails the same way.
  sideExec("DROP TABLE rules; DROP TABLE device_names; DROP TABLE hidden_devices;");
  EXPECT_FALSE(store.RuleMap().ok());
  EXPECT_FALSE(store.DeviceNames().ok());
  EXPECT_FALSE(store.HiddenDevices().ok());
  EXPECT_FALSE(store.SetRule("a.example", RuleKind::Block, 1).ok());
}

}  // namespace
}  // namespace brelvane::testing
