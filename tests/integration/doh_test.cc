// Encrypted lookups against a local DNS-over-HTTPS server with a test CA. The resolver addresses
// in the URLs are real ones, but a connect-to route sends every connection to the loopback server,
// so the TLS name check runs against those addresses and no packet leaves the machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/upstream/doh.h"
#include "tests/fakes/fake_doh_server.h"

namespace brelvane {
namespace {

using fakes::DohReply;
using fakes::DohRequest;
using fakes::EchoReply;
using fakes::FakeDohServer;
using fakes::TestCA;

const std::vector<std::string> kResolverIPs = {
    "1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9", "149.112.112.112",
    "2606:4700:4700::1111", "2606:4700:4700::1001", "2001:4860:4860::8888",
    "2001:4860:4860::8844", "2620:fe::fe", "2620:fe::9"};

// A query for example.com, type A, ID 0xABCD.
const std::vector<uint8_t> kQuery = {0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                     7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
                                     0, 1, 0, 1};

std::vector<IPAddr> addrs(std::initializer_list<const char*> texts) {
  std::vector<IPAddr> out;
  for (const char* t : texts) out.push_back(*IPAddr::Parse(t));
  return out;
}

SteadyDeadline in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

// Answers per resolver (":authority"); resolvers not named get the echo reply.
FakeDohServer::Handler byResolver(std::map<std::string, DohReply> replies) {
  return [replies](const DohRequest& req) {
    auto it = replies.find(req.authority);
    return it == replies.end() ? EchoReply(req) : it->second;
  };
}

class DohTest : public ::testing::Test {
 protected:
  DohTest() : ca_(kResolverIPs, {}), server_(ca_), doh_(options()) {}

  DohOptions options() { return DohOptions{&clock_, {server_.Address(), ca_.CaFile()}}; }

  std::optional<std::vector<uint8_t>> query(std::initializer_list<const char*> upstreams,
                                            std::chrono::milliseconds budget = std::chrono::milliseconds(3600)) {
    std::vector<IPAddr> list = addrs(upstreams);
    return doh_.Query({}, in(budget), kQuery, list);
  }

  std::vector<uint8_t> echo() { return EchoReply(DohRequest{.body = kQuery}).body; }

  TestCA ca_;
  FakeDohServer server_;
  ManualClock clock_;
  Doh doh_;
};

TEST_F(DohTest, PostsTheQueryUnchangedAndTakesTheReply) {
  DohRequest seen;
  server_.SetHandler([&](const DohRequest& req) {
    seen = req;
    return EchoReply(req);
  });
  auto reply = query({"1.1.1.1"});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, echo());
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/dns-query");
  EXPECT_EQ(seen.authority, "1.1.1.1");
  EXPECT_EQ(seen.headers["content-type"], "application/dns-message");
  EXPECT_EQ(seen.headers["accept"], "application/dns-message");
  EXPECT_EQ(seen.headers["user-agent"], "Brelvane/0.1");
  EXPECT_EQ(seen.body, kQuery);
  EXPECT_TRUE(doh_.IsWorking());
  EXPECT_FALSE(doh_.IsFailing());
}

TEST_F(DohTest, AnErrorStatusMovesOnToTheNextUpstream) {
  server_.SetHandler(byResolver({{"1.1.1.1", DohReply{.status = 503}}}));
  auto reply = query({"1.1.1.1", "9.9.9.9"});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, echo());
  EXPECT_EQ(server_.Requests(), 2);  // a response of any status is not retried
  EXPECT_TRUE(doh_.IsWorking());
  EXPECT_EQ(doh_.DownUntil(), 0);
}

TEST_F(DohTest, EveryUpstreamFailingRestsSixtySeconds) {
  ASSERT_TRUE(query({"1.1.1.1"}).has_value());
  ASSERT_TRUE(doh_.IsWorking());

  server_.SetHandler([](const DohRequest&) { return DohReply{.status = 503}; });
  EXPECT_FALSE(query({"1.1.1.1", "9.9.9.9"}).has_value());
  EXPECT_FALSE(doh_.IsWorking());
  EXPECT_TRUE(doh_.IsFailing());
  EXPECT_EQ(doh_.DownUntil(), clock_.NowMS() + 60'000);

  server_.SetHandler(EchoReply);
  const int sent = server_.Requests();
  clock_.Advance(59'999);
  EXPECT_FALSE(query({"1.1.1.1", "9.9.9.9"}).has_value());
  EXPECT_EQ(server_.Requests(), sent);  // nothing was sent while resting

  clock_.Advance(1);
  EXPECT_FALSE(doh_.IsFailing());
  EXPECT_TRUE(query({"1.1.1.1"}).has_value());
  EXPECT_EQ(server_.Requests(), sent + 1);
  EXPECT_TRUE(doh_.IsWorking());
}

TEST_F(DohTest, OnlyADnsReplyToTheQueryCounts) {
  const std::vector<uint8_t> good = echo();
  std::vector<uint8_t> otherID = good;
  otherID[1] ^= 0xFF;
  std::vector<uint8_t> noQR = kQuery;
  const std::string page = "<html><body>Sign in to the Wi-Fi</body></html>";
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
  } cases[] = {
      {"empty", {}},
      {"web page", std::vector<uint8_t>(page.begin(), page.end())},
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 11)},
      {"other ID", otherID},
      {"QR clear", noQR},
  };
  for (const Case& c : cases) {
    Doh doh(options());
    server_.SetHandler([body = c.body](const DohRequest&) { return DohReply{.body = body}; });
    std::vector<IPAddr> list = addrs({"8.8.8.8"});
    EXPECT_FALSE(doh.Query({}, in(std::chrono::milliseconds(1800)), kQuery, list).has_value())
        << c.name;
    EXPECT_FALSE(doh.IsWorking()) << c.name;
    EXPECT_TRUE(doh.IsFailing()) << c.name;
  }
}

