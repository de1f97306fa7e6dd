/*
 * Unit tests for the DNS wire code: parsing a client query, building error, page and blocked
 * replies, checking that an upstream reply matches its query, reading possibly compressed names,
 * capping TTLs, building outgoing queries and pulling addresses or a PTR target out of replies.
 * Test messages are assembled byte by byte from the small big-endian helpers below, so a test can
 * place any field at a known offset and break any rule on purpose. Most tests compare whole byte
 * vectors against an expected message built with the same helpers, which keeps the expected layout
 * readable.
 */
#include "core/dns/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using wire_internal::readName;

// Writes the high byte first (network order), so 0xBEEF becomes BE EF.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Upper 16 bits first, so 0x00008000 becomes 00 00 80 00.
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

void putText(Bytes& b, std::string_view text) {
  b.insert(b.end(), text.begin(), text.end());
}

// Builds the fixed 12-byte header; flags2 is byte 2 (QR, OPCODE, AA, TC, RD) and flags3 is byte 3
// (RA and RCODE), and the counts left out default to zero.
Bytes header(uint16_t id, uint8_t flags2, uint8_t flags3, uint16_t qd, uint16_t an = 0,
             uint16_t ns = 0, uint16_t ar = 0) {
  Bytes b;
  put16(b, id);
  b.push_back(flags2);
  b.push_back(flags3);
  put16(b, qd);
  put16(b, an);
  put16(b, ns);
  put16(b, ar);
  return b;
}

// A name written out in full; labels taken as given (no validation, so tests can break rules).
void putName(Bytes& b, std::string_view dotted) {
  // Each pass emits one length-prefixed label; "a.b" becomes 01 'a' 01 'b' 00, a trailing dot adds
  // nothing, and an empty string writes only the root zero byte.
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    std::string_view label = dotted.substr(0, dot);
    // The length is written as given, so labels over 63 bytes go out unchanged for rejection
    // tests.
    b.push_back(static_cast<uint8_t>(label.size()));
    putText(b, label);
    dotted.remove_prefix(dot == std::string_view::npos ? dotted.size() : dot + 1);
  }
  b.push_back(0);
}

void putQuestion(Bytes& b, std::string_view name, uint16_t qtype, uint16_t qclass = 1) {
  putName(b, name);
  put16(b, qtype);
  put16(b, qclass);
}

// A record owned by the name at offset 12 (pointer C0 0C).
void putRecord(Bytes& b, uint16_t type, uint32_t ttl, const Bytes& rdata) {
  b.push_back(0xC0);
  b.push_back(0x0C);
  put16(b, type);
  // Class is always IN.
  put16(b, 1);
  put32(b, ttl);
  // RDLENGTH comes from the data size; the cast would wrap data over 65535 bytes.
  put16(b, static_cast<uint16_t>(rdata.size()));
  b.insert(b.end(), rdata.begin(), rdata.end());
}

// A one-question query; the default flags2 of 0x01 sets only RD.
Bytes query(std::string_view name, uint16_t qtype, uint16_t id = 0xBEEF, uint8_t flags2 = 0x01) {
  Bytes b = header(id, flags2, 0, 1);
  putQuestion(b, name, qtype);
  return b;
}

// Big-endian read of the 32-bit TTL at offset, with no bounds check, so callers must pass an
// offset that has four bytes after it.
uint32_t ttlAt(const Bytes& b, size_t offset) {
  return (uint32_t{b[offset]} << 24) | (uint32_t{b[offset + 1]} << 16) |
         (uint32_t{b[offset + 2]} << 8) | b[offset + 3];
}

// --- ParseQuery -------------------------------------------------------------------------------

TEST(ParseQuery, ReadsNameInLowerCaseTypeAndEnd) {
  // Mixed case on input; the parsed name must come back folded to lower case and End must reach
  // the last QCLASS byte.
  Bytes q = query("WwW.Example.COM", 28);
  auto parsed = ParseQuery(q);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Name, "www.example.com");
  EXPECT_EQ(parsed->Qtype, 28);
  EXPECT_EQ(parsed->End, q.size());
}

TEST(ParseQuery, IgnoresOtherHeaderFieldsAndTheAdditionalSection) {
  // AA, TC, RD, byte 3 and the other counts set; an OPT record follows the question.
  Bytes q = header(7, 0x07, 0xFF, 1, 3, 4, 1);
  putQuestion(q, "a.b", 1, 0x00FF);
  // End is taken before the OPT record, so ParseQuery's End must stop after QCLASS and not at the
  // message end.
  size_t end = q.size();
  q.push_back(0);  // OPT: root owner, type 41, payload 4096, no options
  put16(q, 41);
  put16(q, 4096);
  // The OPT record's TTL field carrying the DO bit.
  put32(q, 0x00008000);
  put16(q, 0);
  auto parsed = ParseQuery(q);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Name, "a.b");
  EXPECT_EQ(parsed->End, end);
}

