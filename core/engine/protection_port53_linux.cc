// The port-53 step on Linux (core/system/port53_linux.h): when the computer's resolver setup needs
// a DNS server on port 53 and this copy runs on another, ask once for the installed launcher's
// capability where that can help, and say truthfully what the user can do.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "core/base/log.h"
#include "core/engine/protection_control.h"
#include "core/system/root_helper.h"

namespace brelvane {

std::string ProtectionControl::port53Step(bool promptAllowed) {
  const Port53Paths& paths = platform_.port53;
  Port53Facts facts;
  facts.portSetting = platform_.environment("BRELVANE_PORT");
  facts.port = port_;
  Result<std::string> exe = platform_.executablePath();
  char installed[PATH_MAX];
  facts.runningInstalled =
      exe.ok() && (*exe == paths.program || (::realpath(paths.program.c_str(), installed) &&
                                             *exe == std::string(installed)));
  struct stat st {};
  facts.launcherPresent = ::stat(paths.launcher.c_str(), &st) == 0;
  facts.launcherGivesBindService = FileGivesBindService(paths.launcher);
  facts.marked = platform_.environment(kPort53LaunchedMark).has_value();
  Result<std::optional<std::string>> answer = settings_.Setting(kPort53AnswerSetting);
  facts.askedBefore = answer.ok() && *answer == std::optional<std::string>(kPort53Asked);

  const Port53Plan plan = PlanPort53(facts, promptAllowed);
  if (!plan.ask) return Port53AdviceText(plan.advice, port_, paths);

  Result<void> granted =
      RunAdminStep(runner_, platform_.sysDns.linuxPaths, HelperGroup::Dns, {GrantPort53Step()});
  if (!granted) {
    // Declined, or no agent could ask: not asked again at every start.
    Logf("could not let Brelvane use port 53: %s", granted.error().c_str());
    (void)settings_.SetSetting(kPort53AnswerSetting, kPort53Asked);
    return Port53AdviceText(Port53Advice::NotApproved, port_, paths);
  }
  Logf("Brelvane may use port 53 once it is opened again");
  return Port53AdviceText(Port53Advice::Reopen, port_, paths);
}

}  // namespace brelvane
