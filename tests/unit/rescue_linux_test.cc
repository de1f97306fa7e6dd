/*
 * Checks that the Linux rescue pieces print exactly the expected text: the shell scripts for the
 * per-program and root safety nets, the cron lines, and the systemd service and timer units. Each
 * generator is a pure text function, so the tests build inputs and compare whole strings or search
 * for key substrings. Paths holding quotes or percent signs are used on purpose to check escaping
 * for sh, cron and systemd.
 */
#include "core/system/rescue_linux.h"

#include <gtest/gtest.h>

namespace brelvane {
namespace {

TEST(LinuxRescueTest, SystemScriptOnlyRestoresAndLooksForTheFileAtAll) {
  // Root's config sets no process name, and the first expectation checks that the script never
  // looks for a running process with pgrep.
  LinuxRescueConfig c;
  c.Exe = "/opt/Bob's/brelvane";
  c.Helper = "/usr/libexec/brelvane/brelvane-helper";
  c.Port = 5553;
  c.WaitSeconds = 20;
  c.Restore = "restore line\n";
  c.Unschedule = SystemUnscheduleLine(false);
  // These are the files the script deletes once the program file is gone: its own script and its
  // cron entry.
  c.OwnFiles = {kLinuxSystemRescueScriptPath, kLinuxSystemCronPath};
  const std::string script = LinuxRescueScript(c);
  EXPECT_EQ(script.find("pgrep"), std::string::npos);
  // The apostrophe in the path is written as '\'' inside single quotes. The script sleeps 20
  // seconds, probes again, and then runs the given restore line. It removes its own files only
  // when the program path no longer exists.
  EXPECT_NE(
      script.find("\nsleep 20\nhealthy && exit 0\nrestore line\nif [ ! -e "
                  "'/opt/Bob'\\''s/brelvane' ]; then\n  /bin/rm -f "
                  "'/var/lib/brelvane/rescue.sh' '/etc/cron.d/brelvane-rescue'\nfi\nexit 0\n"),
      std::string::npos)
      << script;
  EXPECT_NE(script.find("system safety net"), std::string::npos);
}

// Root's script names only root's own files: its helper copy for the probe, the correction and
// the put-back of resolv.conf, and fixed system tools; the program's path only in a file test.
// Its probe names the protecting user: another user's server on the port is no answer.
TEST(LinuxRescueTest, SystemNetScriptRunsOnlyRootsOwnFiles) {
  // Positional fields: port 53, the program path, the resolv.conf setup with one adapter holding
  // an IPv4 and an IPv6 server, an empty list, and 1000, which appears as the last probe argument.
  SystemNetPlan plan{53,
                     "/home/u/build/brelvane",
                     ResolverSetup::ResolvConf,
                     {Adapter{"resolv.conf", {"192.0.2.53", "2001:db8::53"}}},
                     {},
                     1000};
  // Default paths put the helper copy and the script under /var/lib/brelvane and the schedule in
  // /etc/cron.d. The saved servers are joined with a comma for the restore call.
  EXPECT_EQ(SystemNetScript(plan, SystemNetPaths{}, LinuxDnsPaths{}),
            "#!/bin/sh\n"
            "# Brelvane system safety net. Keeps this computer online if Brelvane stops "
            "answering.\n"
            "healthy() { '/var/lib/brelvane/brelvane-helper' probe 53 1000 >/dev/null 2>&1; }\n"
            "if healthy; then\n"
            "  '/var/lib/brelvane/brelvane-helper' dns resolv-conf-repoint >/dev/null 2>&1\n"
            "  exit 0\n"
            "fi\n"
            "sleep 20\n"
            "healthy && exit 0\n"
            "'/var/lib/brelvane/brelvane-helper' dns resolv-conf-restore "
            "'192.0.2.53,2001:db8::53' >/dev/null 2>&1\n"
            "if [ ! -e '/home/u/build/brelvane' ]; then\n"
            "  /bin/rm -f '/var/lib/brelvane/rescue.sh' '/var/lib/brelvane/brelvane-helper' "
            "'/etc/cron.d/brelvane-rescue'\n"
            "  /bin/rmdir '/var/lib/brelvane' 2>/dev/null\n"
            "fi\n"
            "exit 0\n");
  SystemNetPaths units;
  units.Systemd = true;
  // With systemd-resolved there is no repoint step while healthy. The cleanup branch checks for
  // the drop-in file instead.
  plan.Setup = ResolverSetup::Resolved;
  const std::string resolved = SystemNetScript(plan, units, LinuxDnsPaths{});
  EXPECT_EQ(resolved.find("repoint"), std::string::npos);
  EXPECT_NE(resolved.find("\nhealthy && exit 0\nsleep 20\nhealthy && exit 0\nif [ -e "
                          "'/etc/systemd/resolved.conf.d/zz-brelvane.conf' ]"),
            std::string::npos)
      << resolved;
  // When systemd units are used, cleanup disables the timer before it deletes the service and
  // timer files.
  EXPECT_NE(resolved.find("  /usr/bin/systemctl disable --now brelvane-rescue.timer >/dev/null "
                          "2>&1\n  /bin/rm -f '/var/lib/brelvane/rescue.sh' "
                          "'/var/lib/brelvane/brelvane-helper' "
                          "'/etc/systemd/system/brelvane-rescue.service' "
                          "'/etc/systemd/system/brelvane-rescue.timer'\n"),
            std::string::npos)
      << resolved;
}

TEST(LinuxRescueTest, CronRunsTheScriptTwiceAMinuteAndItsLinesCanBeFilteredOut) {
  // The second line waits 30 seconds, so together the two lines run the script every half minute.
  // The trailing tag lets the lines be found and removed from a crontab.
  EXPECT_EQ(RescueCronLines("/var/lib/brelvane/rescue.sh", "root"),
            "* * * * * root /bin/sh '/var/lib/brelvane/rescue.sh' >/dev/null 2>&1 "
            "# brelvane-rescue\n"
            "* * * * * root sleep 30; /bin/sh '/var/lib/brelvane/rescue.sh' >/dev/null 2>&1 "
            "# brelvane-rescue\n");
  // An empty user drops the user field. The % is escaped because cron treats a bare % as a line
  // break.
  EXPECT_EQ(RescueCronLines("/h/50%/r.sh", "").substr(0, 40),
            "* * * * * /bin/sh '/h/50\\%/r.sh' >/dev/n");
}

TEST(LinuxRescueTest, UnitsRunTheScriptEvery30Seconds) {
  // ExecStart quotes the path in double quotes with backslash-escaped inner quotes. It doubles %
  // because systemd reads % as a specifier.
  EXPECT_EQ(RescueServiceUnit("/home/a \"b\"/50%/rescue.sh"),
            "[Unit]\n"
            "Description=Brelvane safety net: puts the DNS settings back if Brelvane stops "
            "answering\n\n"
            "[Service]\n"
            "Type=oneshot\n"
            "ExecStart=/bin/sh \"/home/a \\\"b\\\"/50%%/rescue.sh\"\n");
  const std::string timer = RescueTimerUnit();
  EXPECT_NE(timer.find("\nOnUnitActiveSec=30s\n"), std::string::npos);
  EXPECT_NE(timer.find("\nWantedBy=timers.target\n"), std::string::npos);
}

}  // namespace
}  // namespace brelvane
