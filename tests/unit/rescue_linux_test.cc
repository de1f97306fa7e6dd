#include "core/system/rescue_linux.h"

#include <gtest/gtest.h>

namespace brelvane {
namespace {

TEST(LinuxRescueTest, SystemScriptOnlyRestoresAndLooksForTheFileAtAll) {
  LinuxRescueConfig c;
  c.Exe = "/opt/Bob's/brelvane";
  c.Helper = "/usr/libexec/brelvane/brelvane-helper";
  c.Port = 5553;
  c.WaitSeconds = 20;
  c.Restore = "restore line\n";
  c.Unschedule = SystemUnscheduleLine(false);
  c.OwnFiles = {kLinuxSystemRescueScriptPath, kLinuxSystemCronPath};
  const std::string script = LinuxRescueScript(c);
  EXPECT_EQ(script.find("pgrep"), std::string::npos);
  EXPECT_NE(
      script.find("\nsleep 20\nhealthy && exit 0\nrestore line\nif [ ! -e "
                  "'/opt/Bob'\\''s/brelvane' ]; then\n  /bin/rm -f "
                  "'/var/lib/brelvane/rescue.sh' '/etc/cron.d/brelvane-rescue'\nfi\nexit 0\n"),
      std::string::npos)
      << script;
  EXPECT_NE(script.find("system safety net"), std::string::npos);
}

TEST(LinuxRescueTest, CronRunsTheScriptTwiceAMinuteAndItsLinesCanBeFilteredOut) {
  EXPECT_EQ(RescueCronLines("/var/lib/brelvane/rescue.sh", "root"),
            "* * * * * root /bin/sh '/var/lib/brelvane/rescue.sh' >/dev/null 2>&1 "
            "# brelvane-rescue\n"
            "* * * * * root sleep 30; /bin/sh '/var/lib/brelvane/rescue.sh' >/dev/null 2>&1 "
            "# brelvane-rescue\n");
  EXPECT_EQ(RescueCronLines("/h/50%/r.sh", "").substr(0, 40),
            "* * * * * /bin/sh '/h/50\\%/r.sh' >/dev/n");
}

TEST(LinuxRescueTest, UnitsRunTheScriptEvery30Seconds) {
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