TEST(ParseQuery, RootQuery) {
  Bytes q = header(1, 0, 0, 1);
  // The root name is the single zero byte, so End is 12 + 1 + 2 + 2 = 17.
  q.insert(q.end(), {0, 0, 2, 0, 1});  // root, NS, IN
  auto parsed = ParseQuery(q);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Name, "");
  EXPECT_EQ(parsed->Qtype, 2);
  EXPECT_EQ(parsed->End, 17u);

  // Dropping one QCLASS byte must make the same query fail.
  q.pop_back();
  EXPECT_FALSE(ParseQuery(q));
}

TEST(ParseQuery, NameLengthLimitCountsTheJoiningDots) {
  std::string l63(63, 'a'), l61(61, 'b');
  std::string longest = l63 + "." + l63 + "." + l63 + "." + l61;
  // Three labels of 63 and one of 61 give 250 letters plus 3 dots; on the wire that is 4 length
  // bytes, 250 letters and the root byte, 255 in all.
  ASSERT_EQ(longest.size(), 253u);  // 255 octets on the wire
  auto parsed = ParseQuery(query(longest, 1));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Name, longest);
}

TEST(ParseQuery, KeepsPunctuationInsideLabels) {
  Bytes q = header(1, 0, 0, 1);
  q.push_back(3);
  putText(q, "a-B");
  q.push_back(2);
  putText(q, "_~");
  q.insert(q.end(), {0, 0, 1, 0, 1});
  auto parsed = ParseQuery(q);
  ASSERT_TRUE(parsed);
  // Letters fold but '-', '_' and '~' survive inside labels.
  EXPECT_EQ(parsed->Name, "a-b._~");
}

TEST(ParseQuery, Rejects) {
  auto withName = [](std::initializer_list<uint8_t> nameAndRest) {
    Bytes q = header(1, 0, 0, 1);
    q.insert(q.end(), nameAndRest);
    return q;
  };
  Bytes full = query("example.com", 1);
  // One byte short of a full header.
  Bytes eleven(full.begin(), full.begin() + 11);
  // 16 bytes end four bytes into the question, inside the label "example".
  Bytes cutInName(full.begin(), full.begin() + 16);
  // Only the final QCLASS byte is missing.
  Bytes cutInType(full.begin(), full.end() - 1);
  Bytes longLabel = header(1, 0, 0, 1);
  longLabel.push_back(64);
  // A length byte of 64 is one over the label limit, followed by 64 letters so the data itself is
  // complete.
  longLabel.insert(longLabel.end(), 64, 'a');
  longLabel.insert(longLabel.end(), {0, 0, 1, 0, 1});

  struct Case {
    const char* what;
    Bytes message;
  } cases[] = {
      {"11 bytes", eleven},
      {"empty", {}},
      {"QR set", query("a.b", 1, 1, 0x80)},
      {"OPCODE 2", query("a.b", 1, 1, 0x10)},
      {"QDCOUNT 0",
       [] {
         // A question is present but QDCOUNT says none, so the count alone must cause rejection.
         Bytes q = header(1, 0, 0, 0);
         putQuestion(q, "a.b", 1);
         return q;
       }()},
      {"QDCOUNT 2",
       [] {
         // Two well-formed questions: exactly one is required.
         Bytes q = header(1, 0, 0, 2);
         putQuestion(q, "a.b", 1);
         putQuestion(q, "c.d", 1);
         return q;
       }()},
      {"name cut short", cutInName},
      {"QCLASS cut short", cutInType},
      {"no header room for a name", header(1, 0, 0, 1)},
      {"compression pointer", withName({0xC0, 0x0C, 0, 1, 0, 1})},
      {"pointer after a label", withName({1, 'a', 0xC0, 0x0C, 0, 1, 0, 1})},
      {"extended label 01", withName({0x41, 'a', 0, 0, 1, 0, 1})},
      {"label of 64", longLabel},
      {"space", withName({3, 'a', ' ', 'b', 0, 0, 1, 0, 1})},
      {"0x7F", withName({1, 0x7F, 0, 0, 1, 0, 1})},
      {"0x80", withName({1, 0x80, 0, 0, 1, 0, 1})},
      {"0xE9", withName({2, 'a', 0xE9, 0, 0, 1, 0, 1})},
      {"zero byte in label", withName({2, 'a', 0, 0, 0, 1, 0, 1})},
      // [63][63][63][62]: 256 octets on the wire, which text without the dots would let pass.
      {"name of 256 octets", query(std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                                       std::string(63, 'a') + "." + std::string(62, 'b'),
                                   1)},
      // [sec-11][scam][test.] would be logged, and matched by the lists, as sec-11.scam.test.
      {"dot inside a label", withName({6, 's', 'e', 'c', '-', '1', '1', 4, 's', 'c', 'a', 'm',
                                       5, 't', 'e', 's', 't', '.', 0,   0, 1,   0,   1})},
      {"label that is a dot", withName({1, '.', 0, 0, 1, 0, 1})},
  };
  // The case label is streamed so a failure names the message that parsed.
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseQuery(c.message)) << c.what;
  }
}

