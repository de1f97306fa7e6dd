// The query decision over a host that stands in for the engine: for each kind of query, the plan,
// what the loop answers itself, the reply, the log entry and what was asked of the host. Both
// paths are run for every case, the full one (Handle) and the receive loop's (HandleAtOnce and
// the rest of the work it leaves for a worker), and must agree byte for byte.
#include "core/services/dns/decide.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/dns/wire.h"
#include "core/services/dns/query_plan.h"

namespace brelvane {
namespace {

// Used as the block page address in one case and as an inside client in the screening test.
const IPAddr kLoopback = IPAddr::V4(127, 0, 0, 1);
const IPAddr kDevice = IPAddr::V4(192, 168, 1, 30);
// The address in upstreamReply's answer record, expected back wherever a query is forwarded.
const IPAddr kAnswer = IPAddr::V4(192, 0, 2, 80);
constexpr uint32_t kUpstreamTTL = 300;
// Returned by FakeHost::NowMS, so every log entry is expected to carry it as TS.
constexpr int64_t kNow = 1'750'000'000'000;

Verdict verdict(std::string_view state, std::string_view source, bool security = false) {
  Verdict v;
  v.State = state;
  v.Source = source;
  v.Security = security;
  return v;
}

// An upstream's reply: one A record of kAnswer with a TTL of 300 s.
std::vector<uint8_t> upstreamReply(std::span<const uint8_t> query) {
  // A query that does not parse gets an empty reply.
  Question question;
  if (!ParseQuery(query, question)) return {};
  std::vector<uint8_t> reply;
  // Starts from an error reply with a NoError code, so the header and question match the query.
  ErrorReply(query, &question, kRcodeNoError, reply);
  // Byte 7 is the low byte of the header's answer count.
  reply[7] = 1;  // one answer
  // The TTL field's top two bytes are zero, so kUpstreamTTL is split across its low two bytes.
  const uint8_t record[] = {0xc0, 0x0c, 0,   1, 0, 1, 0, 0, kUpstreamTTL >> 8, kUpstreamTTL & 0xFF,
                            0,    4,    192, 0, 2, 80};
  reply.insert(reply.end(), std::begin(record), std::end(record));
  return reply;
}

uint32_t firstTTL(std::span<const uint8_t> reply, const Question& question) {
  // question.End is where the question section ends. The answer's name is a two-byte pointer, as
  // in upstreamReply, and type and class follow it, so its TTL starts six bytes further on.
  const uint8_t* ttl = reply.data() + question.End + 6;
  return uint32_t{ttl[0]} << 24 | uint32_t{ttl[1]} << 16 | uint32_t{ttl[2]} << 8 | ttl[3];
}

// The engine's part, in memory: the filter is a table of verdicts, there is no router and no
// plain upstream (so nothing goes to the network), and encrypted lookups answer from memory.
class FakeHost : public DecisionHost {
 public:
  // std::less<> lets Check look up a string_view without building a string.
  std::map<std::string, Verdict, std::less<>> verdicts;
  bool paused = false;
  std::optional<IPAddr> sink;
  bool encrypted = false;
  bool encryptedAnswersAnotherQuestion = false;

  std::vector<std::string> alerts;
  std::vector<std::string> remembered;
  std::vector<LogEntry> logged;

