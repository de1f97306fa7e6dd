/*
 * Captures log lines through SetLogSink. Each line starts with a 20-character "YYYY/MM/DD HH:MM:SS
 * " stamp, so substr(20) leaves the message. Ordinary lines get the "brelvane: " prefix, while
 * debug lines don't and are kept only while BRELVANE_DEBUG is set at the call. The sink is reset
 * before the checks, so later logging can't reach the vector once it is destroyed.
 */
#include "core/base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

namespace brelvane {
namespace {

TEST(LogTest, LinesCarryTimeAndPrefixAndDebugNeedsTheVariable) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  unsetenv("BRELVANE_DEBUG");
  LogLine("hello");
  Logf("count %d", 3);
  LogDebug("hidden");
  setenv("BRELVANE_DEBUG", "1", 1);
  LogDebug("shown");
  unsetenv("BRELVANE_DEBUG");
  SetLogSink({});

  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  EXPECT_EQ(lines[0].substr(20), "brelvane: hello");
  EXPECT_EQ(lines[1].substr(20), "brelvane: count 3");
  EXPECT_EQ(lines[2].substr(20), "shown");
}

}  // namespace
}  // namespace brelvane
