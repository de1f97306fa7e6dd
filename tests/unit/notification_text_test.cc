/*
 * Checks how one input yields a notification's summary and body. Both are cut at the first NUL and
 * become empty when the kept text is not valid UTF-8. Only the body has &, <, >, ' and " turned
 * into entities.
 */
#include "kit/gtk/notification_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brelvane::kit {
namespace {

using namespace std::string_literals;

TEST(NotificationTextTest, SummaryAndBodyRules) {
  struct Case {
    std::string in;
    std::string summary;
    std::string body;
  };
  const Case cases[] = {
      {"New app: Mail", "New app: Mail", "New app: Mail"},
      {"Tom & Jerry <b>'x'</b> \"q\"", "Tom & Jerry <b>'x'</b> \"q\"",
       "Tom &amp; Jerry &lt;b&gt;&apos;x&apos;&lt;/b&gt; &quot;q&quot;"},
      {"before\0after"s, "before", "before"},
      {"\0leading"s, "", ""},
      {"caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x9B\xA1", "caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x9B\xA1",
       "caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x9B\xA1"},
      {"bad \xC3", "", ""},              // cut short
      {"bad \xC0\xAF", "", ""},          // overlong "/"
      {"bad \xED\xA0\x80", "", ""},      // a surrogate
      {"bad \xF4\x90\x80\x80", "", ""},  // beyond U+10FFFF
      {"bad \x80", "", ""},              // a lone continuation byte
      {"ok\0\xFF"s, "ok", "ok"},         // invalid bytes after the NUL are gone with it
      {"", "", ""},
  };
  // Each input goes to both functions, so the summary and body rules are compared on the same
  // text.
  for (const Case& c : cases) {
    EXPECT_EQ(NotificationSummary(c.in), c.summary) << c.in;
    EXPECT_EQ(NotificationBody(c.in), c.body) << c.in;
  }
}

}  // namespace
}  // namespace brelvane::kit
