/*
 * Drives forward() against FakeUpstream servers on loopback addresses. The checks cover which
 * reply comes back, how many UDP and TCP queries each resolver saw, and how long the exchange
 * took. Resolvers are tried in list order, and a reply that doesn't match the query moves forward
 * on to the next one.
 */
#include "core/upstream/upstream.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/fakes/fake_upstream.h"

namespace brelvane {
namespace {

using testing::FakeUpstream;
using Clock = std::chrono::steady_clock;

const IPAddr kAnswer = IPAddr::V4(192, 0, 2, 7);

std::vector<uint8_t> query(uint16_t id = 0x4242) { return BuildQuery(id, "www.example.test", kTypeA); }

TEST(UpstreamTest, FirstMatchingReplyWinsAndForeignRepliesAreIgnored) {
  // Flipping the first byte makes the reply's ID 0xbd42 instead of 0x4242. forward drops it and
  // waits out liar's whole UDP exchange before asking good. Since good answers, unused is never
  // queried.
  auto wrongId = [](std::span<const uint8_t> q, bool) -> std::optional<std::vector<uint8_t>> {
    auto reply = FakeUpstream::AnswerA(kAnswer)(q, false);
    (*reply)[0] ^= 0xff;
    return reply;
  };
  FakeUpstream liar(IPAddr::V4(127, 0, 0, 2), wrongId);
  FakeUpstream good(IPAddr::V4(127, 0, 0, 3), FakeUpstream::AnswerA(kAnswer));
  FakeUpstream unused(IPAddr::V4(127, 0, 0, 4), FakeUpstream::AnswerA(kAnswer));

  auto q = query();
  Question question = *ParseQuery(q);
  std::vector<Resolver> resolvers{liar.resolver(), good.resolver(), unused.resolver()};
  auto start = Clock::now();
  auto reply = forward(q, question, resolvers, /*tcp=*/false);
  auto elapsed = Clock::now() - start;
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(AnswerIPs(*reply), std::vector<IPAddr>{kAnswer});
  EXPECT_GE(elapsed, std::chrono::milliseconds(kUdpExchangeMS - 50))
      << "the wrong-ID reply is dropped and the first resolver's full wait is spent";
  EXPECT_EQ(unused.udpQueries(), 0);
}

TEST(UpstreamTest, TruncatedReplyIsReturnedUnchangedWithoutTcpRetry) {
  // Sets the truncation bit (0x02 in the third byte). The reply must come back unchanged, with no
  // TCP query made.
  auto truncated = [](std::span<const uint8_t> q, bool) -> std::optional<std::vector<uint8_t>> {
    auto reply = FakeUpstream::AnswerA(kAnswer)(q, false);
    (*reply)[2] |= 0x02;
    return reply;
  };
  FakeUpstream server(IPAddr::V4(127, 0, 0, 1), truncated);
  auto q = query();
  Resolver r = server.resolver();
  auto reply = forward(q, *ParseQuery(q), std::span(&r, 1), false);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE((*reply)[2] & 0x02);
  EXPECT_EQ(server.tcpQueries(), 0);
}

TEST(UpstreamTest, TcpEmptyReplyMovesOnToTheNextResolver) {
  // An empty TCP reply counts as no answer. second gets only a TCP query, which shows forward does
  // not fall back to UDP.
  auto empty = [](std::span<const uint8_t>, bool) -> std::optional<std::vector<uint8_t>> {
    return std::vector<uint8_t>{};
  };
  FakeUpstream first(IPAddr::V4(127, 0, 0, 1), empty);
  FakeUpstream second(IPAddr::V4(127, 0, 0, 1), FakeUpstream::AnswerA(kAnswer));
  auto q = query();
  std::vector<Resolver> resolvers{first.resolver(), second.resolver()};
  auto reply = forward(q, *ParseQuery(q), resolvers, /*tcp=*/true);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(first.tcpQueries(), 1);
  EXPECT_EQ(second.tcpQueries(), 1);
  EXPECT_EQ(second.udpQueries(), 0);
}

TEST(UpstreamTest, NoResolversOrNoneListeningGivesNothing) {
  auto q = query();
  Question question = *ParseQuery(q);
  EXPECT_FALSE(forward(q, question, {}, false).has_value());
  // A closed port answers with an ICMP error: counted as no answer, quickly.
  Resolver closed{IPAddr::V4(127, 0, 0, 1), 9};
  auto start = Clock::now();
  EXPECT_FALSE(forward(q, question, std::span(&closed, 1), false).has_value());
  EXPECT_FALSE(forward(q, question, std::span(&closed, 1), true).has_value());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kUdpExchangeMS));
}

}  // namespace
}  // namespace brelvane
