// Tests of the bridge's reply encoding: the query log written straight to text must read back as
// the same JSON as the rows' own JSON form, and any text, valid UTF-8 or not, must come out as
// valid JSON.
#include "app/bridge_json.h"

#include <gtest/gtest.h>

#include "app/bridge.h"

namespace brelvane {
namespace {

using nlohmann::json;

// Returns just what JsonWriter emits for one string, quotes included.
std::string written(std::string_view text) {
  std::string out;
  JsonWriter(out).String(text);
  return out;
}

// WriteLogRows writes straight to text, and its output must parse to the same value as nlohmann's
// own conversion of the rows. The cases are an empty vector, a bare row with a negative TS, and a
// mix with maximum integers, an escaped domain, and present and absent company and verdict fields.
TEST(BridgeJsonTest, LogRowsReadBackAsTheirOwnJsonForm) {
  LogRow bare;
  bare.ID = 1;
  bare.TS = -5;
  bare.Client = "::1";
  bare.Domain = "router.lan";
  bare.Action = 2;

  LogRow full;
  full.ID = INT64_MAX;
  full.TS = 1'750'000'000'000;
  full.Client = "192.168.1.30";
  full.Domain = "ads.\"quoted\"\\.test\n";
  full.Qtype = 65535;
  full.Action = 1;
  full.Source = "Ads list";
  full.LatencyMS = UINT32_MAX;
  full.Base = "test";
  full.Company = Company{"Pellucor", "Parent Co", "Advertising", "Pellucor"};
  full.Now = Verdict{std::string(kVerdictBlockedByList), "Ads list"};

  LogRow passing = bare;
  // A company whose optional fields are empty and whose last field is blank, with a default
  // verdict.
  passing.Company = Company{"Solo", std::nullopt, std::nullopt, ""};
  passing.Now = Verdict{};

  for (const std::vector<LogRow>& rows : {std::vector<LogRow>{}, std::vector<LogRow>{bare},
                                          std::vector<LogRow>{full, passing, bare}}) {
    std::string text;
    WriteLogRows(rows, text);
    json parsed = json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    EXPECT_EQ(parsed, json(rows)) << text;
  }
}

TEST(BridgeJsonTest, StringsAreEscapedAndInvalidUtf8Replaced) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain.test", "\"plain.test\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {std::string("\b\f\n\r\t\x01\x1f\x7f", 8), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a" + replacement + "b\""},
      {"\xC0\xAF", "\"" + replacement + replacement + "\""},                    // overlong '/'
      {"\xED\xA0\x80", "\"" + replacement + replacement + replacement + "\""},  // a surrogate
      {"\xF4\x90\x80\x80", "\"" + replacement + replacement + replacement + replacement + "\""},
      {"cut \xE2\x82", "\"cut " + replacement + replacement + "\""},
  };
  for (const Case& c : cases) {
    const std::string out = written(c.in);
    EXPECT_EQ(out, c.want);
    json parsed = json::parse(out, nullptr, false);
    EXPECT_TRUE(parsed.is_string()) << out;
  }
  // Valid text is written as the library writes it.
  for (const Case& c : std::span(cases, 5)) EXPECT_EQ(written(c.in), json(c.in).dump());
}

TEST(BridgeJsonTest, RepliesWithinTheLimit) {
  // The limit counts reply bytes: "null" fits exactly in 4, "\"x\"" is 3 bytes against 2, and the
  // raw string reply "[1,2]" is 5 bytes against 4.
  EXPECT_EQ(*EncodeReply(BridgeReply(json(nullptr)), 4), "null");
  EXPECT_EQ(EncodeReply(BridgeReply(json("x")), 2).error(), kReplyTooLargeError);
  EXPECT_EQ(EncodeReply(BridgeReply(std::string("[1,2]")), 4).error(), kReplyTooLargeError);
  // Invalid UTF-8 inside a JSON value is replaced while the reply is encoded.
  EXPECT_EQ(*EncodeReply(BridgeReply(json("a\xFF")), 100), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace brelvane
