/*
 * Tests how the engine builds its device list and its labels. Two pure steps, ordering rows and
 * folding this computer's rows into one, are checked on their own. DevicesTest, on the reports
 * fixture, then writes queries, sets a neighbour table through the neighbors object and names
 * through the store, and reads Engine::Devices. Rows come from clients seen in the window,
 * neighbours on the network and this computer; a name by MAC wins over a name by address, and
 * removed devices stay out until they query again. Host names come from reverse lookups sent to
 * the gateway, with misses remembered for a while and a time limit on the whole list.
 */
#include <chrono>
#include <nlohmann/json.hpp>

#include "tests/fakes/engine_test_peer.h"
#include "tests/unit/engine_reports_fixture.h"

namespace brelvane::testing {
namespace {

// MAC addresses for the neighbour table; the mesh one is also passed as a router.
constexpr const char* kPhoneMAC = "aa:bb:cc:00:00:30";
constexpr const char* kTvMAC = "aa:bb:cc:00:00:50";
constexpr const char* kRouterMAC = "aa:bb:cc:00:00:01";
constexpr const char* kMeshMAC = "aa:bb:cc:00:00:60";

// Builds a device row with only the address, the query count and the this-computer flag set.
Device Row(std::string ip, int64_t total, bool thisComputer = false) {
  Device row;
  row.IP = std::move(ip);
  row.Total = total;
  row.IsThisComputer = thisComputer;
  return row;
}

std::vector<std::string> IPs(const std::vector<Device>& rows) {
  std::vector<std::string> ips;
  for (const Device& row : rows) ips.push_back(row.IP);
  return ips;
}

// Returns a pointer into rows, or nullptr when no row has that address; the pointer is valid only
// while rows lives.
const Device* Find(const std::vector<Device>& rows, const std::string& ip) {
  for (const Device& row : rows) {
    if (row.IP == ip) return &row;
  }
  return nullptr;
}

// ---- Pure steps ----

TEST(SortDevices, MostQueriesFirstThenIPTextByteOrder) {
  std::vector<Device> rows = {Row("10.0.0.9", 5), Row("10.0.0.12", 5), Row("10.0.0.3", 0),
                              Row("10.0.0.2", 9)};
  sortDevices(rows);
  EXPECT_EQ(IPs(rows), (std::vector<std::string>{"10.0.0.2", "10.0.0.12", "10.0.0.9", "10.0.0.3"}));
}

TEST(MergeThisComputer, FoldsRowsKeepingTheFirstNonLoopbackAddress) {
  Device loop4 = Row("127.0.0.1", 10, true);
  loop4.LastSeen = 500;
  loop4.Hostname = "first";
  Device loop6 = Row("::1", 4, true);
  loop6.MAC = "aa:aa:aa:aa:aa:aa";
  loop6.Name = "Mine";
  Device lanRow = Row("192.168.1.20", 3, true);
  lanRow.LastSeen = 900;
  lanRow.Name = "Not taken";
  Device other = Row("192.168.1.40", 12);

  // The totals add up to 10 + 4 + 3 = 17 and the latest time, 900, wins. The first MAC, name and
  // hostname met are kept, so "Not taken" is dropped. The merged row takes the LAN address as its
  // IP, and other devices' rows pass through unchanged.
  std::vector<Device> merged = MergeThisComputer({loop4, loop6, lanRow, other});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].IP, "192.168.1.20");
  EXPECT_EQ(merged[0].Total, 17);
  EXPECT_EQ(merged[0].LastSeen, 900);
  EXPECT_EQ(merged[0].MAC, "aa:aa:aa:aa:aa:aa");
  EXPECT_EQ(merged[0].Name, "Mine");
  EXPECT_EQ(merged[0].Hostname, "first");
  EXPECT_EQ(merged[1].IP, "192.168.1.40");

  // Only loopback rows: the address is the last loopback row's; an absent time never wins.
  Device later = Row("::1", 1, true);
  merged = MergeThisComputer({loop4, later});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].IP, "::1");
  EXPECT_EQ(merged[0].LastSeen, 500);
}

// ---- The device list ----

