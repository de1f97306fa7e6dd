/*
 * Builds the connection monitor's source. On Linux it uses the kernel's socket table. Elsewhere it
 * runs the network statistics tool for one sample, and the process lister, and parses their
 * output.
 */
#include "core/services/connections/conn_source.h"

#include "core/services/connections/nettop_macos.h"

#ifdef __linux__
#include "core/services/connections/conn_source_linux.h"
#endif

namespace brelvane {
namespace {

class ToolConnectionSource : public ConnectionSource {
 public:
  explicit ToolConnectionSource(Runner& runner) : runner_(runner) {}

  Result<ConnSnapshot> Read() override {
    auto output = RunTool(runner_, std::string(kNettopPath),
                          {"-L", "1", "-n", "-x", "-J", "state,bytes_in,bytes_out"});
    // A tool that failed to run passes its error to the caller, so no snapshot is parsed from
    // partial output.
    BV_RETURN_IF_ERROR(output);
    return ParseNettop(*output);
  }

  ProcessPathTable ProcessPaths() override {
    auto output = RunTool(runner_, std::string(kPsPath), {"-axo", "pid=,comm="});
    // Failing to list processes is not an error: it yields an empty table.
    if (!output) return {};
    return ParseProcessPaths(*output);
  }

 private:
  Runner& runner_;
};

}  // namespace

std::unique_ptr<ConnectionSource> NewToolConnectionSource(Runner& runner) {
  return std::make_unique<ToolConnectionSource>(runner);
}

std::unique_ptr<ConnectionSource> NewPlatformConnectionSource(Runner& runner) {
#ifdef __linux__
  (void)runner;
  return NewLinuxConnectionSource();
#else
  return NewToolConnectionSource(runner);
#endif
}

}  // namespace brelvane
