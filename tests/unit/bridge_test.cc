// Tests of the command bridge against a real engine on a temporary data folder, with the fake
// system tools, a downloader that serves lists from memory and a shell that records its hooks.
// The engine has no gateway, so no reverse lookup is sent anywhere: these tests open no socket.
#include "app/bridge.h"

#include <stdlib.h>

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/lists/lists.h"
#include "core/store/sqlite.h"
#include "core/store/store_rollup.h"
#include "tests/unit/engine_fixture.h"

namespace brelvane::testing {
namespace {

using nlohmann::json;

// Calls reach the shell from many threads, so the autostart record is kept under the mutex and the
// tray count is atomic. installUpdate always fails with NotFound and that text.
class FakeShell : public ShellHooks {
 public:
  void syncAutostart(bool on) override {
    std::lock_guard lock(mu);
    autostart.push_back(on);
  }
  Result<void> installUpdate() override {
    return Fail(ErrorKind::NotFound, "Updates aren’t set up in this version");
  }
  void refreshTray() override { trayKicks.fetch_add(1); }

  std::mutex mu;
  std::vector<bool> autostart;
  std::atomic<int> trayKicks{0};
};

class BridgeTest : public EngineTest {
 protected:
  BridgeTest() {
    net->Set(Addr("192.168.1.20"), std::nullopt);
    // Serves list bodies from the in-memory map under its lock; any URL not in the map fails as an
    // Upstream error.
    download = [this](std::stop_token, std::string_view url) -> Result<std::string> {
      std::lock_guard lock(servedMu);
      auto found = served.find(std::string(url));
      if (found == served.end()) return Fail(ErrorKind::Upstream, "not found: " + std::string(url));
      return found->second;
    };
    // Adds up the requested milliseconds instead of waiting, so tests can check the total wait
    // instantly.
    options.sleep = [this](int64_t ms) { slept.fetch_add(ms); };
  }
  ~BridgeTest() override {
    // The app is destroyed before the engine it was built on.
    app.reset();
    engine.reset();
  }

  App& MakeApp() {
    // Reply and ErrorOf dereference app, so a test must call MakeApp before either.
    Open();
    app = std::make_unique<App>(*engine, shell, options);
    return *app;
  }