class DevicesTest : public ReportsTest {
 protected:
  void SetUp() override { OpenEngine(); }
  // Replaces the neighbour table; routers lists the MACs to be flagged as routers.
  void SetNeighbors(std::initializer_list<std::pair<const char*, const char*>> table,
                    std::set<std::string> routers = {}) {
    Neighbors list;
    for (const auto& [ip, mac] : table) list.Table[Addr(ip)] = mac;
    list.Routers = std::move(routers);
    neighbors->SetNeighbors(list);
  }
  // Every test here has fewer devices than fit in the list, so More is checked to be 0.
  std::vector<Device> Devices(uint32_t hours = 24) {
    Result<DeviceList> list = engine->Devices(hours);
    EXPECT_TRUE(list.ok()) << list.error();
    if (list.ok()) {
      EXPECT_EQ(list->More, 0);
    }
    return list.ok() ? list->Devices : std::vector<Device>{};
  }
};

TEST_F(DevicesTest, MergesClientsNeighboursAndThisComputer) {
  const int64_t t = kStartMS - 1000;
  // The phone makes 4 queries, and only the first is blocked.
  for (int i = 0; i < 4; ++i) Query(t, "192.168.1.30", "a.example", i == 0 ? 1 : 0);
  for (int i = 0; i < 3; ++i) Query(t + i, "127.0.0.1", "b.example");
  Query(t + 50, "::1", "b.example", 1);
  Query(t - 10, "192.168.1.20", "b.example");
  Query(t, "10.0.0.9", "c.example");
  Query(t, "10.0.0.12", "c.example");
  Query(t, "192.168.1.1", "c.example");
  Query(kStartMS - 25 * 3'600'000, "192.168.1.99", "old.example");  // before the window
  SetNeighbors({{"192.168.1.30", kPhoneMAC},
                {"192.168.1.50", kTvMAC},
                {"192.168.1.1", kRouterMAC},
                {"192.168.1.60", kMeshMAC}},
               {kMeshMAC});
  ASSERT_TRUE(StoreOf(*engine).SetDeviceName(kPhoneMAC, "Phone").ok());
  ASSERT_TRUE(StoreOf(*engine).SetDeviceName("192.168.1.30", "Old name").ok());
  ASSERT_TRUE(StoreOf(*engine).SetDeviceName(kTvMAC, "TV").ok());

  std::vector<Device> rows = Devices();
  // This computer (5 queries) and the phone (4) come first, then the three one-query clients in
  // text order, then the two quiet neighbours.
  EXPECT_EQ(IPs(rows),
            (std::vector<std::string>{"192.168.1.20", "192.168.1.30", "10.0.0.12", "10.0.0.9",
                                      "192.168.1.1", "192.168.1.50", "192.168.1.60"}));

  const Device* me = Find(rows, "192.168.1.20");
  ASSERT_NE(me, nullptr);
  EXPECT_TRUE(me->IsThisComputer);
  EXPECT_EQ(me->Total, 5);
  EXPECT_EQ(me->Blocked, 1);
  EXPECT_EQ(me->LastSeen, t + 50);

  const Device* phone = Find(rows, "192.168.1.30");
  ASSERT_NE(phone, nullptr);
  EXPECT_EQ(phone->MAC, kPhoneMAC);
  EXPECT_EQ(phone->Name, "Phone");  // the name under its address is not shown
  EXPECT_EQ(phone->Total, 4);
  EXPECT_EQ(phone->Blocked, 1);

  const Device* tv = Find(rows, "192.168.1.50");
  ASSERT_NE(tv, nullptr);
  EXPECT_EQ(tv->Name, "TV");
  // A neighbour that never queried shows a total of 0 and no last-seen time.
  EXPECT_EQ(tv->Total, 0);
  EXPECT_EQ(tv->LastSeen, std::nullopt);

  // The gateway by its address, the mesh point by its router flag, nobody else.
  for (const Device& row : rows) {
    EXPECT_EQ(row.IsRouter, row.IP == "192.168.1.1" || row.IP == "192.168.1.60") << row.IP;
  }

  nlohmann::json json = *tv;
  EXPECT_EQ(json.dump(),
            R"({"blocked":0,"hostname":"laptop.lan","ip":"192.168.1.50","isRouter":false,)"
            R"("isThisComputer":false,"lastSeen":null,"mac":"aa:bb:cc:00:00:50",)"
            R"("name":"TV","total":0})");
}

TEST_F(DevicesTest, EmptyNetworkGivesAnEmptyListAndPromptsOnce) {
  EXPECT_TRUE(Devices().empty());
  EXPECT_TRUE(Devices().empty());
  // Two lists with no neighbours prompt only once.
  EXPECT_EQ(neighbors->Prompts(), 1);
}

