// The connection monitor wired to the engine: the engine's answer memory names remote addresses,
// its filter decides what is blocked now, its pause empties the still-connected list, the store
// keeps the deltas, and the engine keeps the two published lists. The socket table is read by
// this platform's source (the tools through the engine's runner on macOS, the kernel's table on
// Linux).
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "core/services/connections/connections.h"
#include "core/engine/engine.h"

namespace brelvane {

class EngineConnectionSink : public ConnectionSink {
 public:
  explicit EngineConnectionSink(Engine& engine) : engine_(engine) {}

  std::optional<std::string> HostForIP(const IPAddr& address) override;
  void NoteAppSeen(const std::string& app, const std::optional<std::string>& host) override;
  Result<void> RecordConnections(const std::vector<ConnDelta>& deltas, int64_t nowMS) override;
  void SetOpenPorts(std::vector<OpenPort> ports) override;
  bool IsPaused() override;
  bool IsBlocked(const std::string& name) override;
  void SetStillConnected(std::vector<StillConnected> apps) override;

 private:
  Engine& engine_;
};

// Passes every 3 s for the life of the engine, until stop is requested.
void RunConnections(Engine& engine, std::stop_token stop);

}  // namespace brelvane