  // The parsed reply of a call that must succeed.
  json Reply(std::string_view command, std::string_view args = "{}") {
    Result<std::string> reply = app->Call(command, args);
    EXPECT_TRUE(reply.ok()) << command << " " << args << ": " << reply.error();
    // On failure a failure is recorded and an empty json is returned, so later checks fail rather
    // than crash.
    if (!reply.ok()) return json();
    json parsed = json::parse(*reply, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << *reply;
    return parsed;
  }

  std::string ErrorOf(std::string_view command, std::string_view args) {
    Result<std::string> reply = app->Call(command, args);
    EXPECT_FALSE(reply.ok()) << command << " " << args << " replied " << reply.value_or("");
    return reply.error();
  }

  void Sql(const std::string& sql) {
    // Each script opens its own connection to the data folder's database file.
    Result<Database> db = Database::Open(dataDir + "/brelvane.db");
    ASSERT_TRUE(db.ok()) << db.error();
    Result<void> done = db->ExecScript(sql);
    ASSERT_TRUE(done.ok()) << done.error() << " in " << sql;
  }

  // A query-log row `minutesAgo` before the test's start time.
  void Query(int minutesAgo, const std::string& client, const std::string& domain, int action = 0) {
    // ts is kStartMS minus whole minutes; for example minutesAgo 3 gives kStartMS - 180000. A
    // negative value places the row after the start time. qtype is 1, the source is NULL and
    // latency is 3.
    Sql("INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) VALUES(" +
        std::to_string(kStartMS - minutesAgo * 60'000) + ",'" + client + "','" + domain + "',1," +
        std::to_string(action) + ",NULL,3)");
    // Reports read the running counts, so every inserted row must be followed by a rebuild.
    Recount();
  }

  // Rows written straight into the log need the running counts made again.
  void Recount() {
    Result<Database> db = Database::Open(dataDir + "/brelvane.db");
    ASSERT_TRUE(db.ok()) << db.error();
    // RebuildRollup runs inside an immediate transaction that is committed here.
    Result<Transaction> tx = Transaction::Begin(*db, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx.ok()) << tx.error();
    Result<void> counted = RebuildRollup(*db);
    ASSERT_TRUE(counted.ok()) << counted.error();
    ASSERT_TRUE(tx->Commit().ok());
  }

  // A connection row in the hour that began `hoursAgo` whole hours before the test's start hour.
  void Connection(const std::string& app, const std::string& ip, const std::string& host,
                  int64_t sent, int64_t received, int64_t hoursAgo = 1) {
    // kStartMS is floored to its hour and then moved back hoursAgo hours. Note that sent goes into
    // bytes_out and received into bytes_in, and last_seen is 1 ms after the hour begins.
    const int64_t hour = (kStartMS / 3'600'000 - hoursAgo) * 3'600'000;
    Sql("INSERT INTO connections(hour,app,is_system,proto,ip,port,incoming,host,bytes_in,"
        "bytes_out,last_seen) VALUES(" +
        std::to_string(hour) + ",'" + app + "',0,'tcp','" + ip + "',443,0,'" + host + "'," +
        std::to_string(received) + "," + std::to_string(sent) + "," + std::to_string(hour + 1) +
        ")");
  }

  void Serve(const std::string& url, const std::string& body) {
    std::lock_guard lock(servedMu);
    // Replaces any body already served for the URL, which lets a test change a list's contents
    // between refreshes.
    served[url] = body;
  }

  FakeShell shell;
  BridgeOptions options;
  std::atomic<int64_t> slept{0};
  std::mutex servedMu;
  std::map<std::string, std::string> served;
  std::unique_ptr<App> app;
};

// Arguments are decoded strictly and before the command is looked up; failures carry the texts
// the page shows.
TEST_F(BridgeTest, RefusesBadArgumentsWithTheirKeyAndCommand) {
  MakeApp();
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string_view error;
  };
  // The decoding rules shown here: -0 is reported as 0, 1.0 counts as a fraction, 4294967296 is
  // one past the unsigned 32-bit maximum, and 2^64 is past every integer. An unknown command with
  // a bad known key reports the key, not the command.
  const Case cases[] = {
      {"status", "[1,2]", "bad arguments for status: expected an object, got an array"},
      {"status", "\"x\"", "bad arguments for status: expected an object, got a string"},
      {"status", "{\"hours\":", "bad arguments for status: the argument text is not valid JSON"},
      // Every key is checked, also by a command that does not read it.
      {"status", R"({"hours":"5"})",
       "bad hours for status: expected an unsigned 32-bit integer, got a string"},
      {"overview", R"({"hours":-1})",
       "bad hours for overview: expected an unsigned 32-bit integer, got -1"},
      {"overview", R"({"hours":-0})",
       "bad hours for overview: expected an unsigned 32-bit integer, got 0"},
      {"overview", R"({"hours":4294967296})",
       "bad hours for overview: expected an unsigned 32-bit integer, got 4294967296"},
      {"overview", R"({"hours":1.5})",
       "bad hours for overview: expected an unsigned 32-bit integer, got a number with a "
       "fraction or an exponent, or too large"},
      {"overview", R"({"hours":1.0})",
       "bad hours for overview: expected an unsigned 32-bit integer, got a number with a "
       "fraction or an exponent, or too large"},
      {"overview", R"({"hours":1e2})",
       "bad hours for overview: expected an unsigned 32-bit integer, got a number with a "
       "fraction or an exponent, or too large"},
      {"overview", R"({"hours":18446744073709551616})",
       "bad hours for overview: expected an unsigned 32-bit integer, got a number with a "
       "fraction or an exponent, or too large"},
      {"pause", R"({"minutes":true})",
       "bad minutes for pause: expected an unsigned 32-bit integer, got true"},
      {"remove_list", R"({"id":9223372036854775808})",
       "bad id for remove_list: expected a signed 64-bit integer, got 9223372036854775808"},
      {"site_test_hits", R"({"since":"1"})",
       "bad since for site_test_hits: expected a signed 64-bit integer, got a string"},
      {"flag", R"({"name":7})", "bad name for flag: expected a string, got 7"},
      {"app_connections", R"({"app":["Safari"]})",
       "bad app for app_connections: expected a string, got an array"},
      {"domains", R"({"search":{}})", "bad search for domains: expected a string, got an object"},
      {"set_encrypted", R"({"enabled":1})",
       "bad enabled for set_encrypted: expected true or false, got 1"},
      {"set_upstreams", R"({"values":"9.9.9.9"})",
       "bad values for set_upstreams: expected an array of strings, got a string"},
      {"allow_sites", R"({"domains":["a.test",null]})",
       "bad domains for allow_sites: expected an array of strings, got null"},
      {"nonsense", "{}", "unknown command nonsense"},
      {"nonsense", R"({"url":1})", "bad url for nonsense: expected a string, got 1"},
      // "kind" and "filter" are decoded by their command alone, with the decoder's text only.
      {"set_rule", R"({"domain":"ads.test","kind":5})", "the rule kind: expected a string, got 5"},
      {"query_log", R"({"filter":[1]})", "the query log filter: expected an object, got an array"},
      {"query_log", R"({"filter":{"Limit":"5"}})",
       "the query log filter's Limit: expected an unsigned 32-bit integer, got a string"},
      {"query_log", R"({"filter":{"action":256}})",
       "the query log filter's action: expected an unsigned 8-bit integer, got 256"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(c.command, c.args), c.error) << c.command << " " << c.args;
  }
  // A command that does not read "kind" or "filter" ignores them.
  EXPECT_TRUE(app->Call("status", R"({"kind":5,"filter":[]})").ok());
}

TEST_F(BridgeTest, AcceptsNullAbsentAndEdgeOfRangeValues) {
  MakeApp();
  // Null, empty text and {} all mean no arguments. Unknown keys, and keys whose case differs, are
  // ignored, and both ends of each integer range are accepted.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"status", "null"},
      {"status", ""},
      {"status", "{}"},
      {"status", R"({"unknown":[{"x":1}],"Hours":"ignored: names match exactly"})"},
      {"overview", R"({"hours":null})"},
      {"overview", R"({"hours":4294967295})"},
      {"status", R"({"id":-9223372036854775808,"since":9223372036854775807})"},
      {"domains", R"({"client":null,"search":null})"},
      {"set_upstreams", R"({"values":["9.9.9.9"]})"},
      {"query_log", R"({"filter":null})"},
  };
  for (const auto& [command, args] : cases) {
    Result<std::string> reply = app->Call(command, args);
    EXPECT_TRUE(reply.ok()) << command << " " << args << ": " << reply.error();
  }
  // A null hours uses the command's default window, which gives 48 timeline entries here.
  EXPECT_EQ(Reply("overview", R"({"hours":null})")["timeline"].size(), 48u);
}

TEST_F(BridgeTest, QueryLogFilterMatchesMemberNamesWithoutCase) {
  MakeApp();
  Query(3, "192.168.1.30", "one.test");
  Query(2, "192.168.1.30", "two.test", 1);
  Query(1, "192.168.1.31", "three.test");
  EXPECT_EQ(Reply("query_log").size(), 3u);
  // Inside the filter, member names match without case and unknown members are ignored. LIMIT 1
  // returns the newest row, the one from 1 minute ago.
  json limited = Reply("query_log", R"({"filter":{"LIMIT":1,"unknown":"x"}})");
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0]["domain"], "three.test");
  // BeforeID pages to rows older than that id, and Action 1 keeps only rows logged with action 1,
  // which leaves two.test.
  json paged = Reply("query_log", R"({"filter":{"BeforeID":)" + limited[0]["id"].dump() +
                                      R"(,"Action":1,"search":null}})");
  ASSERT_EQ(paged.size(), 1u);
  EXPECT_EQ(paged[0]["domain"], "two.test");
  EXPECT_EQ(Reply("query_log", R"({"filter":{"client":"192.168.1.31"}})").size(), 1u);
}