TEST_F(DevicesTest, HoursAreClamped) {
  Query(kStartMS - 2 * 3'600'000, "10.0.0.2", "x.example");
  // 0 hours is raised to one hour, so the 2-hour-old client is left out. 1000 is lowered so that
  // 167 hours back is kept and 169 hours back is not.
  Query(kStartMS - 169 * 3'600'000, "10.0.0.3", "x.example");
  Query(kStartMS - 167 * 3'600'000, "10.0.0.4", "x.example");
  EXPECT_TRUE(Devices(0).empty());  // one hour
  EXPECT_EQ(IPs(Devices(1000)), (std::vector<std::string>{"10.0.0.2", "10.0.0.4"}));
}

TEST_F(DevicesTest, RemovedDevicesStayHiddenUntilTheyQueryAgain) {
  Query(kStartMS - 1000, "192.168.1.30", "a.example");
  Query(kStartMS - 1000, "10.0.0.7", "a.example");
  SetNeighbors({{"192.168.1.30", kPhoneMAC}, {"192.168.1.50", kTvMAC}});
  ASSERT_TRUE(engine->SetDeviceName(kPhoneMAC, "Phone").ok());

  // Devices can be removed by MAC or by address.
  ASSERT_TRUE(engine->RemoveDevice(kPhoneMAC).ok());
  ASSERT_TRUE(engine->RemoveDevice(kTvMAC).ok());
  ASSERT_TRUE(engine->RemoveDevice("10.0.0.7").ok());
  EXPECT_TRUE(Devices().empty());

  // A query after the removal brings the client back, without its name; the quiet neighbour
  // stays hidden.
  clock.Advance(1000);
  Query(clock.NowMS(), "192.168.1.30", "a.example");
  std::vector<Device> rows = Devices();
  ASSERT_EQ(IPs(rows), (std::vector<std::string>{"192.168.1.30"}));
  // The name stored under the MAC does not come back with the device.
  EXPECT_EQ(rows[0].Name, std::nullopt);

  // An empty id is refused with this message.
  EXPECT_EQ(engine->RemoveDevice("").error(), "No device was chosen");
}

TEST_F(DevicesTest, ThisComputerIsNeverHidden) {
  Query(kStartMS - 1000, "192.168.1.20", "a.example");
  SetNeighbors({{"192.168.1.20", kPhoneMAC}});
  // Removing this computer's MAC does not hide its row.
  ASSERT_TRUE(engine->RemoveDevice(kPhoneMAC).ok());
  std::vector<Device> rows = Devices();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].IsThisComputer);
}

TEST_F(DevicesTest, NamesAreTrimmedAndABlankNameRemovesIt) {
  // Surrounding spaces are trimmed before storing, and a name made only of whitespace deletes the
  // entry.
  ASSERT_TRUE(engine->SetDeviceName("10.0.0.7", "  Kitchen  ").ok());
  EXPECT_EQ(StoreOf(*engine).DeviceNames()->at("10.0.0.7"), "Kitchen");
  ASSERT_TRUE(engine->SetDeviceName("10.0.0.7", " \t ").ok());
  EXPECT_EQ(StoreOf(*engine).DeviceNames()->count("10.0.0.7"), 0u);
}

TEST_F(DevicesTest, StoreErrorFailsTheList) {
  // Without the table of hidden devices, the list fails instead of showing every device.
  Sql("DROP TABLE hidden_devices");
  EXPECT_FALSE(engine->Devices(24).ok());
}

// ---- Labels ----

TEST_F(DevicesTest, LabelNamesTheAskingDevice) {
  SetNeighbors({{"192.168.1.30", kPhoneMAC}, {"192.168.1.31", kTvMAC}});
  ASSERT_TRUE(StoreOf(*engine).SetDeviceName(kPhoneMAC, "Phone").ok());
  ASSERT_TRUE(StoreOf(*engine).SetDeviceName("192.168.1.31", "By address").ok());
  ASSERT_TRUE(StoreOf(*engine).SetDeviceName("192.168.1.32", "Unlisted").ok());

  // Loopback and this computer's LAN address, including its IPv4-mapped form, read as "This" plus
  // the computer name. A MAC name wins over an address name, an address name is used when the MAC
  // has none or no neighbour entry exists, and otherwise the address itself is shown.
  EXPECT_EQ(engine->DeviceLabel(Addr("127.0.0.1")), "This Test Mac");
  EXPECT_EQ(engine->DeviceLabel(Addr("::ffff:192.168.1.20")), "This Test Mac");
  EXPECT_EQ(engine->DeviceLabel(Addr("192.168.1.30")), "Phone");
  EXPECT_EQ(engine->DeviceLabel(Addr("192.168.1.31")), "By address");
  EXPECT_EQ(engine->DeviceLabel(Addr("192.168.1.32")), "Unlisted");
  EXPECT_EQ(engine->DeviceLabel(Addr("192.168.1.33")), "A device at 192.168.1.33");

  // With the names table gone, the label falls back to the address.
  Sql("DROP TABLE device_names");
  EXPECT_EQ(engine->DeviceLabel(Addr("192.168.1.30")), "A device at 192.168.1.30");
}

