// Whole DNS messages through the query handler as the transports hand them over: the receive
// loop's quick answer (HandleAtOnce, and the rest of the work it leaves to a worker), the full
// answer (Handle) over UDP and TCP, and the UDP size fitting. So the screening, the codec, the
// filter's verdict, the decision and the reply builders run together, over a real engine in a
// temporary data folder with an ads list, a security list and a few user rules, and fake resolvers
// on loopback that answer at once.
//
// The message ID also picks the scenario, so every input stays a plain DNS message: its low byte
// chooses the client, its high byte whether blocking is paused and whether the block page runs.
// The fake resolvers echo the query as their reply, so records a query carries after its
// question come back as the resolver's answers and the fuzzer writes those too.
//
// The fake resolvers need port 53 on loopback addresses (root; the test command runs this inside
// a private network namespace). Without it every input is skipped, unless the test command asked
// for the suites that need root.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/dns/wire.h"
#include "core/engine/engine.h"
#include "core/services/dns/decide.h"
#include "core/services/dns/dns_transport.h"
#include "core/services/dns/engine_decision.h"
#include "core/system/netinfo.h"
#include "core/system/rescue.h"
#include "tests/fakes/engine_test_peer.h"
#include "tests/fakes/fake_upstream.h"
#include "tests/fuzz/fuzz_input.h"

using brelvane::fuzz::check;

namespace {

using namespace brelvane;

[[noreturn]] void setupFailed(const std::string& what) {
  std::fprintf(stderr, "decide fuzz: %s\n", what.c_str());
  std::abort();
}

// Loopback addresses of their own: the DNS service's tests hold port 53 on 127.0.0.21 to .24 and
// may run at the same time in the same network namespace.
const IPAddr kUpstream = IPAddr::V4(127, 0, 0, 121);
const IPAddr kRouter = IPAddr::V4(127, 0, 0, 123);
const IPAddr kLan = IPAddr::V4(192, 168, 1, 20);
constexpr int64_t kStartMS = 1'750'000'000'000;

// Clients the ID's low byte picks from: this computer (loopback, its LAN address), other devices
// (IPv4, IPv4-mapped, link-local IPv6, another private range) and one outside the local network.
IPAddr clientFor(uint8_t pick) {
  static const IPAddr clients[] = {
      IPAddr::V4(127, 0, 0, 1),
      kLan,
      IPAddr::V4(192, 168, 1, 30),
      *IPAddr::Parse("::1"),
      *IPAddr::Parse("::ffff:192.168.1.30"),
      *IPAddr::Parse("fe80::1c2:3ff:fe4"),
      IPAddr::V4(10, 0, 0, 7),
      IPAddr::V4(203, 0, 113, 9),
  };
  return clients[pick % std::size(clients)];
}

constexpr const char* kAdsURL = "http://lists.invalid/ads.txt";
constexpr const char* kScamsURL = "http://lists.invalid/scams.txt";

// Exact names, a hosts line, a wildcard, and names that the rules below override.
constexpr const char* kAdsList =
    "# ads\n"
    "ads.example\n"
    "0.0.0.0 tracker.example\n"
    "||adnet.test^\n"
    "sub.allowed.example\n"
    "listed.ruled.example\n";
constexpr const char* kScamsList =
    "scam.example\n"
    "www.malware.test\n";

struct RuleSetting {
  const char* domain;
  const char* kind;
};
// A block and an allow rule, a block below the allow (the most specific rule wins), and a block
// rule that covers a whole tree.
constexpr RuleSetting kRules[] = {
    {"ruled.example", "block"},
    {"allowed.example", "allow"},
    {"deny.allowed.example", "block"},
    {"example.net", "block"},
};

// This computer as the engine sees it: a LAN address and the router on loopback.
class FixedNetInfo : public NetInfoSource {
 public:
  std::optional<IPAddr> LanIP() override { return kLan; }
  std::optional<IPAddr> Gateway() override { return kRouter; }
  Neighbors GetNeighbors() override { return {}; }
  void RequestLocalNetworkAccess() override {}

