/*
 * Checks AppFromPath against a table of executable paths and process names, each paired with the
 * AppName it must return, and names the failing path in each failure message.
 */
#include "core/services/connections/socket_table.h"

#include <gtest/gtest.h>

#include <string_view>

namespace brelvane {
namespace {

TEST(AppFromPath, NamesTheApplication) {
  struct Case {
    std::string_view path;
    std::string_view process;
    AppName want;
  };
  // The name comes from the outermost .app bundle, else the path's last part, with a trailing
  // slash ignored, else the process name when the path is empty or has no slash. The second field
  // is true only under /usr, /sbin, /System and /Library/Apple, matched as whole directories, so
  // "/Systemic" gives false.
  const Case cases[] = {
      {"/Applications/Mail.app/Contents/MacOS/Mail", "Mail", {"Mail", false}},
      {"/usr/sbin/mDNSResponder", "mDNSRespond", {"mDNSResponder", true}},
      {"", "Zoom", {"Zoom", false}},
      {"Zoom", "zoom.us", {"zoom.us", false}},
      {"/Applications/Slack.app/Contents/Frameworks/Slack Helper.app/Contents/MacOS/Slack Helper",
       "Slack Helper",
       {"Slack", false}},
      {"/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", "Finder", {"Finder", true}},
      {"/Library/Apple/System/Library/x", "x", {"x", true}},
      {"/sbin/launchd", "launchd", {"launchd", true}},
      {"/opt/tool/", "tool", {"tool", false}},
      {"/Library/Application Support/thing", "thing", {"thing", false}},
      {"/Users/me/.app/run", "run", {"run", false}},
      {"/Systemic/x", "x", {"x", false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppFromPath(c.path, c.process), c.want) << c.path;
  }
}

}  // namespace
}  // namespace brelvane