TEST_F(DevicesTest, LabelsReadTheNeighbourTableAtMostEveryFiveSeconds) {
  const int before = neighbors->Reads();
  // Twenty labels in a row read the neighbour table only once.
  for (int i = 0; i < 20; ++i) engine->DeviceLabel(Addr("192.168.1.30"));
  EXPECT_EQ(neighbors->Reads(), before + 1);

  // A burst from many threads at once shares the one read too.
  clock.Advance(5000);
  std::vector<std::jthread> burst;
  for (int i = 0; i < 16; ++i)
    burst.emplace_back([this] { engine->DeviceLabel(Addr("10.0.0.1")); });
  // Clearing the vector joins every jthread, so all 16 labels are done before the count is read.
  burst.clear();
  EXPECT_EQ(neighbors->Reads(), before + 2);

  // A device that joined meanwhile is named once the cache has aged.
  SetNeighbors({{"192.168.1.30", kPhoneMAC}});
  ASSERT_TRUE(StoreOf(*engine).SetDeviceName(kPhoneMAC, "Phone").ok());
  // The cached table was read before this neighbour was set, so it does not know the neighbour
  // until five seconds have passed.
  EXPECT_EQ(engine->DeviceLabel(Addr("192.168.1.30")), "A device at 192.168.1.30");
  clock.Advance(5000);
  EXPECT_EQ(engine->DeviceLabel(Addr("192.168.1.30")), "Phone");
}

// ---- Host names from the router ----

TEST_F(DevicesTest, ReverseLookupAsksTheRouterAndChecksTheReply) {
  router.SetMode(FakeRouter::Mode::Answer);
  // The reverse name puts the IPv4 octets in reverse order under in-addr.arpa; a bare name without
  // dots is also accepted.
  EXPECT_EQ(EngineTestPeer(*engine).reverseLookup(Addr("192.168.1.30")), "laptop.lan");
  ASSERT_EQ(router.Names().size(), 1u);
  EXPECT_EQ(router.Names()[0], "30.1.168.192.in-addr.arpa");

  router.SetTarget("bare-name");
  EXPECT_EQ(EngineTestPeer(*engine).reverseLookup(Addr("192.168.1.30")), "bare-name");

  // A reply whose ID does not match the query is ignored.
  router.SetMode(FakeRouter::Mode::WrongID);
  EXPECT_EQ(EngineTestPeer(*engine).reverseLookup(Addr("192.168.1.30")), std::nullopt);

  // IPv6 addresses have no reverse name here: nothing is asked.
  router.SetMode(FakeRouter::Mode::Answer);
  const int asked = router.Queries();
  EXPECT_EQ(EngineTestPeer(*engine).reverseLookup(Addr("fe80::1")), std::nullopt);
  EXPECT_EQ(router.Queries(), asked);
}

TEST_F(DevicesTest, NoRouterResolverWithoutAGatewayOrWhenItIsThisComputer) {
  router.SetMode(FakeRouter::Mode::Answer);
  net->Set(Addr("192.168.1.20"), std::nullopt);
  engine->RefreshNetwork();
  // With no gateway, and then with a gateway equal to this computer, no query is sent.
  EXPECT_EQ(EngineTestPeer(*engine).reverseLookup(Addr("192.168.1.30")), std::nullopt);
  net->Set(Addr("192.168.1.20"), Addr("192.168.1.20"));
  engine->RefreshNetwork();
  EXPECT_EQ(EngineTestPeer(*engine).reverseLookup(Addr("192.168.1.30")), std::nullopt);
  EXPECT_EQ(router.Queries(), 0);
}

