#include "core/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelvane {
namespace {

using namespace std::string_literals;

TEST(TextTest, TrimSpaceAndSplitLines) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\0x\0"s), "\0x\0"s);  // a NUL is not white space

  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(SplitLines("a\nb\r\n\nc"), (Lines{"a", "b\r", "", "c"}));
  EXPECT_EQ(SplitLines("a\n"), (Lines{"a", ""}));
  EXPECT_EQ(SplitLines(""), (Lines{""}));
}

TEST(TextTest, AsciiLowerChangesOnlyAsciiCapitals) {
  EXPECT_EQ(AsciiLower("Ads.EXAMPLE.com-09_@[`{"), "ads.example.com-09_@[`{");
  // UTF-8 and Latin-1 capitals stay as they are, whatever the locale says.
  EXPECT_EQ(AsciiLower("\xC3\x84RGER.de \xC4"), "\xC3\x84rger.de \xC4");
  EXPECT_EQ(AsciiLower(""), "");
}

TEST(TextTest, SplitLastFieldsCutsAtTheLastSeparators) {
  struct Case {
    std::string_view text;
    size_t n;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"a,b,c,d", 3, {"a,b", "c", "d"}},
      {"a,b", 4, {"a", "b"}},
      {"abc", 2, {"abc"}},
      {",", 2, {"", ""}},
      {"a,b,", 3, {"a", "b", ""}},
      {"a,b,c", 1, {"a,b,c"}},
      {"", 3, {""}},
      {"a,b", 0, {}},
  };
  std::vector<std::string_view> fields = {"left over"};
  for (const Case& c : cases) {
    SplitLastFields(c.text, ',', c.n, fields);
    EXPECT_EQ(fields, c.want) << c.text << " n=" << c.n;
  }
}

TEST(TextTest, EscapeMarkupEscapesTheFiveCharacters) {
  EXPECT_EQ(EscapeMarkup("Tom & Jerry <b>'x'</b> \"q\" \u2019"),
            "Tom &amp; Jerry &lt;b&gt;&apos;x&apos;&lt;/b&gt; &quot;q&quot; \u2019");
  EXPECT_EQ(EscapeMarkup("&amp;"), "&amp;amp;");  // escapes are not recognised, so never skipped
  EXPECT_EQ(EscapeXmlText("a&b<c>\"d'"), "a&amp;b&lt;c&gt;\"d'");
  EXPECT_EQ(EscapeHtml("a&b'c<d>e\"f"), "a&amp;b&#39;c&lt;d&gt;e&#34;f");
}

TEST(TextTest, Utf8SequencesAreCheckedWhole) {
  struct Case {
    std::string text;
    size_t length;  // of the sequence at the start
  };
  const Case cases[] = {
      {"a", 1},
      {"\0"s, 1},
      {"\xC3\xA9", 2},
      {"\xE2\x80\x99", 3},
      {"\xF0\x9F\x9B\xA1", 4},
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      {"\xC3", 0},              // cut short
      {"\xE2\x80", 0},          // cut short
      {"\xC0\xAF", 0},          // overlong "/"
      {"\xE0\x80\xAF", 0},      // overlong "/"
      {"\xF0\x80\x80\xAF", 0},  // overlong "/"
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0},  // beyond U+10FFFF
      {"\x80", 0},              // a lone continuation byte
      {"\xE2\x28\xA1", 0},      // a bad continuation byte
      {"\xFF", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8SequenceLength(c.text, 0), c.length) << c.text;
    EXPECT_EQ(IsValidUtf8(c.text), c.length == c.text.size()) << c.text;
    // Behind other text the answer is the same.
    EXPECT_EQ(Utf8SequenceLength("ab" + c.text, 2), c.length) << c.text;
  }
  EXPECT_EQ(Utf8SequenceLength("ab", 2), 0u);
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_FALSE(IsValidUtf8("caf\xC3\xA9 \x80"));
}

}  // namespace
}  // namespace brelvane
