/*
 * Drives one Engine per test through the EngineTest fixture, which supplies a controlled clock,
 * tools, network, environment and data folder. The tests check what the engine does at start, its
 * status, its upstream list and pauses, the timer that makes the system forget cached answers, the
 * block page, flags, and its memory of which host an address answered for. Many tests call Open()
 * a second time to rebuild the engine on the same data folder, so values written through StoreOf
 * before that second Open show how stored settings are read at start. Time moves only through
 * clock.Advance, which makes exact edges such as 299,999 versus 300,000 ms testable. The
 * forget-timer tests also count how a second thread waits on that clock.
 */
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/fakes/engine_test_peer.h"
#include "tests/unit/engine_fixture.h"
#include "tests/unit/store_fixture.h"

namespace brelvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Returns the engine's upstream addresses as text, in order, and fails the test if any of them
// uses a port other than 53, so every caller checks the port as well.
std::vector<std::string> UpstreamTexts(const Engine& engine) {
  std::vector<std::string> texts;
  for (const Resolver& r : engine.Upstreams()) {
    EXPECT_EQ(r.port, 53);
    texts.push_back(r.ip.String());
  }
  return texts;
}

// Serialises the status with key order kept and no spaces, so tests can match exact substrings
// such as "upstreams":[]; invalid UTF-8 is replaced instead of throwing.
std::string StatusJson(const Engine& engine) {
  nlohmann::ordered_json j = engine.Status();
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A reply to `name` whose answers are the given A and AAAA addresses.
std::vector<uint8_t> ReplyWith(std::string_view name, const std::vector<IPAddr>& answers) {
  // Starting from a query for the name puts the question section and the ID 0x1234 in place, so
  // only the header flags and the answer count need changing.
  std::vector<uint8_t> query = BuildQuery(0x1234, name, kTypeA);
  std::vector<uint8_t> reply = query;
  // In DNS header terms, 0x81 sets the response bit and recursion desired, and 0x80 sets recursion
  // available with a zero error code.
  reply[2] = 0x81;
  reply[3] = 0x80;
  // Bytes 6 and 7 hold the answer count, big-endian; two answers give 0x00, 0x02.
  reply[6] = static_cast<uint8_t>(answers.size() >> 8);
  reply[7] = static_cast<uint8_t>(answers.size());
  for (const IPAddr& a : answers) {
    const uint16_t type = a.Is4() ? kTypeA : kTypeAAAA;
    // Each answer record is a compressed name pointing at offset 12 (the question's name), then
    // the type, class 1, a TTL of 60 seconds and the address length (4 or 16), followed by the
    // address bytes.
    const uint8_t header[] = {0xC0, 0x0C, 0, static_cast<uint8_t>(type),    0, 1, 0, 0,
                              0,    60,   0, static_cast<uint8_t>(a.size())};
    reply.insert(reply.end(), std::begin(header), std::end(header));
    reply.insert(reply.end(), a.bytes(), a.bytes() + a.size());
  }
  return reply;
}

// Spreads the low 24 bits of n over the last three octets of 10.x.y.z, so each n below 2^24 gets
// its own address; for example, 60,000 gives 10.0.234.96.
IPAddr NumberedV4(uint32_t n) {
  return IPAddr::V4(10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                    static_cast<uint8_t>(n));
}

// ---- NewEngine ----

TEST_F(EngineTest, NewDataFolderGetsListsFolderDatabaseAndDefaults) {
  Engine& e = Open();
  struct stat info;
  ASSERT_EQ(stat((dataDir + "/lists").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // umask can only be read by setting it, so it is set to 0 and at once put back; the lists folder
  // is expected to have mode 0755 with the process mask taken off.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0755u & ~mask);
  EXPECT_TRUE(PathExists(dataDir + "/brelvane.db"));

  EXPECT_TRUE(e.protection().Enabled());
  EXPECT_TRUE(e.EncryptedEnabled());
  EXPECT_EQ(e.protection().State(), (Protection{true, true, false, false, std::nullopt}));
  EXPECT_THAT(UpstreamTexts(e), ElementsAre("1.1.1.1", "9.9.9.9"));
  // first_run_at holds the controlled clock's start time in milliseconds, as decimal text.
  EXPECT_EQ(Setting("first_run_at"), std::to_string(kStartMS));
  EXPECT_EQ(e.PagePort(), 80);
  EXPECT_EQ(e.PageToken(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_FALSE(e.IsPaused());
  // Nothing ran: no tool is called while the engine is built.
  EXPECT_THAT(tools.Snapshot().Calls, IsEmpty());

  // A later start keeps the first start's marker.
  clock.Advance(86'400'000);
  Open();
  EXPECT_EQ(Setting("first_run_at"), std::to_string(kStartMS));
}

// The data folder holds the activity log: this user's only, whoever created it first, and an
// older open folder is narrowed at start.
TEST_F(EngineTest, DataFolderIsThisUsersOnly) {
  // Returns the permission bits including setuid, setgid and sticky (07777), so a stray special
  // bit would also fail the 0700 checks.
  auto modeOf = [](const std::string& path) {
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  Open();
  EXPECT_EQ(modeOf(dataDir), 0700u);

  // The engine is dropped before the folder is widened, so the next Open starts on a folder left
  // at 0755 and must narrow it.
  engine.reset();
  ASSERT_EQ(chmod(dataDir.c_str(), 0755), 0);
  Open();
  EXPECT_EQ(modeOf(dataDir), 0700u);
}

TEST_F(EngineTest, StoredWishesTurnOffOnlyForExactlyZero) {
  struct Case {
    std::optional<std::string> value;
    bool wanted;
  };
  // Only the exact text "0" turns a wish off. An absent key, "false", an empty string and "00" all
  // leave protection and encrypted lookups on.
  const Case cases[] = {{std::nullopt, true}, {"0", false}, {"1", true},
                        {"false", true},      {"", true},   {"00", true}};
  for (const Case& c : cases) {
    // The first Open creates the store to write into; the second Open reads the written values at
    // start.
    Open();
    for (const char* key : {"protect", "encrypted_dns"}) {
      if (c.value) {
        ASSERT_TRUE(StoreOf(*engine).SetSetting(key, *c.value).ok());
      }
    }
    Engine& e = Open();
    EXPECT_EQ(e.protection().Enabled(), c.wanted) << c.value.value_or("<absent>");
    EXPECT_EQ(e.EncryptedEnabled(), c.wanted) << c.value.value_or("<absent>");
  }
}

TEST_F(EngineTest, PagePortFromEnvironment) {
  struct Case {
    uint16_t dnsPort;
    std::optional<std::string> variable;
    uint16_t expected;
  };
  // Without the variable, the page port is 80 when DNS listens on 53 and 0 otherwise. A value is
  // taken only when it is plain decimal digits from 0 to 65535. Signs, spaces, exponents, words,
  // an empty string and anything past 65535 fall back to that default.
  const Case cases[] = {
      {53, std::nullopt, 80}, {5353, std::nullopt, 0},
      {53, "8080", 8080},     {53, "0", 0},
      {5353, "65535", 65535}, {53, "65536", 80},
      {53, "-1", 80},         {53, "+80", 80},
      {53, " 80", 80},        {53, "80 ", 80},
      {53, "eighty", 80},     {53, "", 80},
      {5353, "1e3", 0},       {53, "99999999999999999999999", 80},
  };
  for (const Case& c : cases) {
    // The environment is emptied each round, so a value from an earlier case never reaches a case
    // where the variable is unset.
    environment.clear();
    if (c.variable) environment["BRELVANE_PAGE_PORT"] = *c.variable;
    EXPECT_EQ(Open(c.dnsPort).PagePort(), c.expected)
        << c.dnsPort << " / " << c.variable.value_or("<unset>");
  }
}

TEST_F(EngineTest, StoredUpstreamsKeepOrderTrimAndDropWhatDoesNotParse) {
  struct Case {
    std::string stored;
    std::vector<std::string> expected;
  };
  // Entries are split on commas and trimmed, keeping their order. Empty and unparsable entries are
  // dropped. A list where every entry is dropped stays empty instead of returning to the defaults,
  // and the status shows it as an empty array.
  const Case cases[] = {
      {" 9.9.9.9 , 1.1.1.1 ", {"9.9.9.9", "1.1.1.1"}},
      {"", {}},
      {"bogus,1.1.1.1,,2620:fe::fe", {"1.1.1.1", "2620:fe::fe"}},
      {"bogus", {}},
  };
  for (const Case& c : cases) {
    Open();
    ASSERT_TRUE(StoreOf(*engine).SetSetting("upstreams", c.stored).ok());
    Engine& e = Open();
    EXPECT_EQ(UpstreamTexts(e), c.expected) << c.stored;
    if (c.expected.empty()) {
      EXPECT_NE(StatusJson(e).find("\"upstreams\":[]"), std::string::npos);
    }
  }
}

TEST_F(EngineTest, FailedRandomSourceFailsTheStartAndTheTokenIsNeverLogged) {
  // With the random source failing, the engine cannot be built, and TryOpen returns that error
  // instead of an engine.
  randomFails = true;
  Result<std::unique_ptr<Engine>> made = TryOpen();
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "the random source is closed");

  randomFails = false;
  // Log capture starts before the successful Open, so lines written at start, by Status and by an
  // alert are all searched for the page token.
  LogCapture log;
  Engine& e = Open();
  (void)e.Status();
  e.alerts().Alert("update", "t", "d", std::nullopt, "update:1");
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find(e.PageToken()), std::string::npos) << line;
  }
}

TEST_F(EngineTest, StoredRulesAndListFilesAreInstalledAtStart) {
  Open();
  // The rule is written while the engine runs and the engine is then dropped, so the next Open has
  // to load the rule from the store.
  ASSERT_TRUE(StoreOf(*engine).SetRule("blocked.example", RuleKind::Block, kStartMS).ok());
  engine.reset();
  // List 1 is a built-in, enabled "ads" list; its cached file blocks before any download.
  ASSERT_TRUE(WriteFileAtomically(dataDir + "/lists/1.txt", dataDir + "/lists/1.tmp",
                                  "0.0.0.0 ads.example\n", 0644)
                  .ok());
  Engine& e = Open();
  EXPECT_EQ(e.filter().Check("blocked.example").State, kVerdictBlockedByRule);
  EXPECT_EQ(e.filter().Check("ads.example").State, kVerdictBlockedByList);
  // The one line of the cached list file counts as one blocklist domain.
  EXPECT_EQ(e.Status().BlocklistDomains, 1);
}

// ---- Status ----

TEST_F(EngineTest, StatusOfAFreshEngine) {
  Engine& e = Open();
  // In a fresh engine's exact JSON, the listener, database and disk fields are null until
  // something sets them, the LAN address and gateway come from the network setup, and encrypted
  // lookups are enabled but not yet working.
  EXPECT_EQ(StatusJson(e),
            R"({"listening":null,"bindError":null,"port":53,"lanIp":"192.168.1.20",)"
            R"("gateway":"192.168.1.1","pausedUntil":null,"upstreams":["1.1.1.1","9.9.9.9"],)"
            R"("blocklistDomains":0,"listsRefreshing":false,"platform":"macos",)"
            R"("computerName":"Test Mac","connectionsSupported":true,"stillConnected":[],)"
            R"("blockPage":false,"encrypted":{"enabled":true,"working":false,"failing":false},)"
            R"("protection":{"supported":true,"enabled":true,"active":false,"busy":false,)"
            R"("error":null},"database":null,"diskFull":null,"historyCrowded":null})");
  EXPECT_THAT(e.OpenPorts(), IsEmpty());
}

// The interface's notice of a full disk reads this shape.
TEST(StatusJsonTest, AFullDiskNamesTheFileAndSQLitesWords) {
  // Each notice serialises as a flag set to true, followed by the file and the text, in this key
  // order.
  Status status;
  status.DiskFull = FullDisk{"/data/brelvane.db", "database or disk is full"};
  const nlohmann::ordered_json j = status;
  EXPECT_EQ(j["diskFull"].dump(),
            R"({"full":true,"file":"/data/brelvane.db","error":"database or disk is full"})");
  status.HistoryCrowded = CrowdedHistory{"/data/brelvane.db", "The history cannot be kept"};
  const nlohmann::ordered_json crowded = status;
  EXPECT_EQ(crowded["historyCrowded"].dump(),
            R"({"crowded":true,"file":"/data/brelvane.db","text":"The history cannot be kept"})");
}

TEST_F(EngineTest, StatusNamesThePlatformWhoseSystemLayerRuns) {
  // The platform string follows the host OS the fixture reports, here Linux instead of the default
  // macOS.
  os = HostOS::Linux;
  EXPECT_EQ(Open().Status().Platform, "linux");
}

TEST_F(EngineTest, StatusFollowsListenerNetworkAndMonitorLists) {
  Engine& e = Open();
  // A failed listen leaves listening false and puts the error text into bindError; a later success
  // clears bindError back to null.
  e.SetListening(Fail(ErrorKind::Busy, "listen udp 0.0.0.0:53: bind: address already in use"));
  brelvane::Status status = e.Status();
  EXPECT_FALSE(status.Listening);
  EXPECT_EQ(status.BindError, "listen udp 0.0.0.0:53: bind: address already in use");
  EXPECT_TRUE(StatusJson(e).starts_with(R"({"listening":false,"bindError":"listen udp)"));
  e.SetListening(Ok());
  status = e.Status();
  EXPECT_TRUE(status.Listening);
  EXPECT_TRUE(StatusJson(e).starts_with(R"({"listening":true,"bindError":null,)"));
  EXPECT_EQ(status.BindError, std::nullopt);

  // With no LAN address and no gateway, both fields serialise as null after a refresh.
  net->Set(std::nullopt, std::nullopt);
  e.RefreshNetwork();
  EXPECT_NE(StatusJson(e).find(R"("lanIp":null,"gateway":null)"), std::string::npos);

  // The still-connected list appears in the status JSON, while open ports are read only through
  // OpenPorts.
  e.setStillConnected({{"Safari", "ads.example"}});
  e.setOpenPorts({{"Music", 3689, false}});
  EXPECT_NE(StatusJson(e).find(R"("stillConnected":[{"app":"Safari","host":"ads.example"}])"),
            std::string::npos);
  EXPECT_EQ(e.OpenPorts(), (std::vector<OpenPort>{{"Music", 3689, false}}));
}

// ---- Network state ----

TEST_F(EngineTest, LocalResolverIsTheGatewayUnlessItIsThisComputer) {
  Engine& e = Open();
  // The gateway acts as the local resolver on port 53 only while it exists and differs from this
  // computer's LAN address. The two settings below cover a gateway equal to the LAN address and no
  // gateway at all.
  std::optional<Resolver> router = e.LocalResolver();
  ASSERT_TRUE(router);
  EXPECT_EQ(router->ip, Addr("192.168.1.1"));
  EXPECT_EQ(router->port, 53);

  net->Set(Addr("192.168.1.1"), Addr("192.168.1.1"));
  e.RefreshNetwork();
  EXPECT_FALSE(e.LocalResolver());
  net->Set(Addr("192.168.1.20"), std::nullopt);
  e.RefreshNetwork();
  EXPECT_FALSE(e.LocalResolver());
  // Without a gateway, the stored gateway address is invalid, not left over from the previous
  // network.
  EXPECT_FALSE(EngineTestPeer(e).Gateway().valid());
}

// ---- Upstreams ----

TEST_F(EngineTest, SetUpstreamsChecksEveryEntryAndChangesNothingOnFailure) {
  // The computer's own addresses also count as loops; fe80::1%en0 below is expected to be refused
  // as one of them, even though its zone is written by name.
  ownAddresses = {Addr("10.9.8.7"), Addr("fe80::1%2")};
  struct Case {
    std::vector<std::string> values;
    std::string error;  // empty: accepted
    std::string stored;
  };
  // Accepted lists are trimmed, blank entries are dropped, duplicates and order are kept, and IPv6
  // is lowercased before storing. Any bad entry fails the whole call. Loopback and unspecified
  // addresses, their IPv4-mapped forms, the LAN address and the computer's own addresses all give
  // the loop error.
  const Case cases[] = {
      {{"", "1.1.1.1 "}, "", "1.1.1.1"},
      {{"9.9.9.9", "1.1.1.1", "9.9.9.9"}, "", "9.9.9.9,1.1.1.1,9.9.9.9"},
      {{" 2620:FE::FE "}, "", "2620:fe::fe"},
      {{" ", ""}, "Enter at least one DNS server", ""},
      {{}, "Enter at least one DNS server", ""},
      {{"1.1.1.1", "1.1.1"}, "\"1.1.1\" is not an IP address", ""},
      {{" dns.example "}, "\"dns.example\" is not an IP address", ""},
      {{"127.0.0.2"}, kLoopUpstreamError, ""},
      {{"1.1.1.1", "::1"}, kLoopUpstreamError, ""},
      {{"192.168.1.20"}, kLoopUpstreamError, ""},
      {{"::ffff:192.168.1.20"}, kLoopUpstreamError, ""},
      {{"0.0.0.0"}, kLoopUpstreamError, ""},
      {{"::"}, kLoopUpstreamError, ""},
      {{"::ffff:127.0.0.1"}, kLoopUpstreamError, ""},
      {{"10.9.8.7"}, kLoopUpstreamError, ""},
      {{"fe80::1%en0"}, kLoopUpstreamError, ""},
  };
  Engine& e = Open();
  for (const Case& c : cases) {
    ASSERT_TRUE(StoreOf(e).SetSetting("upstreams", "8.8.8.8").ok());
    ASSERT_TRUE(e.SetUpstreams({"8.8.8.8"}).ok());
    Result<void> set = e.SetUpstreams(c.values);
    if (c.error.empty()) {
      ASSERT_TRUE(set.ok()) << set.error();
      EXPECT_EQ(Setting("upstreams"), c.stored);
      std::string joined;
      for (const std::string& t : UpstreamTexts(e)) joined += (joined.empty() ? "" : ",") + t;
      EXPECT_EQ(joined, c.stored);
    } else {
      EXPECT_EQ(set.error(), c.error) << ::testing::PrintToString(c.values);
      EXPECT_EQ(Setting("upstreams"), "8.8.8.8");
      EXPECT_THAT(UpstreamTexts(e), ElementsAre("8.8.8.8"));
    }
  }
}

TEST_F(EngineTest, SetUpstreamsReturnsTheStoreErrorAndKeepsTheRunningList) {
  Engine& e = Open();
  // Closing the store makes the write fail, and the running list must stay at the defaults.
  StoreOf(e).Close();
  Result<void> set = e.SetUpstreams({"8.8.8.8"});
  EXPECT_FALSE(set.ok());
  EXPECT_THAT(UpstreamTexts(e), ElementsAre("1.1.1.1", "9.9.9.9"));
}

// ---- Pause ----

TEST_F(EngineTest, PauseEndsExactlyAtItsEndWithoutAnyCall) {
  Engine& e = Open();
  // Pause takes minutes, so 5 sets the end 300,000 ms from now. The pause ends when the clock
  // reaches that end, with no further call needed.
  e.Pause(5);
  EXPECT_TRUE(e.IsPaused());
  EXPECT_EQ(e.Status().PausedUntil, kStartMS + 300'000);
  clock.Advance(299'999);
  EXPECT_TRUE(e.IsPaused());
  clock.Advance(1);
  EXPECT_FALSE(e.IsPaused());
  // Once the pause has ended, PausedUntil in the status reads as null.
  EXPECT_EQ(e.Status().PausedUntil, std::nullopt);

  e.Pause(60);
  e.Pause(0);  // a pause of 0 minutes ends the pause at once
  EXPECT_FALSE(e.IsPaused());

  e.Pause(std::numeric_limits<uint32_t>::max());  // no overflow: far in the future
  // The minutes are widened to 64 bits before multiplying: 4,294,967,295 × 60,000 is about 2.6e14
  // ms, far past uint32 but well within int64.
  EXPECT_EQ(EngineTestPeer(e).PausedUntil(), clock.NowMS() + int64_t{4'294'967'295} * 60'000);
  EXPECT_TRUE(e.IsPaused());
  e.Resume();
  // Resume stores 0 as the end, the value that means no pause.
  EXPECT_EQ(EngineTestPeer(e).PausedUntil(), 0);
  EXPECT_FALSE(e.IsPaused());
}

// A pause's end and length are one record: a reader between the two writes of a new pause would
// clamp a 1-hour pause to the 5 minutes of the one before, for good. With the clock standing
// still every read is exactly one of the two pauses, and the last pause set stays whole.
TEST_F(EngineTest, AReaderNeverSeesHalfOfANewPause) {
  Engine& e = Open();
  const int64_t at = clock.NowMS();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  e.Pause(60);  // before the reader starts: it never sees the time before the first pause
  std::thread reader([&] {
    while (!done.load()) {
      const int64_t until = EngineTestPeer(e).PausedUntil();
      // An end other than 0 or one of the two pauses' ends, or any moment when the engine reads as
      // not paused, counts as a torn read.
      if (until != 0 && until != at + 300'000 && until != at + 3'600'000) torn.fetch_add(1);
      if (!e.IsPaused()) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 20'000; ++i) {
    e.Pause(5);
    e.Pause(60);
    // After each pair of calls, the later 60-minute pause must stand whole and not be clamped to
    // the 5-minute one.
    ASSERT_EQ(EngineTestPeer(e).PausedUntil(), at + 3'600'000) << "after " << i << " pauses";
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// ---- A clock set back ----

// Whatever the wall clock does once a pause or a rest of encrypted lookups has begun, blocking
// and encrypted lookups come back within the pause's or the rest's own length.
TEST_F(EngineTest, AClockSetBackNeverStretchesAPauseOrARest) {
  dohRoute = {"127.0.0.1:9", ""};  // a closed port: every encrypted attempt fails at once
  Engine& e = Open();
  const std::vector<IPAddr> upstreams = {Addr("1.1.1.1")};
  // A buffer of 29 zero bytes serves as the query; its content does not matter because every
  // attempt fails to connect.
  const std::vector<uint8_t> query(29, 0);
  constexpr int64_t kPauseMS = 300'000, kRestMS = 60'000;
  struct Case {
    const char* name;
    int64_t afterMS;  // time passed before the clock moves
    int64_t jumpMS;
  };
  // The same engine serves every case. Each round sets a new pause and a new failure, and ends
  // with both over.
  for (const Case& c : {
           Case{"set back an hour at once", 0, -3'600'000},
           Case{"set back a day after 30 s", 30'000, -86'400'000},
           Case{"set back a second after 59 s", 59'000, -1'000},
           Case{"set forward an hour", 0, 3'600'000},
       }) {
    SCOPED_TRACE(c.name);
    e.Pause(5);
    // One failed attempt puts encrypted lookups into their rest, which IsFailing reports.
    EXPECT_FALSE(e.Doh().Query({}, std::chrono::steady_clock::now() + std::chrono::seconds(2),
                               query, upstreams));
    ASSERT_TRUE(e.Doh().IsFailing());
    clock.Advance(c.afterMS);
    clock.Advance(c.jumpMS);
    // After a backward jump, the pause and the rest both keep running, but for no longer than
    // their lengths from the new now. A forward jump of an hour ends both at once.
    const bool back = c.jumpMS < 0;
    EXPECT_EQ(e.IsPaused(), back);
    EXPECT_EQ(e.Doh().IsFailing(), back);
    if (back) {
      EXPECT_LE(*e.Status().PausedUntil, clock.NowMS() + kPauseMS);
      EXPECT_LE(e.Doh().DownUntil(), clock.NowMS() + kRestMS);
    }
    // kRestMS after the jump the rest is over, and kPauseMS after it the pause is over, so the
    // time the clock went back never stretches either one.
    clock.Advance(kRestMS);
    EXPECT_FALSE(e.Doh().IsFailing());
    clock.Advance(kPauseMS - kRestMS);
    EXPECT_FALSE(e.IsPaused());
    EXPECT_EQ(e.Status().PausedUntil, std::nullopt);
  }
}

// Each reader clamps on its own: IsPaused, or the pause's end, read first after the clock moved
// back (nothing else reading it in between) still ends the pause within its length.
TEST_F(EngineTest, EachReaderOfThePauseClampsItAfterTheClockMovedBack) {
  Engine& e = Open();
  constexpr int64_t kPauseMS = 300'000;
  for (const bool endFirst : {false, true}) {
    // Both orders are tried, with the stored end read first or IsPaused read first, for jumps of
    // one second, one hour and thirty days back.
    for (const int64_t jumpMS : {int64_t{-1'000}, int64_t{-3'600'000}, int64_t{-86'400'000} * 30}) {
      SCOPED_TRACE(std::string(endFirst ? "the end" : "IsPaused") + " read first, clock moved " +
                   std::to_string(jumpMS));
      e.Pause(5);
      clock.Advance(jumpMS);
      if (endFirst) {
        // The first read after the jump clamps the end to now plus the pause's length.
        EXPECT_EQ(EngineTestPeer(e).PausedUntil(), clock.NowMS() + kPauseMS);
      }
      EXPECT_TRUE(e.IsPaused());
      clock.Advance(kPauseMS - 1);
      EXPECT_TRUE(e.IsPaused());
      clock.Advance(1);
      EXPECT_FALSE(e.IsPaused());
      // Once the pause has ended, the stored end lies at or before now.
      EXPECT_LE(EngineTestPeer(e).PausedUntil(), clock.NowMS());
    }
  }
}

// ---- A damaged database ----

// The status names damage once a read met it, with the file and SQLite's words, and no longer
// once deleting the history left the file whole.
TEST_F(EngineTest, TheStatusReportsDatabaseDamageUntilTheHistoryIsDeleted) {
  // The file name comes from a first Open; the engine is then closed so that leaves of the queries
  // table can be damaged on disk.
  const std::string file = StoreOf(Open()).FileName();
  engine.reset();
  ASSERT_TRUE(DamageTableLeaves(file, "queries", kQueryRowsOfI, 20));
  Engine& e = Open();
  // Start alone does not report the damage; the status names it only after a read of the log has
  // failed.
  EXPECT_EQ(e.Status().Database, std::nullopt);
  EXPECT_FALSE(StoreOf(e).QueryLog(LogFilter{}, {}).ok());

  const Status damaged = e.Status();
  ASSERT_TRUE(damaged.Database.has_value());
  EXPECT_EQ(damaged.Database->File, file);
  EXPECT_THAT(damaged.Database->Error, ::testing::HasSubstr("malformed"));
  const nlohmann::json shown = damaged;
  EXPECT_EQ(shown["database"]["damaged"], true);
  EXPECT_EQ(shown["database"]["file"], file);

  // Clearing the log leaves the file whole again, and the status drops the report.
  ASSERT_TRUE(e.reports().ClearLog().ok());
  EXPECT_EQ(e.Status().Database, std::nullopt);
  EXPECT_TRUE(nlohmann::json(e.Status())["database"].is_null());
}

// ---- The forget timer ----

class ForgetTimerTest : public EngineTest {
 protected:
  void SetUp() override {
    tools.With([](fakes::FakeWorld& w) {
      w.Services = {fakes::FakeService{"Wi-Fi", true, {"127.0.0.1"}}};
    });
    Open();
  }
  // The clock is moved before the engine is dropped, so a thread still waiting on it can return.
  void TearDown() override {
    clock.Advance(10'000);  // lets a nudge that waits on the clock finish
    engine.reset();
  }
  // Counts only the calls that set DNS servers; each full nudge makes two of them.
  int SetCalls() { return tools.Snapshot().CountCalls("networksetup", "-setdnsservers"); }
  void MarkActive(bool active) {
    // Sets Active directly in the protection state; a nudge happens only while it is true.
    EngineTestPeer(*engine).updateProtection([active](Protection& p) { p.Active = active; });
  }
  // Waits until the timer thread has entered its n-th wait on the clock and sits in it, so the
  // next move of the clock is measured from a known deadline.
  void WaitParked(int n) {
    ASSERT_TRUE(Eventually([&] { return clock.Entered() == n && clock.Sleepers() == 1; }))
        << "entered " << clock.Entered() << ", sleeping " << clock.Sleepers();
  }
  // The nudge changes the servers, waits 500 ms on the clock, then changes them back.
  void WaitForNudge(int parkedBefore) {
    ASSERT_TRUE(Eventually([&] { return SetCalls() == 1; }));
    WaitParked(parkedBefore + 1);
    clock.Advance(500);
    ASSERT_TRUE(Eventually([&] { return SetCalls() == 2; }));
  }
};

// The timer fires 300 ms after the last call. Its first wait ends 300 ms after the first call,
// finds a later call, and waits again for the 200 ms left after the third call.
TEST_F(ForgetTimerTest, ABurstOfCallsNudgesOnce300msAfterTheLast) {
  MarkActive(true);
  EngineTestPeer(*engine).forgetAnswers();
  WaitParked(1);
  clock.Advance(100);
  EngineTestPeer(*engine).forgetAnswers();
  clock.Advance(100);
  EngineTestPeer(*engine).forgetAnswers();
  clock.Advance(99);
  // Still only one wait entered, so nothing has fired early.
  EXPECT_EQ(clock.Entered(), 1);
  clock.Advance(1);  // 300 ms after the first call: the timer waits on for the third
  WaitParked(2);
  clock.Advance(199);
  EXPECT_EQ(SetCalls(), 0);
  clock.Advance(1);  // 300 ms after the third call
  // WaitForNudge checks the set, the 500 ms wait (the third wait entered) and the restore.
  WaitForNudge(2);

  // The first set adds ::1 to the service's servers and the second puts the original list back, so
  // the service ends where it began.
  std::vector<std::vector<std::string>> sets;
  for (const fakes::FakeCall& c : tools.Snapshot().Calls) {
    if (!c.Args.empty() && c.Args[0] == "-setdnsservers") sets.push_back(c.Args);
  }
  EXPECT_THAT(sets, ElementsAre(ElementsAre("-setdnsservers", "Wi-Fi", "127.0.0.1", "::1"),
                                ElementsAre("-setdnsservers", "Wi-Fi", "127.0.0.1")));
  EXPECT_EQ(tools.Snapshot().DNSOf("Wi-Fi"), std::vector<std::string>{"127.0.0.1"});
}

// Each change that the system's cache must forget starts the timer on its own: a new rule, a
// rule removed, the end of a pause.
TEST_F(ForgetTimerTest, RulesAndResumingEachNudgeOnce) {
  // Pause itself starts the timer, so the first nudge comes from the pause, before the steps run.
  MarkActive(true);
  engine->Pause(5);
  WaitParked(1);
  clock.Advance(300);
  WaitForNudge(1);
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"block rule",
       [this] { ASSERT_TRUE(engine->reports().SetRule("ads.shop.test", "block").ok()); }},
      {"rule removed",
       [this] { ASSERT_TRUE(engine->reports().SetRule("ads.shop.test", "").ok()); }},
      {"resume", [this] { engine->Resume(); }},
  };
  // Each nudge adds two entered waits (the 300 ms wait and the 500 ms wait) and two set calls, and
  // the counters follow that.
  int parked = clock.Entered();
  int nudges = 2;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    WaitParked(parked + 1);
    clock.Advance(299);
    EXPECT_EQ(SetCalls(), nudges);
    clock.Advance(1);
    ASSERT_TRUE(Eventually([&] { return SetCalls() == nudges + 1; }));
    WaitParked(parked + 2);
    clock.Advance(500);
    ASSERT_TRUE(Eventually([&] { return SetCalls() == nudges + 2; }));
    nudges += 2;
    parked += 2;
  }
  // The resume step ended the pause, so the stored end reads 0.
  EXPECT_EQ(EngineTestPeer(*engine).PausedUntil(), 0);
  EXPECT_FALSE(engine->IsPaused());
}

TEST_F(ForgetTimerTest, NoNudgeWhileProtectionIsNotActive) {
  // The engine starts with protection not active, so this firing changes nothing.
  EngineTestPeer(*engine).forgetAnswers();
  WaitParked(1);
  clock.Advance(300);  // fires while protection is not active
  // Waiting for no sleeper, and then briefly, gives the firing time to end before the next call.
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The next timer is served only after that firing ended; then protection turns active, and
  // exactly one nudge (one listing of the services) follows.
  EngineTestPeer(*engine).forgetAnswers();
  WaitParked(2);
  EXPECT_THAT(tools.Snapshot().Calls, IsEmpty());
  MarkActive(true);
  clock.Advance(300);
  WaitForNudge(2);
  EXPECT_EQ(tools.Snapshot().CountCalls("networksetup", "-listallnetworkservices"), 1);
}

TEST_F(ForgetTimerTest, AFailedNudgeIsLogged) {
  LogCapture log;
  MarkActive(true);
  // Listing the services fails, so the nudge fails and its error reaches the log with the brelvane
  // prefix.
  tools.With([](fakes::FakeWorld& w) { w.ListFails = true; });
  engine->Pause(1);
  WaitParked(1);
  clock.Advance(300);
  ASSERT_TRUE(Eventually([&] { return log.Contains("could not refresh remembered lookups: "); }));
  EXPECT_TRUE(log.Contains("brelvane: could not refresh remembered lookups: ** Error"));
}

// ---- Block page and the security test ----

TEST_F(EngineTest, SinkForAnswersLoopbackClientsAndTheLanOnlyWhileThePageRuns) {
  Engine& e = Open();
  // While the page is not running, no sink address is given.
  EXPECT_FALSE(e.SinkFor(Addr("127.0.0.1")));
  e.SetPageRunning(true);
  EXPECT_EQ(e.SinkFor(Addr("127.0.0.1")), Addr("127.0.0.1"));
  EXPECT_EQ(e.SinkFor(Addr("::1")), Addr("127.0.0.1"));
  EXPECT_EQ(e.SinkFor(Addr("192.168.1.30")), Addr("192.168.1.20"));
  net->Set(std::nullopt, Addr("192.168.1.1"));
  e.RefreshNetwork();
  EXPECT_EQ(e.SinkFor(Addr("127.0.0.5")), Addr("127.0.0.1"));
  EXPECT_FALSE(e.SinkFor(Addr("192.168.1.30")));
}

TEST_F(EngineTest, SecurityBlocksComeOnlyFromSecurityLists) {
  Open();
  // Built-in list 1 is "ads", list 3 is "security"; both enabled.
  for (auto [id, text] : {std::pair{1, "ads.example\n"}, {3, "evil.example\nruled.example\n"}}) {
    std::string path = EngineTestPeer(*engine).listPath(id);
    ASSERT_TRUE(WriteFileAtomically(path, path + ".tmp", text, 0644).ok());
  }
  // The index is rebuilt and the rules are set directly on the filter, so the test needs no
  // restart.
  ASSERT_TRUE(EngineTestPeer(*engine).RebuildListIndex().ok());
  ASSERT_TRUE(StoreOf(*engine).SetRule("ruled.example", RuleKind::Block, kStartMS).ok());
  EngineTestPeer(*engine).filter().SetRules(*StoreOf(*engine).RuleMap());

  // A name on a security list, or a subdomain of one, counts. A name only on an ads list, one that
  // a rule blocks, or one on no list does not.
  EXPECT_TRUE(engine->IsSecurityBlock("evil.example"));
  EXPECT_TRUE(engine->IsSecurityBlock("www.evil.example"));
  EXPECT_FALSE(engine->IsSecurityBlock("ads.example"));
  EXPECT_FALSE(engine->IsSecurityBlock("ruled.example"));
  EXPECT_FALSE(engine->IsSecurityBlock("fine.example"));
}

// ---- Flags and encrypted lookups ----

TEST_F(EngineTest, FlagIsSetOnceItsKeyExistsWhateverItsValue) {
  Engine& e = Open();
  // A flag is the presence of the key flag_<name>. SetFlag writes "1", but even "0" keeps the flag
  // set. With the store closed, the flag reads false and setting one fails.
  EXPECT_FALSE(e.Flag("welcomed"));
  ASSERT_TRUE(e.SetFlag("welcomed").ok());
  EXPECT_TRUE(e.Flag("welcomed"));
  EXPECT_EQ(Setting("flag_welcomed"), "1");
  ASSERT_TRUE(StoreOf(e).SetSetting("flag_welcomed", "0").ok());
  EXPECT_TRUE(e.Flag("welcomed"));
  StoreOf(e).Close();
  EXPECT_FALSE(e.Flag("welcomed"));
  EXPECT_FALSE(e.SetFlag("other").ok());
}

TEST_F(EngineTest, SetEncryptedStoresTheWishAndKeepsStateOnStoreError) {
  Engine& e = Open();
  // Turning encrypted lookups off also shows them as not working in the status.
  ASSERT_TRUE(e.SetEncrypted(false).ok());
  EXPECT_EQ(Setting("encrypted_dns"), "0");
  EXPECT_FALSE(e.EncryptedEnabled());
  EXPECT_FALSE(e.Status().Encrypted.Working);
  ASSERT_TRUE(e.SetEncrypted(true).ok());
  EXPECT_EQ(Setting("encrypted_dns"), "1");
  StoreOf(e).Close();
  // A failed store write leaves the wish as it was.
  EXPECT_FALSE(e.SetEncrypted(false).ok());
  EXPECT_TRUE(e.EncryptedEnabled());
}

// ---- Answer memory ----

TEST_F(EngineTest, OnlyThisComputersAnswersAreRemembered) {
  Engine& e = Open();
  const std::vector<IPAddr> answers = {Addr("93.184.216.34"), Addr("2606:2800:220:1::1")};
  // Answers given to another LAN client are not remembered; answers to loopback and to this
  // computer's LAN address are.
  e.RememberAnswers(Addr("192.168.1.30"), "other.example", ReplyWith("other.example", answers));
  EXPECT_FALSE(e.HostForIP(answers[0]));

  e.RememberAnswers(Addr("127.0.0.1"), "site.example", ReplyWith("site.example", answers));
  EXPECT_EQ(e.HostForIP(answers[0]), "site.example");
  EXPECT_EQ(e.HostForIP(answers[1]), "site.example");

  e.RememberAnswers(Addr("192.168.1.20"), "lan.example", ReplyWith("lan.example", {answers[0]}));
  // A later reply for the same address replaces the earlier host.
  EXPECT_EQ(e.HostForIP(answers[0]), "lan.example");

  // Entries last just under 24 hours: at 86,399,999 ms the host is still found, and at 86,400,000
  // ms it is not.
  clock.Advance(86'399'999);
  EXPECT_EQ(e.HostForIP(answers[0]), "lan.example");
  clock.Advance(1);  // exactly 24 hours old
  EXPECT_FALSE(e.HostForIP(answers[0]));
}

TEST_F(EngineTest, AFullAnswerMemoryIsPrunedAndEmptiedWhenStillFull) {
  Engine& e = Open();
  const IPAddr client = Addr("127.0.0.1");
  auto rememberRange = [&](uint32_t from, uint32_t to, std::string_view name) {
    for (uint32_t n = from; n < to; ++n)
      e.RememberAnswers(client, name, ReplyWith(name, {NumberedV4(n)}));
  };
  // Half old, half young: the prune drops only the old half.
  rememberRange(0, 25'000, "old.example");
  clock.Advance(86'400'000);
  rememberRange(25'000, 50'000, "young.example");
  // With 50,000 entries held, this reply first prunes the 25,000 older than a day and then adds
  // itself.
  e.RememberAnswers(client, "new.example", ReplyWith("new.example", {NumberedV4(60'000)}));
  EXPECT_FALSE(e.HostForIP(NumberedV4(0)));
  EXPECT_EQ(e.HostForIP(NumberedV4(49'999)), "young.example");
  EXPECT_EQ(e.HostForIP(NumberedV4(60'000)), "new.example");

  // All young and at the limit: the next reply empties the table first.
  rememberRange(100'000, 124'999, "young.example");
  // 25,000 young entries plus 1 new plus the 24,999 just added make 50,000 again, none old enough
  // to prune. This reply therefore empties the table and becomes its only entry.
  e.RememberAnswers(client, "last.example", ReplyWith("last.example", {NumberedV4(200'000)}));
  EXPECT_FALSE(e.HostForIP(NumberedV4(49'999)));
  EXPECT_FALSE(e.HostForIP(NumberedV4(124'998)));
  EXPECT_EQ(e.HostForIP(NumberedV4(200'000)), "last.example");
}

}  // namespace
}  // namespace brelvane::testing