 protected:
  std::string ReadModelName() override { return "Test Mac"; }
};

// No tool runs on the query path; any that runs elsewhere fails rather than reach the system.
class RefusingRunner : public Runner {
 public:
  ToolRun Exec(const ToolCall& call) override {
    ToolRun run;
    run.RunError = "no tools here: " + call.Tool;
    return run;
  }
};

// A resolver's reply: the query itself with QR and RA set. A query without answer or authority
// records gets, in place of what follows its question, one answer of its type (A and AAAA; none
// for other types) with a TTL of 300, so forwarded replies carry something to cap and remember.
std::optional<std::vector<uint8_t>> echo(std::span<const uint8_t> query, bool) {
  if (query.size() < kHeaderSize) return std::nullopt;
  std::vector<uint8_t> reply(query.begin(), query.end());
  reply[2] |= 0x80;
  reply[3] |= 0x80;
  const bool carriesRecords = reply[6] != 0 || reply[7] != 0 || reply[8] != 0 || reply[9] != 0;
  Question question;
  if (carriesRecords || !ParseQuery(query, question)) return reply;
  std::vector<uint8_t> data;
  if (question.Qtype == kTypeA) data = {192, 0, 2, 80};
  if (question.Qtype == kTypeAAAA)
    data = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  reply.resize(question.End);
  std::fill(reply.begin() + 6, reply.begin() + 12, 0);
  if (data.empty()) return reply;
  reply[7] = 1;
  const uint8_t head[] = {0xc0, 0x0c, 0, static_cast<uint8_t>(question.Qtype), 0, 1, 0, 0,
                          1,    0x2c, 0, static_cast<uint8_t>(data.size())};
  reply.insert(reply.end(), std::begin(head), std::end(head));
  reply.insert(reply.end(), data.begin(), data.end());
  return reply;
}

// The engine and its fakes, made on the first input and kept for the whole run.
class World {
 public:
  World() {
    upstream_ = std::make_unique<testing::FakeUpstream>(kUpstream, echo, 53);
    router_ = std::make_unique<testing::FakeUpstream>(kRouter, echo, 53);
    if (!upstream_->ok() || !router_->ok()) {
      if (std::getenv("BRELVANE_REQUIRE_ROOT_TESTS") != nullptr) {
        setupFailed("the fake resolvers need port 53 on " + kUpstream.String() + " and " +
                    kRouter.String());
      }
      std::fprintf(stderr,
                   "decide fuzz: skipped, the fake resolvers need port 53 on loopback (root)\n");
      return;
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brelvane-decide-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) setupFailed("cannot make a temporary folder");
    root_ = pattern;

    // The upstream is stored before the engine that reads it at start is opened again: the
    // engine refuses a loopback upstream from the user.
    open();
    if (!StoreOf(*engine_).SetSetting("upstreams", kUpstream.String()).ok()) {
      setupFailed("cannot store the upstream");
    }
    open();
    for (const RuleSetting& rule : kRules) {
      if (Result<void> set = engine_->reports().SetRule(rule.domain, rule.kind); !set) {
        setupFailed("rule " + std::string(rule.domain) + ": " + set.error());
      }
    }
    (void)engine_->AddList(std::stop_token{}, "Fuzz ads", kAdsURL, "ads");
    (void)engine_->AddList(std::stop_token{}, "Fuzz scams", kScamsURL, "security");
    if (!engine_->filter().Check("ads.example").IsBlocked() ||
        !engine_->IsSecurityBlock("scam.example")) {
      setupFailed("the block lists did not install");
    }
    host_ = std::make_unique<EngineDecisionHost>(*engine_);
    ready_ = true;
  }

