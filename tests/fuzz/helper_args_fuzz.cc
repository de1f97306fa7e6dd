// The root helper's arguments come from whoever can run it through pkexec: reading them must
// never crash or throw, and what it takes must be safe to place in root's files. Every argument it
// accepts is printable (no line break that could start a new command in a script or a unit), a
// request it accepts reads back the same from its own argument list, and a safety net it accepts
// round-trips through the client's form and gives a script.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/system/rescue_linux.h"
#include "core/system/root_helper.h"
#include "tests/fuzz/fuzz_input.h"

using brelvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelvane;
  // The arguments, as the kernel hands them over: separated by NUL bytes.
  std::vector<std::string> args;
  std::string_view rest = fuzz::inputText(data, size);
  while (!rest.empty() && args.size() < 256) {
    const size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }

  Result<HelperRequest> request = ParseHelperArgs(args);
  if (!request) return 0;
  check(!request->Steps.empty());
  for (const std::string& arg : args) {
    for (char c : arg) {
      const auto byte = static_cast<unsigned char>(c);
      check(byte >= 0x20 && byte != 0x7f);
    }
  }
  Result<HelperRequest> again = ParseHelperArgs(HelperArgv(request->Group, request->Steps));
  check(again.ok());
  check(again->Group == request->Group && again->Steps == request->Steps);

  for (const HelperStep& step : request->Steps) {
    if (step.Verb != "safety-net-install") continue;
    std::optional<SystemNetPlan> plan = SafetyNetPlanOf(step.Args);
    check(plan.has_value());
    check(SafetyNetPlanOf(SafetyNetInstallStep(*plan).Args) == plan);
    const std::string script = SystemNetScript(*plan, SystemNetPaths{}, LinuxDnsPaths{});
    check(script.starts_with("#!/bin/sh\n") && script.ends_with("exit 0\n"));
  }
  return 0;
}
