// Letting the installed program bind port 53 on Linux: the administrator step's "grant-port-53".
#include <unistd.h>

#include "core/engine/engine.h"
#include "core/system/root_helper.h"

namespace brelvane {

Result<void> Engine::grantPort53() {
  const LinuxDnsPaths& paths = platform_.sysDns.linuxPaths;
  const std::vector<HelperStep> steps = {GrantPort53Step()};
  // Root may bind 53 already: another port was chosen on purpose (BRELVANE_PORT).
  if (::geteuid() == 0) return Fail("running as root on port " + std::to_string(port_));
  return RunAdminStep(*platform_.runner, paths, HelperGroup::Dns, steps);
}

}  // namespace brelvane