TEST(ParseQuery, ReusedQuestionTakesTheNewValues) {
  // One Question object is filled by two parses through the out-parameter overload.
  Question q;
  ASSERT_TRUE(ParseQuery(query("long.example.org", 28), q));
  Bytes second = query("A.b", 1);
  // The second, shorter name must replace the first fully, and Qtype and End must be overwritten
  // as well.
  ASSERT_TRUE(ParseQuery(second, q));
  EXPECT_EQ(q.Name, "a.b");
  EXPECT_EQ(q.Qtype, 1);
  EXPECT_EQ(q.End, second.size());
}

// --- Reply builders ---------------------------------------------------------------------------

TEST(ReplyHeader, ShortQueries) {
  // 1-byte query: no ID to copy, no RD to copy.
  EXPECT_THAT(ErrorReply(Bytes{0x12}, nullptr, 0),
              ElementsAre(0, 0, 0x80, 0x80, 0, 0, 0, 0, 0, 0, 0, 0));
  // 2-byte query: ID copied, still no RD byte.
  EXPECT_THAT(ErrorReply(Bytes{0x12, 0x34}, nullptr, 1),
              ElementsAre(0x12, 0x34, 0x80, 0x81, 0, 0, 0, 0, 0, 0, 0, 0));
  // 3-byte query with RD and every other flag set: only RD is copied; rcode keeps its low bits.
  EXPECT_THAT(ErrorReply(Bytes{0x12, 0x34, 0xFF}, nullptr, 0x13),
              ElementsAre(0x12, 0x34, 0x81, 0x83, 0, 0, 0, 0, 0, 0, 0, 0));
}

TEST(ErrorReply, WithQuestionCopiesTheQuestionSection) {
  Bytes q = query("Some.Name", 65, 0xABCD, 0x01);
  // A trailing OPT record: root owner, type 41, class 0x1000 (4096), zero TTL and RDLENGTH.
  q.insert(q.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});  // trailing OPT
  // Sets ARCOUNT to 1 so the OPT record is counted.
  q[11] = 1;
  auto parsed = ParseQuery(q);
  ASSERT_TRUE(parsed);
  Bytes reply = ErrorReply(q, &*parsed, kRcodeNameError);
  // QR plus the copied RD give 0x81; 0x83 is RA with rcode 3; only QDCOUNT is set, so the OPT
  // record is not echoed.
  Bytes expected = header(0xABCD, 0x81, 0x83, 1);
  // The question is copied verbatim up to End, keeping the client's "Some.Name" casing.
  expected.insert(expected.end(), q.begin() + 12, q.begin() + static_cast<long>(parsed->End));
  EXPECT_EQ(reply, expected);
}

TEST(PageReply, TypeAGetsTheAddressWithTheClientsCase) {
  // ARCOUNT 1 for the OPT record appended below.
  Bytes q = header(0x0102, 0x01, 0, 1, 0, 0, 1);
  // Class ANY (255) still gets the address.
  putQuestion(q, "Blocked.Example", 1, 0x00FF);
  q.insert(q.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});  // OPT
  auto parsed = ParseQuery(q);
  ASSERT_TRUE(parsed);

  Bytes reply = PageReply(q, *parsed, IPAddr::V4(192, 168, 1, 20));
  // ANCOUNT 1, NOERROR, and ARCOUNT 0 because the OPT record is dropped.
  Bytes expected = header(0x0102, 0x81, 0x80, 1, 1, 0, 0);
  expected.insert(expected.end(), q.begin() + 12, q.begin() + static_cast<long>(parsed->End));
  // The answer points back to the question name at offset 12, type A, class IN, TTL 10, RDLENGTH
  // 4, then the address.
  expected.insert(expected.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 192, 168, 1, 20});
  EXPECT_EQ(reply, expected);
  EXPECT_THAT(AnswerIPs(reply), ElementsAre(IPAddr::V4(192, 168, 1, 20)));
  // A built reply must pass the same matching check that upstream replies go through.
  EXPECT_TRUE(ReplyMatches(q, *parsed, reply));
}

TEST(PageReply, MappedAddressIsWrittenAsIPv4) {
  Bytes q = query("a.b", 1);
  auto parsed = ParseQuery(q);
  ASSERT_TRUE(parsed);
  // An IPv4-mapped IPv6 address is accepted for a type A page.
  auto mapped = IPAddr::Parse("::ffff:127.0.0.1");
  ASSERT_TRUE(mapped);
  Bytes reply = PageReply(q, *parsed, *mapped);
  // The last six bytes are RDLENGTH 4 and the four IPv4 octets.
  EXPECT_THAT(Bytes(reply.end() - 6, reply.end()), ElementsAre(0, 4, 127, 0, 0, 1));
}

