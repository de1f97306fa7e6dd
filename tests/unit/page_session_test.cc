#include "kit/web/page_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelvane::kit {
namespace {

// The construction is shared with the page's runtime (WebCrypto there): these values are
// HMAC-SHA256 worked out by another implementation, so both sides keep computing the same codes.
TEST(PageSessionTest, CodesAreTheDocumentedHmacs) {
  EXPECT_EQ(PageProof("secret", "127.0.0.1:8080", "NONCE", "SESSION"),
            "BzQZ-JENTema3cKe3PoIuUgDUZOM_3Pg3a0U2MULojg");
  const std::string key = PageSessionKey("secret", "127.0.0.1:8080", "NONCE", "SESSION");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(PageCallMac(key, 7, R"({"command":"status"})"),
            "JR-CktbRS5szi5G8OPQeHlsedlNdcYuMW8gufCTzwmI");
  EXPECT_EQ(PageReplyMac(key, 7, R"({"reply":"{}"})"),
            "XzX-2Zi0w_3Ly5LNa0yXrf7d08xIOT3qbqNePzBYVag");
  EXPECT_NE(PageCallMac(key, 7, "x"), PageReplyMac(key, 7, "x")) << "a call is no answer";
}

TEST(PageSessionTest, SequenceNumbers) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"1", 1},
      {"42", 42},
      {"999999999999999", 999999999999999},
      {"0", {}},
      {"", {}},
      {"07", {}},
      {"1000000000000000", {}},
      {"-1", {}},
      {"1 ", {}},
      {"+1", {}},
      {"1e3", {}},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseSequence(text), value) << text;
}

struct Page {
  std::string session;
  std::string key;
  uint64_t next = 1;
};

Page open(PageSessions& sessions, const std::string& secret = "the secret") {
  const std::string nonce = NewPageNonce();
  auto opened = sessions.Hello(nonce, std::nullopt);
  EXPECT_TRUE(opened.has_value());
  if (!opened) return {};
  EXPECT_EQ(opened->proof, PageProof(secret, "127.0.0.1:9", nonce, opened->session));
  return {opened->session, PageSessionKey(secret, "127.0.0.1:9", nonce, opened->session)};
}

bool call(PageSessions& sessions, Page& page) {
  const uint64_t sequence = page.next++;
  const std::string body = "{}";
  return sessions
      .Check(page.session, std::to_string(sequence), PageCallMac(page.key, sequence, body), body)
      .has_value();
}

// A wrong code takes nothing: the sequence number stays free for the real call.
TEST(PageSessionTest, AWrongCodeLeavesTheSequenceNumberFree) {
  PageSessions sessions("the secret", "127.0.0.1:9");
  Page page = open(sessions);
  EXPECT_FALSE(sessions.Check(page.session, "1", PageCallMac("another key", 1, "{}"), "{}"));
  EXPECT_TRUE(call(sessions, page));
  EXPECT_FALSE(sessions.Hello("not a nonce", std::nullopt));
}

// Anyone may say hello: a flood of sessions that never signed a call pushes out only its own kind
// while a signed-in page stays in.
TEST(PageSessionTest, HellosPushOutUnusedSessionsFirst) {
  PageSessions sessions("the secret", "127.0.0.1:9");
  Page signedIn = open(sessions);
  ASSERT_TRUE(call(sessions, signedIn));
  Page idle = open(sessions);
  for (size_t i = 0; i < 3 * PageSessions::kMaxSessions; ++i) open(sessions);
  EXPECT_TRUE(call(sessions, signedIn));
  EXPECT_FALSE(call(sessions, idle)) << "pushed out";

  // When every session signed a call, the one used longest ago goes.
  std::vector<Page> pages;
  for (size_t i = 0; i < PageSessions::kMaxSessions; ++i) {
    pages.push_back(open(sessions));
    ASSERT_TRUE(call(sessions, pages.back()));
  }
  EXPECT_FALSE(call(sessions, signedIn)) << "used longest ago";
  ASSERT_TRUE(call(sessions, pages.front()));
  open(sessions);
  EXPECT_FALSE(call(sessions, pages[1])) << "now used longest ago";
  EXPECT_TRUE(call(sessions, pages.front()));
}

}  // namespace
}  // namespace brelvane::kit
