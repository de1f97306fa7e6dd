// The engine as the query decision's host: the filter, the pause, the block page's address, the
// network state, encrypted lookups, the security alert, the answer memory, the clock and the
// query log are all the engine's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/engine.h"
#include "core/services/dns/decision_host.h"

namespace brelvane {

class EngineDecisionHost : public DecisionHost {
 public:
  explicit EngineDecisionHost(Engine& engine) : engine_(engine) {}

  Verdict Check(std::string_view name) override;
  bool IsPaused() override;
  std::optional<IPAddr> SinkFor(const IPAddr& client) override;
  void RaiseSecurityAlert(std::string_view name, const IPAddr& client) override;
  std::optional<Resolver> LocalResolver() override;
  std::vector<Resolver> Upstreams() override;
  bool EncryptedEnabled() override;
  std::optional<std::vector<uint8_t>> QueryEncrypted(SteadyDeadline deadline,
                                                     std::span<const uint8_t> query,
                                                     std::span<const IPAddr> upstreams) override;
  void RememberAnswers(const IPAddr& client, std::string_view name,
                       std::span<const uint8_t> reply) override;
  int64_t NowMS() override;
  void Log(LogEntry entry) override;

 private:
  Engine& engine_;
};

}  // namespace brelvane