TEST(PageReply, NoAnswerForOtherTypesOrAnAddressThatIsNotIPv4) {
  Bytes aaaa = query("a.b", 28);
  auto parsedAAAA = ParseQuery(aaaa);
  ASSERT_TRUE(parsedAAAA);
  // A AAAA question gets header and question only, with NOERROR and no answer.
  Bytes expected = header(0xBEEF, 0x81, 0x80, 1);
  expected.insert(expected.end(), aaaa.begin() + 12, aaaa.end());
  EXPECT_EQ(PageReply(aaaa, *parsedAAAA, IPAddr::V4(127, 0, 0, 1)), expected);

  Bytes a = query("a.b", 1);
  auto parsedA = ParseQuery(a);
  ASSERT_TRUE(parsedA);
  auto v6 = IPAddr::Parse("::1");
  ASSERT_TRUE(v6);
  // A type A question with a plain IPv6 address gets no answer; since this query has no additional
  // section, the reply is exactly as long as the query.
  Bytes reply = PageReply(a, *parsedA, *v6);
  EXPECT_EQ(reply.size(), a.size());
  EXPECT_EQ(reply[7], 0);  // ANCOUNT 0
}

// Takes the first vector by value and appends the second to that copy.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BlockedReply, AnswersByType) {
  struct Case {
    uint16_t qtype;
    uint16_t ancount;
    Bytes answer;
  } cases[] = {
      {1, 1, {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 0, 0, 0, 0}},
      {28, 1, concat({0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 10, 0, 16}, Bytes(16, 0))},
      {15, 0, {}},
      {65, 0, {}},
  };
  for (const Case& c : cases) {
    // flags2 0x00 leaves RD clear, so the reply's byte 2 is just QR (0x80).
    Bytes q = query("Ads.Example", c.qtype, 0x4242, 0x00);
    auto parsed = ParseQuery(q);
    ASSERT_TRUE(parsed);
    Bytes expected = header(0x4242, 0x80, 0x80, 1, c.ancount);
    expected.insert(expected.end(), q.begin() + 12, q.end());
    expected.insert(expected.end(), c.answer.begin(), c.answer.end());
    EXPECT_EQ(BlockedReply(q, *parsed), expected) << "qtype " << c.qtype;
  }
}

// A blocked name's answers are Internet addresses: a question of class IN or ANY gets them, one
// of class CH or HS (where an A record's data is no IPv4 address) gets an empty answer.
TEST(BlockedReply, AnswersOnlyInternetClassQuestions) {
  struct Case {
    uint16_t qclass;
    uint16_t ancount;
  } cases[] = {{1, 1}, {255, 1}, {3, 0}, {4, 0}, {254, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qclass);
    for (uint16_t qtype : {uint16_t{1}, uint16_t{28}}) {
      Bytes q = header(0x4242, 0x01, 0, 1);
      putQuestion(q, "ads.example", qtype, c.qclass);
      auto parsed = ParseQuery(q);
      ASSERT_TRUE(parsed);
      Bytes blocked = BlockedReply(q, *parsed);
      EXPECT_EQ(blocked[7], c.ancount) << "qtype " << qtype;
      ASSERT_GE(blocked.size(), q.size());
      EXPECT_TRUE(std::equal(q.begin() + 12, q.end(), blocked.begin() + 12));  // question as asked
      if (c.ancount == 1) {
        // The answer starts at q.size(); bytes 0-1 are the name pointer, 2-3 the type, 4-5 the
        // class, so +5 is the low byte of the class.
        EXPECT_EQ(blocked[q.size() + 5], 1);  // the answer's class: IN
      } else {
        // With no answer the reply adds nothing after the question.
        EXPECT_EQ(blocked.size(), q.size());
      }
      if (qtype == 1) {
        // PageReply must follow the same class rule for type A.
        Bytes page = PageReply(q, *parsed, IPAddr::V4(192, 168, 1, 20));
        EXPECT_EQ(page[7], c.ancount);
      }
    }
  }
}

TEST(ReplyBuilders, OutOverloadsReuseTheBuffer) {
  Bytes q = query("a.b", 1);
  auto parsed = ParseQuery(q);
  ASSERT_TRUE(parsed);
  // Prefilled with 200 bytes of 0xAA so leftover bytes would show if the overloads appended
  // instead of replacing.
  Bytes out(200, 0xAA);
  BlockedReply(q, *parsed, out);
  EXPECT_EQ(out, BlockedReply(q, *parsed));
  ErrorReply(q, nullptr, kRcodeFormatError, out);
  // With no question the error reply is the bare 12-byte header, so out must also shrink.
  EXPECT_EQ(out.size(), 12u);
  PageReply(q, *parsed, IPAddr::V4(10, 0, 0, 1), out);
  EXPECT_EQ(out, PageReply(q, *parsed, IPAddr::V4(10, 0, 0, 1)));
}

// --- ReplyMatches -----------------------------------------------------------------------------