  ~World() {
    host_.reset();
    engine_.reset();
    upstream_.reset();
    router_.reset();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  bool ready() const { return ready_; }
  Engine& engine() { return *engine_; }
  DecisionHost& host() { return *host_; }

  void setPaused(bool paused) {
    if (paused == engine_->IsPaused()) return;
    if (paused) {
      engine_->Pause(60);
    } else {
      engine_->Resume();
    }
  }

  struct Asked {
    int upstream;
    int router;
  };
  Asked asked() const {
    return {upstream_->udpQueries() + upstream_->tcpQueries(),
            router_->udpQueries() + router_->tcpQueries()};
  }

  // The query log would grow for the whole run; it is emptied now and then.
  void trimLog() {
    if (++handled_ % 8192 == 0) (void)engine_->reports().ClearLog();
  }

 private:
  void open() {
    engine_.reset();
    Platform platform;
    platform.runner = &runner_;
    platform.sysDns.tools = SysDnsTools::Networksetup;
    platform.netInfo = std::make_shared<FixedNetInfo>();
    platform.homeDir = [this]() -> std::optional<std::string> { return root_ + "/home"; };
    platform.executablePath = []() -> Result<std::string> {
      return std::string("/Applications/Brelvane.app/Contents/MacOS/brelvane");
    };
    platform.userId = [] { return 501u; };
    platform.systemScriptPath = root_ + "/system/rescue.sh";
    platform.ownAddresses = [] { return std::vector<IPAddr>{kLan}; };
    platform.clock = &clock_;
    platform.random = [](std::span<uint8_t> out) -> Result<void> {
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
      return Ok();
    };
    platform.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    platform.download = [](std::stop_token, std::string_view url) -> Result<std::string> {
      if (url == kAdsURL) return std::string(kAdsList);
      if (url == kScamsURL) return std::string(kScamsList);
      return Fail(ErrorKind::Upstream, "no network here");
    };
    Result<std::unique_ptr<Engine>> made = NewEngine(root_ + "/data", 53, std::move(platform));
    if (!made) setupFailed("cannot open the engine: " + made.error());
    engine_ = std::move(*made);
  }

  std::string root_;
  RefusingRunner runner_;
  ManualClock clock_{kStartMS};
  std::unique_ptr<testing::FakeUpstream> upstream_;
  std::unique_ptr<testing::FakeUpstream> router_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<EngineDecisionHost> host_;
  bool ready_ = false;
  uint64_t handled_ = 0;
};

// Whom the decision must ask for this message from this client: nobody for what screening drops,
// the fixed names and blocks; the router for home-network names; the upstream for the rest.
enum class Destination { Nobody, Router, Upstream };

Destination expectedDestination(Engine& engine, std::span<const uint8_t> message,
                                const IPAddr& client) {
  if (!IsLanClient(CanonicalIP(client))) return Destination::Nobody;
  std::optional<Question> question = ParseQuery(message);
  if (!question) return Destination::Nobody;
  const std::string& name = question->Name;
  if (name == kCanaryName || name == kHealthProbeName || name == kHealthProbeInvalidName) {
    return Destination::Nobody;
  }
  if (IsLocalName(name)) return Destination::Router;
  if (engine.filter().Check(name).IsBlocked() && !engine.IsPaused()) return Destination::Nobody;
  return Destination::Upstream;
}

// Any reply carries the query's ID with QR set; a query that does not parse gets the header
// alone as a format error, one that does a reply to its very question.
void checkReply(std::span<const uint8_t> message, const std::vector<uint8_t>& reply) {
  check(reply.size() >= kHeaderSize);
  check(reply[0] == message[0] && reply[1] == message[1] && (reply[2] & 0x80) != 0);
  std::optional<Question> question = ParseQuery(message);
  if (!question) {
    check(reply.size() == kHeaderSize && (reply[3] & 0x0F) == kRcodeFormatError);
    return;
  }
  check(ReplyMatches(message, *question, reply));
}

void checkAsked(World& world, World::Asked before, Destination destination) {
  const World::Asked after = world.asked();
  check((after.upstream != before.upstream) == (destination == Destination::Upstream));
  check((after.router != before.router) == (destination == Destination::Router));
}

// A datagram as a receive loop reads it: the loop's quick answer, or the rest of the work it
// hands to a worker; and then the full answer of the same datagram.
void handleUDP(World& world, std::span<const uint8_t> datagram, const IPAddr& client) {
  Engine& engine = world.engine();
  const Destination destination = expectedDestination(engine, datagram, client);
  World::Asked before = world.asked();

  std::vector<uint8_t> quick;
  LaterAnswer later;
  const QuickAnswer answer = HandleAtOnce(world.host(), datagram, client, quick, later);
  check(static_cast<bool>(later) == (answer == QuickAnswer::Later));
  const bool quickReplied = later ? later(datagram, quick) : answer == QuickAnswer::Reply;
  checkAsked(world, before, destination);

  // The full answer agrees with the loop's: the same screening, the same plan, the same bytes.
  before = world.asked();
  std::vector<uint8_t> reply;
  const bool replied = Handle(world.host(), datagram, client, false, reply);
  checkAsked(world, before, destination);
  check(replied == quickReplied);
  if (!replied) return;
  check(reply == quick);

  checkReply(datagram, reply);
  const size_t limit = udpReplyLimit(datagram);
  const size_t full = reply.size();
  fitUdpReply(datagram, reply);
  check(reply.size() <= limit);
  if (reply.size() < full) check((reply[2] & 0x02) != 0);
}

void handleTCP(World& world, std::span<const uint8_t> message, const IPAddr& client) {
  const Destination destination = expectedDestination(world.engine(), message, client);
  const World::Asked before = world.asked();
  std::vector<uint8_t> reply;
  const bool replied = Handle(world.host(), message, client, true, reply);
  checkAsked(world, before, destination);
  if (replied) checkReply(message, reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (!world.ready()) return 0;

  const std::span<const uint8_t> message(data, size);
  const uint8_t scenario = size > 0 ? data[0] : 0;
  const IPAddr client = clientFor(size > 1 ? data[1] : 0);
  world.setPaused((scenario & 0x01) != 0);
  world.engine().SetPageRunning((scenario & 0x02) == 0);

  // A receive loop reads at most kUdpReadSize bytes of a datagram; a TCP frame holds 65,535.
  handleUDP(world, message.first(std::min(size, kUdpReadSize)), client);
  if (size <= 65'535) handleTCP(world, message, client);
  world.trimLog();
  return 0;
}