TEST_F(BridgeTest, DomainsSearchAndClient) {
  MakeApp();
  Query(3, "192.168.1.30", "ads.test");
  Query(2, "192.168.1.31", "news.test");
  // A 1-hour window holds both rows, which are 2 and 3 minutes old.
  EXPECT_EQ(Reply("domains", R"({"hours":1,"client":null,"search":null})").size(), 2u);
  // An empty search is passed as such, and the store treats it as no search.
  EXPECT_EQ(Reply("domains", R"({"hours":1,"search":""})").size(), 2u);
  json found = Reply("domains", R"({"hours":1,"search":"news"})");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["domain"], "news.test");
  EXPECT_EQ(Reply("domains", R"({"hours":1,"client":"192.168.1.30"})").size(), 1u);
}

TEST_F(BridgeTest, RulesThroughTheBridgeChangeTheFiltersVerdict) {
  MakeApp();
  // The domain is stored lower-cased and without its trailing dot, and a block rule also covers
  // subdomains. createdAt is the fixture's start time.
  EXPECT_EQ(Reply("set_rule", R"({"domain":"Ads.Test.","kind":"block"})"), json(nullptr));
  EXPECT_TRUE(engine->filter().Check("sub.ads.test").IsBlocked());
  json rules = Reply("rules");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["domain"], "ads.test");
  EXPECT_EQ(rules[0]["kind"], "block");
  EXPECT_EQ(rules[0]["createdAt"], kStartMS);
  // Without a kind the rule is removed.
  EXPECT_EQ(Reply("set_rule", R"({"domain":"ads.test"})"), json(nullptr));
  EXPECT_FALSE(engine->filter().Check("sub.ads.test").IsBlocked());
  EXPECT_EQ(Reply("rules"), json::array());
  // The engine's own errors pass unchanged.
  Result<void> direct = engine->reports().SetRule("not a name", "block");
  ASSERT_FALSE(direct.ok());
  // The error text from calling the engine directly is the same one the bridge returns.
  EXPECT_EQ(ErrorOf("set_rule", R"({"domain":"not a name","kind":"block"})"), direct.error());

  EXPECT_EQ(Reply("allow_sites", R"({"domains":["cdn.test","img.test"]})"), json(nullptr));
  EXPECT_EQ(Reply("allow_requested", R"({"domain":"shop.test"})"), json(nullptr));
  // The block rule was removed above, so these are the two allowed sites plus the one requested
  // domain.
  EXPECT_EQ(Reply("rules").size(), 3u);
  EXPECT_EQ(engine->filter().Check("shop.test").State, kVerdictAllowed);
}

