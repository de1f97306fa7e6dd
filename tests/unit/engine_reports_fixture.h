// What the device, report and activity tests add to the engine fixture: a neighbour table under
// the test's control, rows written straight into the database, a counting notifier, a block list
// of a chosen category, and a loopback UDP "router" that answers reverse lookups.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/dns/wire.h"
#include "core/store/sqlite.h"
#include "core/store/store_rollup.h"
#include "tests/fakes/engine_test_peer.h"
#include "tests/unit/engine_fixture.h"

namespace brelvane::testing {

// A neighbour table the test sets and the engine reads. It counts every read and every request for
// local network access.
class NeighborNetInfo : public FakeNetInfo {
 public:
  // Returns a copy taken under the lock, so a later SetNeighbors never changes a table already
  // handed out. Each call adds one to the read count.
  Neighbors GetNeighbors() override {
    std::lock_guard lock(mu_);
    ++reads_;
    return neighbors_;
  }
  // Counted with an atomic instead of under the mutex, so Prompts can be const.
  void RequestLocalNetworkAccess() override { prompts_.fetch_add(1); }
  void SetNeighbors(Neighbors neighbors) {
    std::lock_guard lock(mu_);
    neighbors_ = std::move(neighbors);
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int Prompts() const { return prompts_.load(); }

 private:
  // Guards neighbors_ and reads_. prompts_ needs no lock.
  std::mutex mu_;
  Neighbors neighbors_;
  int reads_ = 0;
  std::atomic<int> prompts_{0};
};

// A resolver on 127.0.0.1 that answers PTR queries in the way the test chooses.
class FakeRouter {
 public:
  enum class Mode { Answer, WrongID, Late, Silent };

  // The zeroed address leaves the port at 0, so the kernel picks a free loopback port, which
  // getsockname reads back into port_. The thread starts last, once fd_ and port_ are set.
  FakeRouter() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // Stopping and joining come before close, so serve never polls a closed descriptor.
  ~FakeRouter() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }

  Resolver Address() const { return Resolver{IPAddr::V4(127, 0, 0, 1), port_}; }
  void SetMode(Mode mode) { mode_.store(mode); }
  void SetTarget(std::string target) {
    std::lock_guard lock(mu_);
    target_ = std::move(target);
  }
  int Queries() const { return queries_.load(); }
  // The replies sent, late ones included once they are sent.
  int Replies() const { return replies_.load(); }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  // The 20 ms poll timeout bounds how long a stop request waits. Datagrams shorter than the
  // 12-byte header are dropped uncounted. Every other query is recorded and counted before the
  // mode is read, so Silent and Late queries still show in Queries and Names. Late sleeps on this
  // thread, so a query arriving meanwhile waits behind it.
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd waiting{fd_, POLLIN, 0};
      if (poll(&waiting, 1, 20) <= 0) continue;
      uint8_t query[1024];
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      ssize_t got =
          recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (got < 12) continue;
      std::vector<uint8_t> message(query, query + got);
      {
        std::lock_guard lock(mu_);
        names_.push_back(questionName(message));
      }
      queries_.fetch_add(1);
      // Read once per query, so a SetMode takes effect from the next query on.
      const Mode mode = mode_.load();
      if (mode == Mode::Silent) continue;
      if (mode == Mode::Late) std::this_thread::sleep_for(std::chrono::milliseconds(700));
      std::vector<uint8_t> reply = answer(message);
      // Flips the low bit of the second ID byte, so the reply's ID no longer matches the query's.
      if (mode == Mode::WrongID) reply[1] ^= 0x01;
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
      // Counted once sendto returns, whatever it returned.
      replies_.fetch_add(1);
    }
  }

  // Reads length-prefixed labels from offset 12 up to the zero byte and joins them with dots. For
  // example, 3 'l' 'a' 'n' 0 gives "lan", with no trailing dot. A label running past the end stops
  // the read, and the name so far is kept.
  static std::string questionName(const std::vector<uint8_t>& message) {
    std::string name;
    for (size_t at = 12; at < message.size() && message[at] != 0;) {
      size_t length = message[at];
      if (at + 1 + length > message.size()) break;
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&message[at + 1]), length);
      at += 1 + length;
    }
    return name;
  }

  // The query with its question, turned into a reply with one PTR answer.
  std::vector<uint8_t> answer(std::vector<uint8_t> message) {
    // The header flags mark a response and the answer count becomes one. The question section
    // stays as the query sent it.
    message[2] = 0x81;
    message[3] = 0x80;
    message[6] = 0;
    message[7] = 1;  // ANCOUNT
    std::vector<uint8_t> rdata;
    std::string target;
    {
      std::lock_guard lock(mu_);
      target = target_;
    }
    // Splits the target at dots into length-prefixed labels. "laptop.lan." gives 6 laptop, 3 lan,
    // then the final zero. A trailing dot adds no empty label because start then equals the size,
    // and an empty target gives only the zero byte.
    size_t start = 0;
    while (start < target.size()) {
      size_t dot = target.find('.', start);
      if (dot == std::string::npos) dot = target.size();
      rdata.push_back(static_cast<uint8_t>(dot - start));
      rdata.insert(rdata.end(), target.begin() + start, target.begin() + dot);
      start = dot + 1;
    }
    rdata.push_back(0);
    // The answer names the question through a compression pointer to offset 12, then carries type
    // 12, class 1, a fixed TTL and the rdata length.
    const uint8_t record[] = {0xC0, 0x0C, 0,    12,   0, 1,
                              0,    0,    0x0E, 0x10, 0, static_cast<uint8_t>(rdata.size())};
    message.insert(message.end(), record, record + sizeof record);
    message.insert(message.end(), rdata.begin(), rdata.end());
    return message;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<Mode> mode_{Mode::Answer};
  std::atomic<int> queries_{0};
  std::atomic<int> replies_{0};
  std::mutex mu_;
  std::string target_ = "laptop.lan.";
  // Every question name received, in arrival order, Silent ones included.
  std::vector<std::string> names_;
  std::jthread thread_;
};