TEST(ReplyMatches, Table) {
  // QTYPE 65 is chosen because it equals the letter 'A', for the case-folding check below.
  Bytes q = query("WWW.Example.com", 65, 0x1111);
  auto parsed = ParseQuery(q);
  ASSERT_TRUE(parsed);

  auto reply = [](uint16_t id, uint8_t flags2, uint16_t qd, std::string_view name, uint16_t qtype,
                  uint16_t qclass) {
    // Replies carry RA, ANCOUNT 1, the given question and one type-65 answer.
    Bytes r = header(id, flags2, 0x80, qd, 1);
    putQuestion(r, name, qtype, qclass);
    putRecord(r, 65, 300, {0, 1, 0});
    return r;
  };
  // Header-only replies with rcode 2; one with QDCOUNT 0 may match, one claiming a question it
  // lacks may not.
  Bytes headerOnly = header(0x1111, 0x81, 0x82, 0);
  Bytes headerOnlyWithQuestionCount = header(0x1111, 0x81, 0x82, 1);

  struct Case {
    const char* what;
    Bytes reply;
    bool matches;
  } cases[] = {
      {"same", reply(0x1111, 0x81, 1, "WWW.Example.com", 65, 1), true},
      {"other letter case", reply(0x1111, 0x81, 1, "www.EXAMPLE.COM", 65, 1), true},
      {"other ID", reply(0x1112, 0x81, 1, "WWW.Example.com", 65, 1), false},
      {"QR clear", reply(0x1111, 0x01, 1, "WWW.Example.com", 65, 1), false},
      {"other name", reply(0x1111, 0x81, 1, "www.example.org", 65, 1), false},
      {"labels split elsewhere", reply(0x1111, 0x81, 1, "WWWE.xample.com", 65, 1), false},
      // 65 is 'A' and 97 is 'a': letter folding must not reach QTYPE.
      {"QTYPE differs by case bit", reply(0x1111, 0x81, 1, "WWW.Example.com", 97, 1), false},
      {"other QCLASS", reply(0x1111, 0x81, 1, "WWW.Example.com", 65, 3), false},
      {"short, QDCOUNT 0", headerOnly, true},
      {"short, QDCOUNT 1", headerOnlyWithQuestionCount, false},
      {"11 bytes", Bytes(headerOnly.begin(), headerOnly.end() - 1), false},
  };
  // Every case compares against the same parsed query.
  for (const Case& c : cases) {
    EXPECT_EQ(ReplyMatches(q, *parsed, c.reply), c.matches) << c.what;
  }
}

// --- readName ---------------------------------------------------------------------------------

// Header, the name "a" at offset 12, then `count` pointers each pointing at the one before it.
// Returns the message and the offset of the last pointer (reading there takes `count` jumps).
std::pair<Bytes, size_t> pointerChain(int count) {
  // QDCOUNT 0 with QR set: a bare header followed by the name and the pointers.
  Bytes m = header(0, 0x80, 0, 0);
  // The name "a" at offset 12 that every chain ends on.
  m.insert(m.end(), {1, 'a', 0});
  size_t previous = 12;
  for (int i = 0; i < count; ++i) {
    size_t here = m.size();
    // Top two bits 11 mark a pointer; the high offset bits go in the low six bits of the first
    // byte. Example: the first pointer, at 15, is C0 0C; the second, at 17, is C0 0F.
    m.push_back(static_cast<uint8_t>(0xC0 | (previous >> 8)));
    m.push_back(static_cast<uint8_t>(previous));
    previous = here;
  }
  // previous now holds the last pointer's offset, or 12 when count is 0.
  return {m, previous};
}

TEST(ReadName, SixteenJumpsReadSeventeenFail) {
  auto [m16, at16] = pointerChain(16);
  // Sixteen pointer jumps are within the limit.
  auto read = readName(m16, at16);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "a");
  // next is two bytes past the starting pointer, not past the name the chain ends on.
  EXPECT_EQ(read->next, at16 + 2);

  auto [m17, at17] = pointerChain(17);
  EXPECT_FALSE(readName(m17, at17));

  // A pointer to its own offset must fail rather than loop.
  Bytes self = header(0, 0x80, 0, 0);
  self.insert(self.end(), {0xC0, 0x0C});
  EXPECT_FALSE(readName(self, 12));
}

TEST(ReadName, FollowsPointersForwardAndKeepsLabelsAsSent) {
  Bytes m = header(0, 0x80, 0, 0);
  // A forward pointer is followed, so readName does not demand that pointers go backward.
  m.insert(m.end(), {3, 'W', 'w', 'W', 0xC0, 18});  // offset 12; pointer forward to 18
  m.insert(m.end(), {2, 'E', 'x', 0});              // offset 18
  auto read = readName(m, 12);
  ASSERT_TRUE(read);
  // Case is kept as sent, unlike ParseQuery's lower-casing.
  EXPECT_EQ(read->name, "WwW.Ex");
  EXPECT_EQ(read->next, 18u);  // just past the first pointer

  // Offset 21 is the zero byte ending "Ex", read on its own as the root name.
  auto root = readName(m, 21);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "");
  EXPECT_EQ(root->next, 22u);
}