TEST_F(BridgeTest, ListsAddedAndRemovedThroughTheBridgeChangeTheStore) {
  MakeApp();
  // A hosts-format list with two names, served from memory at the URL that add_list downloads.
  Serve("https://lists.test/ads.txt", "0.0.0.0 tracker.test\n0.0.0.0 pixel.test\n");
  EXPECT_EQ(Reply("add_list",
                  R"({"name":"Test ads","url":"https://lists.test/ads.txt","category":"ads"})"),
            json(nullptr));
  json lists = Reply("lists");
  json added;
  // Other lists may exist, so the added one is found by its URL.
  for (const json& list : lists) {
    if (list["url"] == "https://lists.test/ads.txt") added = list;
  }
  ASSERT_TRUE(added.is_object()) << lists.dump();
  EXPECT_EQ(added["name"], "Test ads");
  EXPECT_EQ(added["domains"], 2);
  EXPECT_TRUE(engine->filter().Check("tracker.test").IsBlocked());
  EXPECT_EQ(Reply("status")["blocklistDomains"], 2);

  const std::string id = R"({"id":)" + added["id"].dump();
  EXPECT_EQ(Reply("set_list_enabled", id + R"(,"enabled":false})"), json(nullptr));
  EXPECT_FALSE(engine->filter().Check("tracker.test").IsBlocked());
  EXPECT_EQ(Reply("set_list_enabled", id + R"(,"enabled":true})"), json(nullptr));
  // Serving a one-name body under the same URL lets refresh_lists lower the count from 2 to 1.
  Serve("https://lists.test/ads.txt", "0.0.0.0 tracker.test\n");
  EXPECT_EQ(Reply("refresh_lists"), json(nullptr));
  EXPECT_EQ(Reply("status")["blocklistDomains"], 1);
  EXPECT_EQ(Reply("remove_list", id + "}"), json(nullptr));
  // The removal is checked in the store itself, not only through the filter.
  Result<std::vector<BlockList>> stored = StoreOf(*engine).Lists();
  ASSERT_TRUE(stored.ok());
  for (const BlockList& list : *stored) EXPECT_NE(list.URL, "https://lists.test/ads.txt");
  EXPECT_FALSE(engine->filter().Check("tracker.test").IsBlocked());

  // An address the engine refuses: its own text, unchanged.
  EXPECT_EQ(ErrorOf("add_list", R"({"name":"x","url":"ftp://lists.test/x","category":"ads"})"),
            kListAddressError);
}

TEST_F(BridgeTest, ReportsAnswerOnSeededRows) {
  MakeApp();
  Query(30, "192.168.1.30", "news.test");
  Query(20, "192.168.1.30", "ads.test", 1);
  Query(10, "192.168.1.31", "news.test");
  Connection("Safari", "8.8.8.8", "dns.google", 1000, 5000);
  Connection("Mail", "1.1.1.1", "one.one.one.one", 10, 20);

  json list = Reply("devices", R"({"hours":24})");
  EXPECT_EQ(list["more"], 0);
  json devices = list["devices"];
  ASSERT_EQ(devices.size(), 2u) << list.dump();
  EXPECT_EQ(devices[0]["ip"], "192.168.1.30");
  // The .30 client sent two of the queries and one of them was blocked; it has no name until
  // set_device_name runs.
  EXPECT_EQ(devices[0]["total"], 2);
  EXPECT_EQ(devices[0]["blocked"], 1);
  EXPECT_EQ(devices[0]["name"], nullptr);

  EXPECT_EQ(Reply("set_device_name", R"({"key":"192.168.1.30","name":"Kitchen"})"), json(nullptr));
  EXPECT_EQ(Reply("devices", R"({"hours":24})")["devices"][0]["name"], "Kitchen");
  // After removal only the named device is left in the list.
  EXPECT_EQ(Reply("remove_device", R"({"key":"192.168.1.31"})"), json(nullptr));
  EXPECT_EQ(Reply("devices", R"({"hours":24})")["devices"].size(), 1u);

  json overview = Reply("overview", R"({"hours":24})");
  EXPECT_EQ(overview["total"], 3);
  EXPECT_EQ(overview["blocked"], 1);

  json apps = Reply("app_traffic", R"({"hours":24})");
  ASSERT_EQ(apps.size(), 2u) << apps.dump();
  EXPECT_EQ(apps[0]["app"], "Safari");
  EXPECT_EQ(apps[0]["sent"], 1000);
  EXPECT_EQ(apps[0]["received"], 5000);

  // "app" fills the application's name.
  json connections = Reply("app_connections", R"({"hours":24,"app":"Mail"})");
  ASSERT_EQ(connections.size(), 1u) << connections.dump();
  EXPECT_EQ(connections[0]["ip"], "1.1.1.1");
  EXPECT_EQ(connections[0]["host"], "one.one.one.one");
  // A call that names the app under "name" instead of "app" also returns one row.
  EXPECT_EQ(Reply("app_connections", R"({"hours":24,"name":"Safari"})").size(), 1u);

  json places = Reply("where_data", R"({"hours":24})");
  ASSERT_FALSE(places.empty()) << places.dump();
  for (const json& place : places) {
    // Every place has a two-letter code and an array of apps.
    EXPECT_EQ(place["code"].get<std::string>().size(), 2u);
    EXPECT_TRUE(place["apps"].is_array());
  }

  json summary = Reply("week_summary");
  EXPECT_EQ(summary["total"], 3);

  // clear_log empties both the log and the counts that overview reads.
  EXPECT_EQ(Reply("clear_log"), json(nullptr));
  EXPECT_EQ(Reply("query_log"), json::array());
  EXPECT_EQ(Reply("overview", R"({"hours":24})")["total"], 0);
}

// Every command the interface polls with a window reads exactly that window: with one row 3 h old
// and one 30 h old, 1 hour sees neither, 24 hours the newer one, 168 hours both.
TEST_F(BridgeTest, WindowedCommandsReadTheHoursAsked) {
  MakeApp();
  // Rows and connections are 3 and 30 hours old, so the 1-hour window sees neither, 24 hours sees
  // the newer and 168 hours sees both.
  Query(3 * 60, "192.168.1.30", "recent.test");
  Query(30 * 60, "192.168.1.31", "older.test");
  Connection("Mail", "8.8.8.8", "dns.google", 1000, 0, 3);
  Connection("Mail", "1.1.1.1", "one.one.one.one", 10, 0, 30);

  // Adds up one integer member over every row of a reply array.
  auto sumOf = [](const json& rows, const char* member) {
    int64_t sum = 0;
    for (const json& row : rows) sum += row[member].get<int64_t>();
    return sum;
  };
  struct Case {
    const char* command;
    const char* extra;
    std::function<int64_t(const json&)> seen;
    std::array<int64_t, 3> want;  // at 1, 24 and 168 hours
  };
  const std::vector<Case> cases = {
      {"overview", "", [](const json& r) { return r["total"].get<int64_t>(); }, {0, 1, 2}},
      {"domains", "", [](const json& r) { return static_cast<int64_t>(r.size()); }, {0, 1, 2}},
      {"devices", "", [&](const json& r) { return sumOf(r["devices"], "total"); }, {0, 1, 2}},
      {"app_traffic", "", [&](const json& r) { return sumOf(r, "sent"); }, {0, 1000, 1010}},
      {"where_data", "", [&](const json& r) { return sumOf(r, "sent"); }, {0, 1000, 1010}},
      {"app_connections",
       R"(,"app":"Mail")",
       [](const json& r) { return static_cast<int64_t>(r.size()); },
       {0, 1, 2}},
  };
  const std::array<int, 3> windows = {1, 24, 168};
  for (const Case& c : cases) {
    for (size_t i = 0; i < windows.size(); ++i) {
      // For example the 24-hour case for app_connections sends {"hours":24,"app":"Mail"}.
      const std::string args =
          R"({"hours":)" + std::to_string(windows[i]) + std::string(c.extra) + "}";
      EXPECT_EQ(c.seen(Reply(c.command, args)), c.want[i]) << c.command << " " << args;
    }
  }
}

TEST_F(BridgeTest, SettingsAlertsAndTheSiteTest) {
  MakeApp();
  // A flag reads false until set_flag turns it on.
  EXPECT_EQ(Reply("flag", R"({"name":"welcome"})"), json(false));
  EXPECT_EQ(Reply("set_flag", R"({"name":"welcome"})"), json(nullptr));
  EXPECT_EQ(Reply("flag", R"({"name":"welcome"})"), json(true));

  EXPECT_EQ(Reply("set_upstreams", R"({"values":["9.9.9.9","149.112.112.112"]})"), json(nullptr));
  EXPECT_EQ(Reply("status")["upstreams"], json({"9.9.9.9", "149.112.112.112"}));
  // An empty list and a missing "values" give the same error.
  EXPECT_EQ(ErrorOf("set_upstreams", R"({"values":[]})"), kNoUpstreamError);
  EXPECT_EQ(ErrorOf("set_upstreams", "{}"), kNoUpstreamError);
  EXPECT_EQ(Reply("set_encrypted", R"({"enabled":true})"), json(nullptr));
  EXPECT_EQ(Reply("status")["encrypted"]["enabled"], true);

  engine->alerts().Alert("new_app", "A new app", "Safari went online", std::nullopt, "Safari");
  json alerts = Reply("alerts");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["title"], "A new app");
  // An alert raised without a domain reads back with a null domain.
  EXPECT_EQ(alerts[0]["domain"], nullptr);
  EXPECT_EQ(Reply("dismiss_alert", R"({"id":)" + alerts[0]["id"].dump() + "}"), json(nullptr));
  EXPECT_EQ(Reply("alerts"), json::array());

  EXPECT_EQ(Reply("open_ports"), json::array());

  json started = Reply("start_site_test");
  // start_site_test returns the start time, which the later hits call passes as "since".
  EXPECT_EQ(started, json(kStartMS));
  // A minutesAgo of -1 places these rows one minute after the start, so they fall inside the test.
  Query(-1, "127.0.0.1", "ads.test");
  Query(-1, "127.0.0.1", "news.test");
  Reply("set_rule", R"({"domain":"ads.test","kind":"block"})");
  // Only ads.test comes back, and it is marked as blocked by the user even though the rule was set
  // after the queries were logged.
  json hits = Reply("site_test_hits", R"({"since":)" + started.dump() + "}");
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["domain"], "ads.test");
  EXPECT_EQ(hits[0]["blockedByYou"], true);
  // The injected sleep was asked for 400 ms in all during these calls.
  EXPECT_EQ(slept.load(), 400);
}

