/*
 * Adapts the engine to the monitor's sink: each method forwards to the engine, its activity log or
 * its filter. RunConnections builds the platform's source from the engine's runner and runs the
 * monitor loop with the engine's clock until stop is requested.
 */
#include "core/services/connections/connections_engine.h"

namespace brelvane {

std::optional<std::string> EngineConnectionSink::HostForIP(const IPAddr& address) {
  return engine_.HostForIP(address);
}

void EngineConnectionSink::NoteAppSeen(const std::string& app,
                                       const std::optional<std::string>& host) {
  engine_.NoteAppSeen(app, host);
}

Result<void> EngineConnectionSink::RecordConnections(const std::vector<ConnDelta>& deltas,
                                                     int64_t nowMS) {
  return engine_.activityLog().RecordConnections(deltas, nowMS);
}

void EngineConnectionSink::SetOpenPorts(std::vector<OpenPort> ports) {
  engine_.setOpenPorts(std::move(ports));
}

bool EngineConnectionSink::IsPaused() {
  return engine_.IsPaused();
}

bool EngineConnectionSink::IsBlocked(const std::string& name) {
  // Whether a name is blocked is read from the filter's check result for that name.
  return engine_.filter().Check(name).IsBlocked();
}

void EngineConnectionSink::SetStillConnected(std::vector<StillConnected> apps) {
  engine_.setStillConnected(std::move(apps));
}

void RunConnections(Engine& engine, std::stop_token stop) {
  EngineConnectionSink sink(engine);
  // The source is created per run and owned here, so it lives exactly as long as the monitor loop.
  auto source = NewPlatformConnectionSource(*engine.platform().runner);
  RunConnections(*source, sink, engine.clock(), stop);
}

}  // namespace brelvane
