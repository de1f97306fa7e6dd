#include "core/system/user_net_linux.h"

#include <gtest/gtest.h>

#include "core/system/rescue_linux.h"

namespace brelvane {
namespace {

UserNetConfig userConfig(UserNetScheduler scheduler) {
  UserNetConfig c;
  c.Exe = "/opt/Bob's/brelvane";
  c.Helper = "/usr/libexec/brelvane/brelvane-helper";
  c.Port = 5553;
  c.WaitSeconds = 15;
  c.Process = "brelvane";
  c.Uid = 1000;
  c.OwnFiles = {"/home/u/.config/app.brelvane.desktop/rescue.sh", "/home/u/a b.desktop"};
  c.Scheduler = scheduler;
  return c;
}

// Under systemd the program it starts gets a unit of its own: started from the timer's oneshot
// service it would be ended with that service as soon as the script has run. Only the user's own
// copy counts, as answering and as running: another user's program named brelvane does not.
TEST(UserNetTest, ScriptRelaunchesInAUnitOfItsOwnAndCleansUpOnceTheProgramIsGone) {
  EXPECT_EQ(UserNetScript(userConfig(UserNetScheduler::Systemd)),
            "#!/bin/sh\n"
            "# Brelvane safety net. Keeps this computer online if Brelvane stops answering.\n"
            "healthy() { '/usr/libexec/brelvane/brelvane-helper' probe 5553 1000 >/dev/null "
            "2>&1; }\n"
            "healthy && exit 0\n"
            "if [ -x '/opt/Bob'\\''s/brelvane' ] && ! /usr/bin/pgrep -u 1000 -x 'brelvane' "
            ">/dev/null 2>&1; then\n"
            "  /usr/bin/systemd-run --user --quiet --collect --unit=brelvane-relaunched "
            "--setenv=BRELVANE_PORT=5553 '/opt/Bob'\\''s/brelvane' --background >/dev/null 2>&1\n"
            "fi\n"
            "sleep 15\n"
            "healthy && exit 0\n"
            "if [ ! -x '/opt/Bob'\\''s/brelvane' ]; then\n"
            "  /usr/bin/systemctl --user disable --now brelvane-rescue.timer >/dev/null 2>&1\n"
            "  /bin/rm -f '/home/u/.config/app.brelvane.desktop/rescue.sh' '/home/u/a b.desktop'\n"
            "fi\n"
            "exit 0\n");
}

// cron leaves a program started in the background running; both get the port the net probes.
TEST(UserNetTest, UnderCronTheProgramStartsInTheBackgroundAndTheCrontabLinesGo) {
  const std::string script = UserNetScript(userConfig(UserNetScheduler::Cron));
  EXPECT_NE(script.find("\n  BRELVANE_PORT=5553 '/opt/Bob'\\''s/brelvane' --background >/dev/null "
                        "2>&1 &\nfi\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("\n  /usr/bin/crontab -l 2>/dev/null | /bin/grep -v '# brelvane-rescue$' "
                        "| /usr/bin/crontab - >/dev/null 2>&1\n"),
            std::string::npos)
      << script;
  EXPECT_EQ(script.find("systemd"), std::string::npos);
}

TEST(UserNetTest, TheServiceRunsTheScriptOnce) {
  EXPECT_EQ(UserNetServiceUnit("/home/a \"b\"/50%/rescue.sh"),
            "[Unit]\n"
            "Description=Brelvane safety net: starts Brelvane again if it stops answering\n\n"
            "[Service]\n"
            "Type=oneshot\n"
            "ExecStart=/bin/sh \"/home/a \\\"b\\\"/50%%/rescue.sh\"\n");
}

TEST(UserNetTest, TheUsersOwnCrontabLinesAreKept) {
  const std::string mine = "MAILTO=x\n0 1 * * * backup\n";
  EXPECT_EQ(WithoutRescueCronLines(mine + RescueCronLines("/r.sh", "")), mine);
  EXPECT_EQ(WithoutRescueCronLines("a\nb"), "a\nb\n");
}

}  // namespace
}  // namespace brelvane