TEST_F(BridgeTest, StartViewComesFromTheEnvironment) {
  MakeApp();
  // An unset or empty variable both give null.
  EXPECT_EQ(Reply("start_view"), json(nullptr));
  environment["BRELVANE_START_VIEW"] = "";
  EXPECT_EQ(Reply("start_view"), json(nullptr));
  environment["BRELVANE_START_VIEW"] = "settings";
  EXPECT_EQ(Reply("start_view"), json("settings"));
}

TEST_F(BridgeTest, TrayWakesAfterTheCommandsThatChangeItEvenWhenTheyFail) {
  MakeApp();
  // pause, resume, set_protection and start_site_test each refresh the tray once. The count rises
  // by one per call.
  EXPECT_EQ(Reply("pause", R"({"minutes":5})"), json(nullptr));
  EXPECT_EQ(shell.trayKicks.load(), 1);
  EXPECT_EQ(Reply("status")["pausedUntil"], kStartMS + 5 * 60'000);
  EXPECT_EQ(Reply("resume"), json(nullptr));
  EXPECT_EQ(shell.trayKicks.load(), 2);
  EXPECT_EQ(Reply("status")["pausedUntil"], nullptr);

  // A failed set_protection still wakes the item; the shell hook is not reached.
  EXPECT_EQ(ErrorOf("set_protection", R"({"enabled":"yes"})"),
            "bad enabled for set_protection: expected true or false, got a string");
  EXPECT_EQ(shell.trayKicks.load(), 3);
  EXPECT_TRUE(shell.autostart.empty());

  EXPECT_EQ(Reply("set_protection", R"({"enabled":false})"), json(nullptr));
  EXPECT_EQ(shell.trayKicks.load(), 4);
  // Turning protection off also turns autostart off once through the shell hook.
  EXPECT_EQ(shell.autostart, std::vector<bool>{false});
  EXPECT_EQ(Reply("status")["protection"]["enabled"], false);

  Reply("start_site_test");
  EXPECT_EQ(shell.trayKicks.load(), 5);

  // Bad argument text runs nothing, so it wakes nothing; other commands never wake it.
  ErrorOf("pause", "[]");
  Reply("status");
  Reply("devices");
  EXPECT_EQ(shell.trayKicks.load(), 5);

  // The shell's install failure text passes through unchanged.
  EXPECT_EQ(ErrorOf("install_update", "{}"), "Updates aren’t set up in this version");
}

TEST_F(BridgeTest, StoredTextThatIsNotUtf8IsReplacedAndHugeRepliesRefused) {
  MakeApp();
  // The domain is written as a blob cast to TEXT that is not valid UTF-8, which the bridge must
  // still encode.
  Sql("INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) VALUES(" +
      std::to_string(kStartMS - 60'000) +
      ",'192.168.1.30',CAST(X'6261FF642E74657374' AS TEXT),1,0,NULL,3)");
  Result<std::string> reply = app->Call("query_log", "{}");
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The bad byte comes back as the replacement character between its neighbours, and the reply
  // still parses.
  EXPECT_NE(reply->find("ba\xEF\xBF\xBD"
                        "d.test"),
            std::string::npos)
      << *reply;
  EXPECT_FALSE(json::parse(*reply, nullptr, false).is_discarded());

  // A second App with a 64-byte limit: the status reply does not fit, while "false" does.
  options.maxReplyBytes = 64;
  App small(*engine, shell, options);
  Result<std::string> status = small.Call("status", "{}");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), kReplyTooLargeError);
  EXPECT_EQ(*small.Call("flag", R"({"name":"x"})"), "false");
}