TEST(ReadName, ReplacesInvalidUtf8RunsAndReadsLongLengthsAsPlain) {
  Bytes m = header(0, 0x80, 0, 0);
  // "é" is valid; FF FE is one invalid run; C3 alone before "b" is another; ED A0 (the start
  // of a surrogate) is a third.
  m.insert(m.end(), {9, 0xC3, 0xA9, 0xFF, 0xFE, 'a', 0xC3, 'b', 0xED, 0xA0});
  m.push_back(0x40);  // top bits 01: a plain length of 64
  m.insert(m.end(), 64, 'x');
  m.push_back(0);
  auto read = readName(m, 12);
  ASSERT_TRUE(read);
  // The 64-byte label follows as plain text after the joining dot.
  EXPECT_EQ(read->name,
            "\xC3\xA9\xEF\xBF\xBD"
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD." +
                std::string(64, 'x'));
}

TEST(ReadName, StopsAt255WireBytes) {
  // Builds a name from labels of 'z' of the given lengths, ending in the root byte.
  auto nameOf = [](std::initializer_list<size_t> labels) {
    Bytes m = header(0, 0x80, 0, 0);
    for (size_t n : labels) {
      m.push_back(static_cast<uint8_t>(n));
      m.insert(m.end(), n, 'z');
    }
    m.push_back(0);
    return m;
  };
  EXPECT_TRUE(readName(nameOf({63, 63, 63, 61}), 12));   // 255 bytes with the final zero
  EXPECT_FALSE(readName(nameOf({63, 63, 63, 62}), 12));  // 256
  EXPECT_FALSE(readName(nameOf({191, 64}), 12));

  // A label that loops back through a pointer grows the name until the length limit ends it.
  Bytes loop = header(0, 0x80, 0, 0);
  // A 100-byte label whose pointer leads back to itself: the name grows by 101 wire bytes per
  // pass, 101, 202, 303, so it passes 255 on the third pass, long before the jump limit.
  loop.push_back(100);
  loop.insert(loop.end(), 100, 'y');
  loop.insert(loop.end(), {0xC0, 0x0C});
  EXPECT_FALSE(readName(loop, 12));
}

TEST(ReadName, RunsOffTheMessage) {
  Bytes m = header(0, 0x80, 0, 0);
  m.insert(m.end(), {3, 'a', 'b'});
  EXPECT_FALSE(readName(m, 12));  // label longer than what is left
  EXPECT_FALSE(readName(m, 15));  // offset past the end
  Bytes halfPointer = header(0, 0x80, 0, 0);
  // A pointer with only its first byte present.
  halfPointer.push_back(0xC0);
  EXPECT_FALSE(readName(halfPointer, 12));
  Bytes pointsOutside = header(0, 0x80, 0, 0);
  // C1 00 points to offset 0x100 (256), far past this 14-byte message.
  pointsOutside.insert(pointsOutside.end(), {0xC1, 0x00});
  EXPECT_FALSE(readName(pointsOutside, 12));
  Bytes noEnd = header(0, 0x80, 0, 0);
  // Labels that run to the end without a zero terminator.
  noEnd.insert(noEnd.end(), {1, 'a'});
  EXPECT_FALSE(readName(noEnd, 12));
}

// --- CapTTLs ----------------------------------------------------------------------------------

TEST(CapTTLs, LowersTTLsAboveTheCapButNotOPT) {
  // One question, three answers, one authority record and one additional record.
  Bytes m = header(1, 0x81, 0x80, 1, 3, 1, 1);
  putQuestion(m, "a.b", 1);
  size_t ttl[5];
  // The TTL sits 6 bytes into a record whose owner is a 2-byte pointer: pointer, type, class.
  ttl[0] = m.size() + 6;
  putRecord(m, 1, 60, {1, 2, 3, 4});
  ttl[1] = m.size() + 6;
  putRecord(m, 1, 61, {1, 2, 3, 5});
  ttl[2] = m.size() + 6;
  // The top bit is set; the test expects this to be lowered too, so the value is not taken as
  // negative.
  putRecord(m, 28, 0x80000001, Bytes(16, 1));
  ttl[3] = m.size() + 6;
  putRecord(m, 2, 86400, {0xC0, 0x0C});  // authority
  // The OPT owner is the single root byte, so its TTL field starts 5 bytes in.
  ttl[4] = m.size() + 5;
  // Root owner, type 41, class 0x1000 (4096).
  m.insert(m.end(), {0, 0, 41, 0x10, 0x00});  // OPT in additional: root owner
  put32(m, 0x00008000);                       // DO bit: not a TTL
  put16(m, 0);
  Bytes before = m;

  CapTTLs(m, 60);
  EXPECT_EQ(ttlAt(m, ttl[0]), 60u);
  EXPECT_EQ(ttlAt(m, ttl[1]), 60u);
  EXPECT_EQ(ttlAt(m, ttl[2]), 60u);
  EXPECT_EQ(ttlAt(m, ttl[3]), 60u);
  // The OPT record's TTL field holds flags and must be left as is.
  EXPECT_EQ(ttlAt(m, ttl[4]), 0x00008000u);
  // Nothing but TTL bytes changed.
  for (size_t i = 0; i < m.size(); ++i) {
    // A byte counts as a TTL byte if it lies in any of the five four-byte windows.
    bool inTTL = false;
    for (size_t t : ttl) inTTL |= (i >= t && i < t + 4);
    if (!inTTL) {
      EXPECT_EQ(m[i], before[i]) << "byte " << i;
    }
  }
}