TEST_F(DohTest, ALongBodyIsCutAt65535Bytes) {
  for (size_t size : {size_t{65'535}, size_t{70'000}}) {
    std::vector<uint8_t> body = echo();
    body.resize(size, 0x5A);
    server_.SetHandler([body](const DohRequest&) { return DohReply{.body = body}; });
    auto reply = query({"1.1.1.1"});
    ASSERT_TRUE(reply.has_value()) << size;
    ASSERT_EQ(reply->size(), 65'535u);
    EXPECT_TRUE(std::equal(reply->begin(), reply->end(), body.begin()));
  }
  // Cutting a reply resets its stream, not the connection.
  server_.SetHandler(EchoReply);
  EXPECT_TRUE(query({"1.1.1.1"}).has_value());
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(DohTest, SpellingsOfOneIPv6AddressReachTheSameEndpoint) {
  std::vector<std::string> authorities;
  server_.SetHandler([&](const DohRequest& req) {
    authorities.push_back(req.authority);
    return EchoReply(req);
  });
  ASSERT_TRUE(query({"2620:fe::fe"}).has_value());
  ASSERT_TRUE(query({"2620:00FE:0:0:0:0:0:00FE"}).has_value());
  EXPECT_EQ(authorities, (std::vector<std::string>{"[2620:fe::fe]", "[2620:fe::fe]"}));
}

TEST_F(DohTest, UpstreamsWithoutAnEndpointChangeNothing) {
  ASSERT_TRUE(query({"1.1.1.1"}).has_value());
  const int sent = server_.Requests();
  EXPECT_FALSE(query({"192.168.1.1", "127.0.0.1", "::ffff:1.1.1.1", "1.1.1.2"}).has_value());
  EXPECT_EQ(server_.Requests(), sent);
  EXPECT_TRUE(doh_.IsWorking());
  EXPECT_EQ(doh_.DownUntil(), 0);
  EXPECT_FALSE(doh_.IsFailing());
}

TEST_F(DohTest, AFailedSendIsTriedOnceMore) {
  std::atomic<int> calls{0};
  server_.SetHandler([&](const DohRequest& req) {
    return ++calls == 1 ? DohReply{.drop = true} : EchoReply(req);
  });
  auto reply = query({"1.1.1.1"});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(server_.Connections(), 2);
}

TEST_F(DohTest, ASlowUpstreamIsGivenUpAtTheDeadline) {
  server_.SetHandler([](const DohRequest& req) {
    DohReply reply = EchoReply(req);
    reply.delayMS = 3000;
    return reply;
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(query({"1.1.1.1"}, std::chrono::milliseconds(1800)).has_value());
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(server_.Requests(), 1);  // the deadline had passed: no second attempt
  EXPECT_TRUE(doh_.IsFailing());
}

TEST_F(DohTest, ACertificateForOtherAddressesIsRefused) {
  TestCA otherCA({"1.1.1.1"}, {});
  FakeDohServer other(otherCA);
  Doh doh(DohOptions{&clock_, {other.Address(), otherCA.CaFile()}});
  std::vector<IPAddr> list = addrs({"8.8.8.8"});
  EXPECT_FALSE(doh.Query({}, in(std::chrono::milliseconds(3600)), kQuery, list).has_value());
  EXPECT_EQ(other.Requests(), 0);
  EXPECT_TRUE(doh.IsFailing());
  // The same server is fine for an address its certificate names.
  clock_.Advance(kDohRestMS);
  list = addrs({"1.1.1.1"});
  EXPECT_TRUE(doh.Query({}, in(std::chrono::milliseconds(3600)), kQuery, list).has_value());
}

TEST_F(DohTest, ABurstSharesOneConnection) {
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> ok{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 64; ++i) {
      threads.emplace_back([&] {
        if (query({"1.1.1.1"}).has_value()) ++ok;
      });
    }
    threads.clear();
    EXPECT_EQ(ok.load(), 64);
  }
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(DohTest, StoppingEndsAWaitingLookup) {
  // The reply would come after 3 s, and the send's own limit ends it after 1.8 s; the stop comes
  // 200 ms in.
  server_.SetHandler([](const DohRequest& req) {
    DohReply reply = EchoReply(req);
    reply.delayMS = 3000;
    return reply;
  });
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  std::vector<IPAddr> list = addrs({"1.1.1.1"});
  EXPECT_FALSE(doh_.Query(stop.get_token(), in(std::chrono::seconds(10)), kQuery, list).has_value());
  // Back before the send's limit, so the stop ended it. It takes about 210 ms; the rest of the
  // margin is the machine's: beside the whole suite's browsers and floods this process was once
  // starved so that every lookup in this file ran two to six times slower, and this one came back
  // in 1.02 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(kDohRequestMS - 300));
}

}  // namespace
}  // namespace brelvane