TEST_F(BridgeTest, DebugLineNamesTheCommandAndItsError) {
  MakeApp();
  LogCapture log;
  // The variable is process-wide, so it is removed again before the assertions. Only two lines are
  // logged: the ok call and the unknown command; the non-object argument text writes none.
  setenv("BRELVANE_DEBUG", "1", 1);
  Reply("status");
  ErrorOf("nonsense", "{}");
  ErrorOf("status", "[]");
  unsetenv("BRELVANE_DEBUG");
  EXPECT_TRUE(log.Contains("call status: ok"));
  EXPECT_TRUE(log.Contains("call nonsense failed: unknown command nonsense"));
  EXPECT_EQ(log.Lines().size(), 2u);
}

// The kit runs each call on a thread of its own: mixed reads and writes at once must all succeed.
TEST_F(BridgeTest, ConcurrentCallsFromManyThreads) {
  MakeApp();
  // Twenty rows over four clients; each Query also rebuilds the counts.
  for (int i = 0; i < 20; ++i) Query(i, "192.168.1." + std::to_string(30 + i % 4), "n.test");
  Connection("Safari", "8.8.8.8", "dns.google", 1000, 5000);
  struct Call {
    std::string command;
    std::string args;
  };
  const std::vector<Call> calls = {
      {"status", "{}"},
      {"overview", R"({"hours":24})"},
      {"query_log", R"({"filter":{"limit":50}})"},
      {"domains", R"({"hours":24,"search":"n"})"},
      {"devices", R"({"hours":168})"},
      {"set_rule", R"({"domain":"ads.test","kind":"block"})"},
      {"set_rule", R"({"domain":"ads.test"})"},
      {"rules", "{}"},
      {"pause", R"({"minutes":1})"},
      {"resume", "{}"},
      {"set_flag", R"({"name":"seen"})"},
      {"flag", R"({"name":"seen"})"},
      {"set_device_name", R"({"key":"192.168.1.30","name":"Den"})"},
      {"app_traffic", R"({"hours":24})"},
      {"where_data", R"({"hours":24})"},
      {"lists", "{}"},
  };
  std::atomic<int> failures{0};
  // next hands out the indices 0 to 199 across the 16 threads, so each index runs exactly once.
  std::atomic<int> next{0};
  {
    // The jthreads join when this block ends, before failures is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (int i = next.fetch_add(1); i < 200; i = next.fetch_add(1)) {
          const Call& call = calls[i % calls.size()];
          Result<std::string> reply = app->Call(call.command, call.args);
          if (!reply.ok()) {
            failures.fetch_add(1);
            ADD_FAILURE() << call.command << ": " << reply.error();
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  int wakes = 0;
  // pause and resume sit at indices 8 and 9 of the 16 calls, and i % 16 hits each twelve times
  // below 200, so the tray is expected to wake 24 times.
  for (int i = 0; i < 200; ++i) {
    const std::string& command = calls[i % calls.size()].command;
    wakes += command == "pause" || command == "resume";
  }
  EXPECT_EQ(shell.trayKicks.load(), wakes);
}

}  // namespace
}  // namespace brelvane::testing