TEST(CapTTLs, StopsAtAnUnreadableRecordKeepingEarlierCaps) {
  Bytes m = header(1, 0x81, 0x80, 1, 3);
  putQuestion(m, "a.b", 1);
  size_t first = m.size() + 6;
  putRecord(m, 1, 3600, {1, 2, 3, 4});
  size_t loopAt = m.size();
  // The owner name points at itself, so the record cannot be read; the cast assumes loopAt stays
  // below 256.
  m.insert(m.end(), {0xC0, static_cast<uint8_t>(loopAt)});  // owner pointing at itself
  put16(m, 1);
  put16(m, 1);
  put32(m, 3600);
  put16(m, 4);
  m.insert(m.end(), {1, 2, 3, 4});
  // The copy's size gives the third record's start offset.
  Bytes afterLoop = m;
  putRecord(m, 1, 3600, {1, 2, 3, 4});

  CapTTLs(m, 10);
  EXPECT_EQ(ttlAt(m, first), 10u);
  // The walk stops at the unreadable record, so it and everything after keep 3600.
  EXPECT_EQ(ttlAt(m, loopAt + 6), 3600u);
  EXPECT_EQ(ttlAt(m, afterLoop.size() + 6), 3600u);

  // A record cut inside its fixed part: the one before it is capped, nothing is read past the end.
  Bytes cut = header(1, 0x81, 0x80, 1, 2);
  putQuestion(cut, "a.b", 1);
  size_t firstTTL = cut.size() + 6;
  putRecord(cut, 1, 3600, {1, 2, 3, 4});
  putRecord(cut, 1, 3600, {1, 2, 3, 4});
  // A record here is 16 bytes (2+2+2+4+2+4); dropping 8 leaves pointer, type, class and half the
  // TTL.
  cut.resize(cut.size() - 8);  // second record loses part of its TTL and everything after
  CapTTLs(cut, 10);
  EXPECT_EQ(ttlAt(cut, firstTTL), 10u);

  // Shorter than a header: nothing is touched.
  Bytes tiny = {1, 2, 3};
  CapTTLs(tiny, 0);
  EXPECT_THAT(tiny, ElementsAre(1, 2, 3));
}

// --- BuildQuery -------------------------------------------------------------------------------

TEST(BuildQuery, WritesTheQuestionAndSkipsEmptyPieces) {
  // RD set, QDCOUNT 1, name "a.bc" with the trailing dot ignored, QTYPE 12, QCLASS IN.
  EXPECT_THAT(BuildQuery(0x1234, "a.bc.", 12),
              ElementsAre(0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 2, 'b', 'c', 0, 0,
                          12, 0, 1));
  // Leading and doubled dots yield no empty labels.
  EXPECT_EQ(BuildQuery(0x1234, ".a..bc", 12), BuildQuery(0x1234, "a.bc", 12));
  // An empty name is the root query.
  EXPECT_THAT(BuildQuery(0, "", 2), ElementsAre(0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1));

  // The built query must round-trip through ParseQuery, underscores included.
  Bytes probe = BuildQuery(0, "_services._dns-sd._udp.local", 12);
  auto parsed = ParseQuery(probe);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Name, "_services._dns-sd._udp.local");
  EXPECT_EQ(parsed->End, probe.size());
}

// --- AnswerIPs and FirstPTR -------------------------------------------------------------------

Bytes replyTo(std::string_view name, uint16_t qtype, uint16_t ancount, uint8_t rcode = 0) {
  // The rcode is ORed into byte 3 alongside RA.
  Bytes r = header(9, 0x81, static_cast<uint8_t>(0x80 | rcode), 1, ancount);
  putQuestion(r, name, qtype);
  return r;
}

TEST(AnswerIPs, CollectsAAndAAAAInOrderSkippingTheRest) {
  // ANCOUNT 5 matches the five records added below.
  Bytes r = replyTo("www.a.b", 1, 5);
  // A CNAME is skipped without ending the walk.
  putRecord(r, 5, 60, {1, 'x', 0xC0, 0x0C});  // CNAME
  putRecord(r, 1, 60, {10, 0, 0, 1});
  // Five bytes of data is not an A record, so it is skipped.
  putRecord(r, 1, 60, {10, 0, 0, 2, 9});  // A of the wrong length
  Bytes v6(16, 0);
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[15] = 7;
  putRecord(r, 28, 60, v6);
  // An IPv4-mapped address in AAAA data stays an IPv6 value here.
  Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4};
  putRecord(r, 28, 60, mapped);

  std::array<uint8_t, 16> v6bytes{}, mappedBytes{};
  std::copy(v6.begin(), v6.end(), v6bytes.begin());
  std::copy(mapped.begin(), mapped.end(), mappedBytes.begin());
  EXPECT_THAT(AnswerIPs(r),
              ElementsAre(IPAddr::V4(10, 0, 0, 1), IPAddr::V6(v6bytes), IPAddr::V6(mappedBytes)));
  // Confirms the mapped entry came back as IPv6, not IPv4.
  EXPECT_TRUE(AnswerIPs(r).back().Is6());
}