class ReportsTest : public EngineTest {
 protected:
  ReportsTest() {
    net = neighbors;
    net->Set(Addr("192.168.1.20"), Addr("192.168.1.1"));
  }
  // The engine goes first: it may still hold the notifier, which writes into this fixture.
  ~ReportsTest() override { engine.reset(); }

  // Opens the engine with every reverse lookup sent to the loopback router.
  Engine& OpenEngine() {
    Engine& opened = Open();
    // Set right after opening, so every later reverse lookup goes to the loopback router.
    EngineTestPeer(opened).setRouterDNSOverride(router.Address());
    // The notifier may run on another thread, so notes is only touched under notesMu. Notes hands
    // back a copy for the same reason.
    opened.alerts().SetNotifier([this](const std::string& title, const std::string& body) {
      std::lock_guard lock(notesMu);
      notes.emplace_back(title, body);
    });
    return opened;
  }

  std::vector<std::pair<std::string, std::string>> Notes() {
    std::lock_guard lock(notesMu);
    return notes;
  }

  // Opens its own connection to the engine's database file on each call. A failing ASSERT returns
  // from this function only, not from the test.
  void Sql(const std::string& sql) {
    Result<Database> db = Database::Open(dataDir + "/brelvane.db");
    ASSERT_TRUE(db.ok()) << db.error();
    Result<void> done = db->ExecScript(sql);
    ASSERT_TRUE(done.ok()) << done.error() << " in " << sql;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. It returns -1
  // for a failed open, a failed query or no rows, and otherwise the first column of the first row.
  int64_t Count(const std::string& sql) {
    Result<Database> db = Database::Open(dataDir + "/brelvane.db");
    EXPECT_TRUE(db.ok()) << db.error();
    if (!db) return -1;
    Result<std::vector<int64_t>> n = QueryRows<int64_t>(
        *db, [](const Statement& row) { return row.Int64(0); }, sql);
    EXPECT_TRUE(n.ok()) << n.error();
    return n.ok() && !n->empty() ? n->front() : -1;
  }

  static std::string Quoted(const std::optional<std::string>& text) {
    // nullopt becomes SQL NULL. Any other text goes between single quotes as it is.
    return text ? "'" + *text + "'" : "NULL";
  }

  // One row of the query log, written straight into the table.
  void Query(int64_t ts, const std::string& client, const std::string& domain, int action = 0,
             std::optional<std::string> source = std::nullopt) {
    // qtype 1 and latency 3 are fixed. Only time, client, domain, action and source vary.
    Sql("INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) VALUES(" +
        std::to_string(ts) + ",'" + client + "','" + domain + "',1," + std::to_string(action) +
        "," + Quoted(source) + ",3)");
    Recount();
  }

  // Rows written straight into the log need the running counts made again.
  void Recount() {
    Result<Database> db = Database::Open(dataDir + "/brelvane.db");
    ASSERT_TRUE(db.ok()) << db.error();
    // The rollup rebuild and its commit share one immediate transaction, so the counts are
    // replaced as a whole.
    Result<Transaction> tx = Transaction::Begin(*db, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx.ok()) << tx.error();
    Result<void> counted = RebuildRollup(*db);
    ASSERT_TRUE(counted.ok()) << counted.error();
    ASSERT_TRUE(tx->Commit().ok());
  }

  // One row of the hourly connection table.
  void Connection(int64_t hour, const std::string& app, const std::string& ip, int64_t sent,
                  int64_t received, std::optional<std::string> host = std::nullopt,
                  bool isSystem = false, int port = 443) {
    // Values go in column order, so received fills bytes_in and sent fills bytes_out. last_seen is
    // one past the hour, and every row is an outgoing tcp one.
    Sql("INSERT INTO connections(hour,app,is_system,proto,ip,port,incoming,host,bytes_in,"
        "bytes_out,last_seen) VALUES(" +
        std::to_string(hour) + ",'" + app + "'," + (isSystem ? "1" : "0") + ",'tcp','" + ip + "'," +
        std::to_string(port) + ",0," + Quoted(host) + "," + std::to_string(received) + "," +
        std::to_string(sent) + "," + std::to_string(hour + 1) + ")");
  }

  // A block list of the category whose cached file holds the names, installed in the filter.
  void AddList(const std::string& name, const std::string& category,
               const std::vector<std::string>& names) {
    // The list's address is only stored here. The names come from the file written below, one per
    // line, at the path the engine keeps for this list id. The index rebuild is what makes the
    // filter see them.
    Result<int64_t> id =
        StoreOf(*engine).AddList(name, "http://127.0.0.1:1/" + name + ".txt", category);
    ASSERT_TRUE(id.ok()) << id.error();
    std::ofstream file(EngineTestPeer(*engine).listPath(*id));
    for (const std::string& entry : names) file << entry << "\n";
    // Closed before the rebuild so the names are flushed to the file it reads.
    file.close();
    Result<void> built = EngineTestPeer(*engine).RebuildListIndex();
    ASSERT_TRUE(built.ok()) << built.error();
  }

  // Kept as the concrete type, so tests can call SetNeighbors, Reads and Prompts on the object
  // given to net.
  std::shared_ptr<NeighborNetInfo> neighbors = std::make_shared<NeighborNetInfo>();
  // Built with the fixture, so its port is known before OpenEngine points lookups at it.
  FakeRouter router;
  std::mutex notesMu;
  std::vector<std::pair<std::string, std::string>> notes;
};

}  // namespace brelvane::testing
