// brelvane with the macOS system tools replaced by the fake tool programs built beside it
// (fake_networksetup, fake_osascript, ...), which act on $BRELVANE_FAKE_TOOLS_DIR/world.json.
// Tests that run the whole application use it, so protection can be applied and restored on a
// machine without those tools. The system safety net's script path moves into that folder too.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/desktop_app.h"
#include "core/system/runner.h"
#include "tests/fakes/fake_tools.h"

namespace {

std::string programFolder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

class FakeProgramRunner final : public brelvane::Runner {
 public:
  explicit FakeProgramRunner(std::string folder) : folder_(std::move(folder)) {}
  brelvane::ToolRun Exec(const brelvane::ToolCall& call) override {
    brelvane::ToolCall mapped = call;
    mapped.Tool = folder_ + "/fake_" + call.Tool.substr(call.Tool.rfind('/') + 1);
    return brelvane::SystemRunner().Exec(mapped);
  }

 private:
  std::string folder_;
};

}  // namespace

int main(int argc, char** argv) {
  static FakeProgramRunner runner(programFolder());
  brelvane::DesktopOptions options;
  // The fake tools are the macOS ones, so the program runs the macOS system layer on them.
  options.platform.os = brelvane::HostOS::MacOS;
  options.loginItem.os = brelvane::HostOS::MacOS;
  options.platform.runner = &runner;
  options.platform.sysDns.tools = brelvane::SysDnsTools::Networksetup;
  if (const char* world = std::getenv(brelvane::fakes::kFakeToolsDirEnv); world != nullptr) {
    options.platform.systemScriptPath = std::string(world) + "/system-rescue.sh";
  }
  options.platform.download = [](std::stop_token,
                                 std::string_view url) -> brelvane::Result<std::string> {
    return brelvane::Fail(brelvane::ErrorKind::Upstream, "no downloads here: " + std::string(url));
  };
  return brelvane::RunDesktopApp(std::vector<std::string>(argv, argv + argc), std::move(options));
}