  Verdict Check(std::string_view name) override {
    auto found = verdicts.find(name);
    // A name with no entry gets a default Verdict.
    return found == verdicts.end() ? Verdict{} : found->second;
  }
  bool IsPaused() override { return paused; }
  // The same sink is given whatever the client.
  std::optional<IPAddr> SinkFor(const IPAddr&) override { return sink; }
  void RaiseSecurityAlert(std::string_view name, const IPAddr&) override {
    alerts.emplace_back(name);
  }
  // With no local resolver and no plain upstreams, a forwarded query gets an answer only from
  // QueryEncrypted, and only when encrypted is set.
  std::optional<Resolver> LocalResolver() override { return std::nullopt; }
  std::vector<Resolver> Upstreams() override { return {}; }
  bool EncryptedEnabled() override { return encrypted; }
  std::optional<std::vector<uint8_t>> QueryEncrypted(SteadyDeadline, std::span<const uint8_t> query,
                                                     std::span<const IPAddr>) override {
    // Normally answers the very query it was given, from memory.
    if (!encryptedAnswersAnotherQuestion) return upstreamReply(query);
    // Answers a query for other.test with the same ID, so the reply does not match the asked
    // question; the matching case expects server failure.
    return upstreamReply(
        BuildQuery(static_cast<uint16_t>(query[0] << 8 | query[1]), "other.test", kTypeA));
  }
  void RememberAnswers(const IPAddr&, std::string_view name, std::span<const uint8_t>) override {
    remembered.emplace_back(name);
  }
  int64_t NowMS() override { return kNow; }
  void Log(LogEntry entry) override { logged.push_back(std::move(entry)); }
};

// One row of the table below: the expected route, reply code, answer addresses, log action and
// source, plus the first answer's TTL and side effects where they matter.
struct Case {
  const char* what;
  std::string name;
  uint16_t qtype = kTypeA;
  std::function<void(FakeHost&)> setUp;
  Route route;
  uint8_t rcode = kRcodeNoError;
  std::vector<IPAddr> ips;
  LogAction action;
  std::optional<std::string> source;
  std::optional<uint32_t> ttl;  // of the first answer
  bool alerted = false;         // the security alert was raised for the name
  bool remembered = false;      // the answer went to the answer memory
};

// Reverse names of the private, loopback and link-local IPv4 ranges stay on the home network;
// their neighbours just outside each range go upstream.
TEST(DecideTest, LocalReverseNamesFollowThePrivateRanges) {
  const std::pair<const char*, bool> cases[] = {
      {"1.0.0.10.in-addr.arpa", true},     {"1.0.0.11.in-addr.arpa", false},
      {"1.0.0.127.in-addr.arpa", true},    {"9.1.168.192.in-addr.arpa", true},
      {"9.1.169.192.in-addr.arpa", false}, {"9.1.254.169.in-addr.arpa", true},
      {"9.1.253.169.in-addr.arpa", false}, {"9.1.15.172.in-addr.arpa", false},
      {"9.1.16.172.in-addr.arpa", true},   {"9.1.20.172.in-addr.arpa", true},
      {"9.1.31.172.in-addr.arpa", true},   {"255.255.31.172.in-addr.arpa", true},
      {"9.1.32.172.in-addr.arpa", false},  {"16.172.in-addr.arpa", true},
      {"31.172.in-addr.arpa", true},       {"32.172.in-addr.arpa", false},
      {"172.in-addr.arpa", false},         {"8.8.8.8.in-addr.arpa", false},
  };
  for (const auto& [name, local] : cases) EXPECT_EQ(IsLocalName(name), local) << name;
}

TEST(DecideTest, PlanAnswerAndLogForEveryKindOfQuery) {
  auto listBlock = [](FakeHost& h) {
    h.verdicts["ads.test"] = verdict(kVerdictBlockedByList, "Ads");
  };
  auto securityBlock = [](FakeHost& h) {
    h.verdicts["evil.test"] = verdict(kVerdictBlockedByList, "Scams", true);
  };
  const Case cases[] = {
      {"canary name, even when a rule blocks it",
       "use-application-dns.net",
       kTypeA,
       [](FakeHost& h) {
         // Blocked by a rule, yet still expected to get the fixed NameError reply.
         h.verdicts["use-application-dns.net"] =
             verdict(kVerdictBlockedByRule, "use-application-dns.net");
       },
       Route::Fixed,
       kRcodeNameError,
       {},
       LogAction::Local,
       std::nullopt},
      {"health probe under .local",
       "brelvane-health.local",
       kTypeA,
       nullptr,
       Route::Fixed,
       kRcodeNameError,
       {},
       LogAction::Local,
       std::nullopt},
      {"local name without a router",
       "printer",
       kTypeA,
       nullptr,
       Route::Local,
       kRcodeNameError,
       {},
       LogAction::Local,
       std::nullopt},
      {"list block, page running",
       "ads.test",
       kTypeA,
       [&](FakeHost& h) {
         listBlock(h);
         // With a block page address, the blocked name resolves to it with a TTL of 10.
         h.sink = kLoopback;
       },
       Route::Blocked,
       kRcodeNoError,
       {kLoopback},
       LogAction::Blocked,
       "Ads",
       10},
      {"list block, no page",
       "ads.test",
       kTypeA,
       listBlock,
       Route::Blocked,
       kRcodeNoError,
       {IPAddr::V4(0, 0, 0, 0)},
       LogAction::Blocked,
       "Ads"},
      {"list block of AAAA, no page",
       "ads.test",
       kTypeAAAA,
       listBlock,
       Route::Blocked,
       kRcodeNoError,
       {*IPAddr::Parse("::")},
       LogAction::Blocked,
       "Ads"},
      {"rule block",
       "x.shop.test",
       kTypeA,
       [](FakeHost& h) { h.verdicts["x.shop.test"] = verdict(kVerdictBlockedByRule, "shop.test"); },
       Route::Blocked,
       kRcodeNoError,
       {IPAddr::V4(0, 0, 0, 0)},
       LogAction::Blocked,
       "Your rule: shop.test"},
      {"security block",
       "evil.test",
       kTypeA,
       securityBlock,
       Route::SecurityBlocked,
       kRcodeNoError,
       {IPAddr::V4(0, 0, 0, 0)},
       LogAction::Blocked,
       "Scams",
       std::nullopt,
       true},
      {"security block while paused",
       "evil.test",
       kTypeA,
       [&](FakeHost& h) {
         // Paused with a security-listed name, the query is forwarded. The upstream's TTL of 300
         // comes back as 10, against 60 for an allowed name, and no alert is raised.
         securityBlock(h);
         h.paused = true;
         h.encrypted = true;
       },
       Route::Forward,
       kRcodeNoError,
       {kAnswer},
       LogAction::Forwarded,
       std::nullopt,
       10,
       false,
       true},
      {"allowed name is forwarded",
       "ok.ads.test",
       kTypeA,
       [](FakeHost& h) {
         h.verdicts["ok.ads.test"] = verdict(kVerdictAllowed, "ok.ads.test");
         h.encrypted = true;
       },
       Route::Forward,
       kRcodeNoError,
       {kAnswer},
       LogAction::Forwarded,
       std::nullopt,
       60,
       false,
       true},
      {"no upstream answers",
       "site.test",
       kTypeA,
       nullptr,
       Route::Forward,
       kRcodeServerFailure,
       {},
       LogAction::Forwarded,
       kNoUpstreamAnswer},
      {"encrypted reply to another question",
       "site.test",
       kTypeA,
       [](FakeHost& h) {
         h.encrypted = true;
         h.encryptedAnswersAnotherQuestion = true;
       },
       Route::Forward,
       kRcodeServerFailure,
       {},
       LogAction::Forwarded,
       kNoUpstreamAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    if (c.setUp) c.setUp(host);
    EXPECT_EQ(PlanQuery(host, c.name).route, c.route);
    // Every query carries the ID 0x2a2a.
    const std::vector<uint8_t> query = BuildQuery(0x2a2a, c.name, c.qtype);
    const Question question = *ParseQuery(query);

    std::vector<uint8_t> full;
    // The full path is run first, so it logs once before the receive-loop path starts.
    ASSERT_TRUE(Handle(host, query, kDevice, false, full));
    std::vector<uint8_t> quick;
    LaterAnswer later;
    const QuickAnswer answer = HandleAtOnce(host, query, kDevice, quick, later);
    // Fixed and blocked routes are answered on the receive loop; forwarded and local ones are left
    // to the worker.
    const bool atOnce = c.route == Route::Fixed || c.route == Route::Blocked;
    EXPECT_EQ(answer, atOnce ? QuickAnswer::Reply : QuickAnswer::Later);
    if (!atOnce) {
      EXPECT_TRUE(quick.empty());
      ASSERT_TRUE(later);
      // The one entry is the full path's own; the receive loop added none.
      EXPECT_EQ(host.logged.size(), 1u) << "nothing is logged before the worker's part";
      // The worker's part writes its reply into the same buffer, which the check below compares.
      EXPECT_TRUE(later(query, quick));
    }
    EXPECT_EQ(quick, full);

    ASSERT_TRUE(ReplyMatches(query, question, full));
    // The reply code is the low four bits of header byte 3.
    EXPECT_EQ(full[3] & 0x0F, c.rcode);
    EXPECT_EQ(AnswerIPs(full), c.ips);
    if (c.ttl) {
      EXPECT_EQ(firstTTL(full, question), *c.ttl);
    }
    // One entry from each path, and the loop below checks both.
    ASSERT_EQ(host.logged.size(), 2u);
    for (const LogEntry& entry : host.logged) {
      EXPECT_EQ(entry.TS, kNow);
      EXPECT_EQ(entry.Client, "192.168.1.30");
      EXPECT_EQ(entry.Domain, c.name);
      EXPECT_EQ(entry.Qtype, c.qtype);
      EXPECT_EQ(entry.Action, c.action);
      EXPECT_EQ(entry.Source, c.source);
    }
    // Each path once.
    const std::vector<std::string> twice{c.name, c.name};
    EXPECT_EQ(host.alerts, c.alerted ? twice : std::vector<std::string>());
    EXPECT_EQ(host.remembered, c.remembered ? twice : std::vector<std::string>());
  }
}

// What is screened out never reaches a plan: nothing is logged and only a malformed query gets a
// reply, the same on both paths.
TEST(DecideTest, ScreeningComesBeforeThePlan) {
  // Byte 5 is the low byte of the question count, so the message now claims two questions.
  std::vector<uint8_t> twoQuestions = BuildQuery(9, "a.test", kTypeA);
  twoQuestions[5] = 2;
  std::vector<uint8_t> response = BuildQuery(7, "a.test", kTypeA);
  // Sets the header's response bit, so the message reads as a reply, not a query.
  response[2] |= 0x80;
  // Outside clients, messages shorter than the 12-byte header and responses get no reply at all. A
  // message with two questions gets an error reply, yet is still neither planned nor logged.
  const struct {
    const char* what;
    std::vector<uint8_t> message;
    IPAddr client;
    QuickAnswer expected;
  } cases[] = {
      {"outside client", BuildQuery(1, "a.test", kTypeA), IPAddr::V4(8, 8, 8, 8),
       QuickAnswer::NoReply},
      {"short message", std::vector<uint8_t>(11, 0), kLoopback, QuickAnswer::NoReply},
      {"stray response", response, kLoopback, QuickAnswer::NoReply},
      {"two questions", twoQuestions, kLoopback, QuickAnswer::Reply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    std::vector<uint8_t> quick, full;
    LaterAnswer later;
    EXPECT_EQ(HandleAtOnce(host, c.message, c.client, quick, later), c.expected);
    // Screening never hands work to a worker.
    EXPECT_FALSE(later);
    // Handle returns true exactly when the receive loop would reply.
    EXPECT_EQ(Handle(host, c.message, c.client, false, full), c.expected == QuickAnswer::Reply);
    EXPECT_EQ(quick, full);
    EXPECT_TRUE(host.logged.empty());
  }
}

}  // namespace
}  // namespace brelvane