TEST_F(DevicesTest, ALateAnswerIsAMissRememberedForTenMinutes) {
  router.SetMode(FakeRouter::Mode::Late);
  EXPECT_EQ(EngineTestPeer(*engine).hostname(Addr("192.168.1.30")), std::nullopt);
  // The router answers one query at a time: the next lookup waits until it is done being late,
  // or on a busy machine its wait could run out while the router still sleeps on the first.
  ASSERT_TRUE(Eventually([&] { return router.Replies() == 1; }));
  router.SetMode(FakeRouter::Mode::Answer);
  // 599,999 ms after the late answer, the miss still stands and nothing is sent. At 600,000 ms the
  // router is asked again.
  clock.Advance(599'999);
  EXPECT_EQ(EngineTestPeer(*engine).hostname(Addr("192.168.1.30")), std::nullopt);
  EXPECT_EQ(router.Queries(), 1);
  clock.Advance(1);
  EXPECT_EQ(EngineTestPeer(*engine).hostname(Addr("192.168.1.30")), "laptop.lan");
  EXPECT_EQ(router.Queries(), 2);
  // A found name is remembered too, so the third lookup sends nothing.
  EXPECT_EQ(EngineTestPeer(*engine).hostname(Addr("192.168.1.30")), "laptop.lan");
  EXPECT_EQ(router.Queries(), 2);
}

TEST_F(DevicesTest, TheListCarriesHostNamesForIPv4Rows) {
  router.SetMode(FakeRouter::Mode::Answer);
  Query(kStartMS - 1000, "192.168.1.30", "a.example");
  // Host names are asked for the IPv4 client and the IPv4 neighbour but not the IPv6 client, which
  // makes two queries.
  Query(kStartMS - 1000, "fd00::5", "a.example");
  SetNeighbors({{"192.168.1.50", kTvMAC}});
  std::vector<Device> rows = Devices();
  ASSERT_EQ(rows.size(), 3u);
  for (const Device& row : rows) {
    if (row.IP == "fd00::5") {
      EXPECT_EQ(row.Hostname, std::nullopt);
    } else {
      EXPECT_EQ(row.Hostname, "laptop.lan") << row.IP;
    }
  }
  EXPECT_EQ(router.Queries(), 2);
}

// A device that spoofs its source address makes a client of every address it sends from. The
// list shows the busiest devices and counts the rest, and asks the router about the rows shown
// alone, all within the time limit, however long the router stays silent: a reverse lookup per
// row, 500 ms each on 65 threads, would take 2 s for 250 rows.
TEST_F(DevicesTest, TheBusiestAreListedTheRestCountedAndHostNamesEndInTime) {
  // The router never answers, so each lookup would wait out its full time.
  router.SetMode(FakeRouter::Mode::Silent);
  constexpr int kClients = 300;  // client i, at 10.9.(i / 256).(i % 256), sent i + 1 queries
  // The recursive query inserts i + 1 rows for each client i from 0 to 299, all one second old.
  Sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kClients - 1) +
      "), q(i, k) AS (SELECT i, 0 FROM n UNION ALL SELECT i, k + 1 FROM q WHERE k < i) "
      "INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) SELECT " +
      std::to_string(kStartMS - 1000) +
      ", '10.9.' || (i / 256) || '.' || (i % 256), 'a.example', 1, 0, NULL, 3 FROM q");
  Recount();

  const auto started = std::chrono::steady_clock::now();
  Result<DeviceList> list = engine->Devices(24);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->Devices.size(), DeviceList::kShownMax);
  EXPECT_EQ(list->More, kClients - static_cast<int64_t>(DeviceList::kShownMax));
  EXPECT_EQ(list->Devices.front().IP, "10.9.1.43");  // client 299
  EXPECT_EQ(list->Devices.front().Total, kClients);
  // The last row shown is the kShownMax-th busiest, whose total is 300 − kShownMax + 1.
  EXPECT_EQ(list->Devices.back().Total, kClients - static_cast<int64_t>(DeviceList::kShownMax) + 1);
  for (const Device& row : list->Devices) EXPECT_EQ(row.Hostname, std::nullopt) << row.IP;
  // Allows 900 ms of slack above the host-name limit.
  EXPECT_LT(took, std::chrono::milliseconds(DeviceList::kHostNamesMS + 900));
  EXPECT_LE(router.Queries(), static_cast<int>(DeviceList::kShownMax)) << "only rows shown";

  // The lookups the limit cut short are asked again next time, not remembered as misses.
  const int asked = router.Queries();
  ASSERT_TRUE(engine->Devices(24).ok());
  EXPECT_GT(router.Queries(), asked);
}

}  // namespace
}  // namespace brelvane::testing
