/*
 * Checks the Linux port 53 logic: reading a file capability attribute for the bind-service bit,
 * deciding whether the installed program restarts through its launcher, and planning whether to
 * ask for approval and which advice to give. It also checks the advice texts and the filter on the
 * environment the launcher passes on. Each decision takes a plain facts struct, so the tests build
 * one base value and change one field per case.
 */
#include "core/system/port53_linux.h"

#include <gtest/gtest.h>

#include "core/system/port53_launch.h"

namespace brelvane {
namespace {

// The program, its launcher and the helper, in that order. ShouldStartThroughLauncher compares the
// running executable with the first, and the advice texts quote them.
const Port53Paths kPaths{"/usr/local/bin/brelvane", "/usr/local/libexec/brelvane/brelvane-port53",
                         "/usr/local/libexec/brelvane/brelvane-helper"};

// Writes v as four little-endian bytes, low byte first, so attribute blobs can be built word by
// word.
std::string le32(uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

TEST(Port53Test, TheLaunchersAttributeMustGiveBindServiceInThePermittedSet) {
  // Bit 10, set in the word that follows the header word when a case expects true.
  const uint32_t bind = 1u << 10;
  struct Case {
    std::string attribute;
    bool gives;
  };
  // Accepted are revision 1 with three words, revision 2 with five and revision 3 with six. False
  // comes from the bit in the second data word only, a different bit, a blob cut short, an unknown
  // revision byte or empty text.
  const Case cases[] = {
      {le32(0x02000001) + le32(bind) + le32(0) + le32(0) + le32(0), true},  // +ep, revision 2
      {le32(0x02000000) + le32(bind) + le32(0) + le32(0) + le32(0), true},  // +p
      {le32(0x03000001) + le32(bind) + le32(0) + le32(0) + le32(0) + le32(0), true},
      {le32(0x01000001) + le32(bind) + le32(0), true},
      {le32(0x02000001) + le32(0) + le32(bind) + le32(0) + le32(0), false},  // inheritable only
      {le32(0x02000001) + le32(1u << 12) + le32(0) + le32(0) + le32(0), false},
      {le32(0x02000001) + le32(bind), false},  // cut short
      {le32(0x07000001) + le32(bind) + le32(0) + le32(0) + le32(0), false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CapabilityGivesBindService(c.attribute), c.gives)
        << testing::PrintToString(c.attribute);
  }
  // A path that does not exist reads as not giving the capability.
  EXPECT_FALSE(FileGivesBindService("/nonexistent/brelvane-port53"));
}

// The installed program goes through the launcher once, only when it wants port 53, lacks it and
// the launcher can give it.
TEST(Port53Test, TheProgramStartsThroughTheLauncherOnlyWhenThatGivesItPort53) {
  // The base case, the installed program with a capable launcher, goes through, and each case
  // below changes one fact.
  Port53StartFacts base;
  base.exe = kPaths.program;
  base.launcherGivesBindService = true;
  EXPECT_TRUE(ShouldStartThroughLauncher(base, kPaths));
  struct Case {
    const char* what;
    void (*change)(Port53StartFacts&);
    bool through;
  };
  // An unreadable port setting still goes through, like 53, while a readable other port does not.
  // Having come through already, being able to bind already, being root, running another copy, a
  // launcher without the capability and not Linux each keep the program from going through.
  const Case cases[] = {
      {"BRELVANE_PORT=53", [](Port53StartFacts& f) { f.portSetting = "53"; }, true},
      {"BRELVANE_PORT unreadable", [](Port53StartFacts& f) { f.portSetting = "5x"; }, true},
      {"BRELVANE_PORT=5553", [](Port53StartFacts& f) { f.portSetting = "5553"; }, false},
      {"came through already", [](Port53StartFacts& f) { f.marked = true; }, false},
      {"may bind already", [](Port53StartFacts& f) { f.mayBind = true; }, false},
      {"root", [](Port53StartFacts& f) { f.root = true; }, false},
      {"a build tree's copy", [](Port53StartFacts& f) { f.exe = "/home/u/build/brelvane"; }, false},
      {"launcher without the capability",
       [](Port53StartFacts& f) { f.launcherGivesBindService = false; }, false},
      {"not Linux", [](Port53StartFacts& f) { f.linux = false; }, false},
  };
  for (const Case& c : cases) {
    Port53StartFacts facts = base;
    c.change(facts);
    EXPECT_EQ(ShouldStartThroughLauncher(facts, kPaths), c.through) << c.what;
  }
}

TEST(Port53Test, TheStepAsksOnlyWhereApprovalHelpsAndOnlyOnce) {
  Port53Facts base;
  base.port = 5553;
  base.runningInstalled = true;
  base.launcherPresent = true;
  struct Case {
    const char* what;
    void (*change)(Port53Facts&);
    bool promptAllowed;
    bool ask;
    Port53Advice advice;
  };
  // Asking happens only the first time, and only with prompting allowed. Otherwise advice is
  // chosen: NotApproved once asked before, Reopen when the launcher gives the capability but this
  // copy started earlier, Ignored when the program came through and still lacks it. A chosen other
  // port gives ChosenPort even with runningInstalled false, so it wins over the install checks.
  const Case cases[] = {
      {"first time", [](Port53Facts&) {}, true, true, Port53Advice::Reopen},
      {"first time, no prompt", [](Port53Facts&) {}, false, false, Port53Advice::NotApproved},
      {"asked before", [](Port53Facts& f) { f.askedBefore = true; }, true, false,
       Port53Advice::NotApproved},
      {"granted, this copy started before",
       [](Port53Facts& f) { f.launcherGivesBindService = true; }, true, false,
       Port53Advice::Reopen},
      {"granted, came through and still without",
       [](Port53Facts& f) {
         f.launcherGivesBindService = true;
         f.marked = true;
       },
       true, false, Port53Advice::Ignored},
      {"a build tree's copy", [](Port53Facts& f) { f.runningInstalled = false; }, true, false,
       Port53Advice::NotInstalled},
      {"launcher missing", [](Port53Facts& f) { f.launcherPresent = false; }, true, false,
       Port53Advice::NoLauncher},
      {"BRELVANE_PORT chose another port",
       [](Port53Facts& f) {
         f.portSetting = "5553";
         f.runningInstalled = false;
       },
       true, false, Port53Advice::ChosenPort},
      {"BRELVANE_PORT=53", [](Port53Facts& f) { f.portSetting = "53"; }, true, true,
       Port53Advice::Reopen},
  };
  for (const Case& c : cases) {
    Port53Facts facts = base;
    c.change(facts);
    const Port53Plan plan = PlanPort53(facts, c.promptAllowed);
    EXPECT_EQ(plan.ask, c.ask) << c.what;
    EXPECT_EQ(plan.advice, c.advice) << c.what;
  }
}

TEST(Port53Test, EachAdviceSaysExactlyWhatToDo) {
  // The text names the port that BRELVANE_PORT set.
  EXPECT_EQ(Port53AdviceText(Port53Advice::ChosenPort, 5554, kPaths),
            "This computer’s DNS setup only works with Brelvane on port 53, but BRELVANE_PORT "
            "sets port 5554. Open Brelvane without BRELVANE_PORT to use port 53.");
  EXPECT_EQ(Port53AdviceText(Port53Advice::NotApproved, 5553, kPaths),
            "This computer’s DNS setup only works with Brelvane on port 53, which it may use only "
            "once an administrator approves. Choose Turn on protection and approve the request, "
            "or have an administrator run “sudo /usr/local/libexec/brelvane/brelvane-helper dns "
            "grant-port-53”; then quit Brelvane and open it again.");
  // For these two only the parenthesised program path and the launcher path are checked, so the
  // rest of their wording may change.
  EXPECT_NE(
      Port53AdviceText(Port53Advice::NotInstalled, 5553, kPaths).find("(/usr/local/bin/brelvane)"),
      std::string::npos);
  EXPECT_NE(Port53AdviceText(Port53Advice::NoLauncher, 5553, kPaths).find(kPaths.launcher),
            std::string::npos);
}

TEST(Port53Test, TheLauncherPassesOnOnlyTheSessionsOwnVariables) {
  for (const char* kept :
       {"HOME=/home/u", "DISPLAY=:0", "DBUS_SESSION_BUS_ADDRESS=unix:path=/b",
        "XDG_RUNTIME_DIR=/run/user/1000", "LC_ALL=C", "LANG=C.UTF-8", "BRELVANE_PORT53_LAUNCHED=1",
        "BRELVANE_KIT=web", "PATH=/usr/bin", "WAYLAND_DISPLAY=wayland-0",
        // A user behind a proxy keeps list downloads and encrypted lookups.
        "http_proxy=http://proxy:3128", "https_proxy=http://proxy:3128", "no_proxy=localhost",
        "HTTP_PROXY=http://proxy:3128", "HTTPS_PROXY=http://proxy:3128", "NO_PROXY=.lan",
        "all_proxy=socks5://proxy", "ALL_PROXY=socks5://proxy", "SSL_CERT_FILE=/etc/ca.pem",
        "SSL_CERT_DIR=/etc/ssl/certs"}) {
    EXPECT_TRUE(KeptByPort53Launcher(kept)) << kept;
  }
  // Names are matched whole before the "=": HOMEX, XDG_ and LC_ are dropped though HOME,
  // XDG_RUNTIME_DIR and LC_ALL are kept. Entries with no "=" or an empty name are dropped, as are
  // module, preload and library-path variables.
  for (const char* dropped :
       {"GTK_MODULES=evil", "GTK3_MODULES=evil", "GIO_EXTRA_MODULES=/tmp", "GTK_PATH=/tmp",
        "GDK_PIXBUF_MODULE_FILE=/tmp/x", "LD_PRELOAD=/tmp/x.so", "WEBKIT_INJECTED_BUNDLE_PATH=/t",
        "PYTHONPATH=/tmp", "XDG_=x", "LC_=x", "HOMEX=/tmp", "=x", "HOME",
        "OPENSSL_CONF=/tmp/engine.cnf", "OPENSSL_MODULES=/tmp", "CURL_HOME=/tmp", "http_proxy_x=y",
        "SSL_CERT=/tmp"}) {
    EXPECT_FALSE(KeptByPort53Launcher(dropped)) << dropped;
  }
}

}  // namespace
}  // namespace brelvane
