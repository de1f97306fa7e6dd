// Where the connection monitor reads the socket table from. On macOS the network statistics tool
// and the process lister are run and their output parsed; on Linux, where those tools do not
// exist, the kernel's socket table is read directly (core/services/connections/conn_source_linux.h). Both hand the
// monitor the same snapshot, through the same row rule (AddSocketRow).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/connections/socket_table.h"
#include "core/base/result.h"
#include "core/system/runner.h"

namespace brelvane {

class ConnectionSource {
 public:
  virtual ~ConnectionSource() = default;
  // One reading of the socket table; an error when it could not be made.
  virtual Result<ConnSnapshot> Read() = 0;
  // Every process's executable path by id; empty when they could not be listed.
  virtual ProcessPathTable ProcessPaths() = 0;
};

constexpr std::string_view kNettopPath = "/usr/bin/nettop";
constexpr std::string_view kPsPath = "/bin/ps";

// The tools' source: "/usr/bin/nettop -L 1 -n -x -J state,bytes_in,bytes_out" and
// "/bin/ps -axo pid=,comm=", run through the runner (which must outlive the source). A tool that
// cannot be run or exits with a failure status counts as failed.
std::unique_ptr<ConnectionSource> NewToolConnectionSource(Runner& runner);

// This platform's source: the kernel's socket table on Linux, the tools elsewhere.
std::unique_ptr<ConnectionSource> NewPlatformConnectionSource(Runner& runner);

}  // namespace brelvane