TEST(AnswerIPs, EmptyOrPartial) {
  // Rcode 3: the answer is ignored and nothing is returned.
  Bytes nxdomain = replyTo("a.b", 1, 1, 3);
  putRecord(nxdomain, 1, 60, {10, 0, 0, 1});
  EXPECT_THAT(AnswerIPs(nxdomain), ElementsAre());

  Bytes cut = replyTo("a.b", 1, 2);
  putRecord(cut, 1, 60, {10, 0, 0, 1});
  putRecord(cut, 1, 60, {10, 0, 0, 2});
  // Removing the last byte truncates the second record; the first address is still returned.
  cut.pop_back();
  EXPECT_THAT(AnswerIPs(cut), ElementsAre(IPAddr::V4(10, 0, 0, 1)));

  // A compressed question name makes the whole reply yield nothing.
  Bytes badQuestion = header(9, 0x81, 0x80, 1, 1);
  badQuestion.insert(badQuestion.end(), {0xC0, 0x0C, 0, 1, 0, 1});
  putRecord(badQuestion, 1, 60, {10, 0, 0, 1});
  EXPECT_THAT(AnswerIPs(badQuestion), ElementsAre());

  EXPECT_THAT(AnswerIPs(Bytes{1, 2, 3}), ElementsAre());

  // The authority and additional sections are not read.
  Bytes authority = header(9, 0x81, 0x80, 1, 0, 1);
  putQuestion(authority, "a.b", 1);
  putRecord(authority, 1, 60, {10, 0, 0, 1});
  EXPECT_THAT(AnswerIPs(authority), ElementsAre());

  // The out overload clears the old contents before filling.
  std::vector<IPAddr> reused = {IPAddr::V4(1, 1, 1, 1)};
  AnswerIPs(cut, reused);
  EXPECT_THAT(reused, ElementsAre(IPAddr::V4(10, 0, 0, 1)));
}

TEST(FirstPTR, ReadsTheFirstPTRTarget) {
  Bytes r = replyTo("1.1.168.192.in-addr.arpa", 12, 3);
  // A CNAME comes first and is skipped.
  putRecord(r, 5, 60, {0xC0, 0x0C});
  Bytes target = {6, 'R', 'o', 'u', 't', 'e', 'r', 4, 'h', 'o', 'm', 'e', 0};
  putRecord(r, 12, 60, target);
  putRecord(r, 12, 60, {5, 'o', 't', 'h', 'e', 'r', 0});
  // The first PTR wins, with its case kept.
  EXPECT_EQ(FirstPTR(r), "Router.home");

  // The target may be compressed against the question.
  Bytes compressed = replyTo("x.lan", 12, 1);
  // Offset 14 is the "lan" label of the question name 01 'x' 05 'l' 'a' 'n' 00 that starts at 12.
  putRecord(compressed, 12, 60, {2, 'g', 'w', 0xC0, 14});
  EXPECT_EQ(FirstPTR(compressed), "gw.lan");
}

TEST(FirstPTR, NotFound) {
  // The only answer is an A record.
  Bytes none = replyTo("x.lan", 12, 1);
  putRecord(none, 1, 60, {10, 0, 0, 1});
  EXPECT_EQ(FirstPTR(none), std::nullopt);

  // Rcode 3 hides the PTR.
  Bytes nxdomain = replyTo("x.lan", 12, 1, 3);
  putRecord(nxdomain, 12, 60, {1, 'a', 0});
  EXPECT_EQ(FirstPTR(nxdomain), std::nullopt);

  Bytes loop = replyTo("x.lan", 12, 1);
  // The data starts 12 bytes into the record (pointer, type, class, TTL, RDLENGTH), so the target
  // points at itself.
  size_t rdata = loop.size() + 12;
  putRecord(loop, 12, 60, {0xC0, static_cast<uint8_t>(rdata)});
  EXPECT_EQ(FirstPTR(loop), std::nullopt);

  Bytes cutFixed = replyTo("x.lan", 12, 1);
  putRecord(cutFixed, 12, 60, {1, 'a', 0});
  // The record is 15 bytes; keeping 5 leaves pointer, type and one class byte.
  cutFixed.resize(cutFixed.size() - 10);
  EXPECT_EQ(FirstPTR(cutFixed), std::nullopt);
}

}  // namespace
}  // namespace brelvane
