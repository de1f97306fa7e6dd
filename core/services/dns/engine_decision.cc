/*
 * Implements the decision host by forwarding each call to the engine or one of its parts (the
 * filter, the alerts, the encrypted lookup, the clock and the activity log), keeping no state
 * beyond the engine reference.
 */
#include "core/services/dns/engine_decision.h"

namespace brelvane {

Verdict EngineDecisionHost::Check(std::string_view name) {
  return engine_.filter().Check(name);
}

bool EngineDecisionHost::IsPaused() {
  return engine_.IsPaused();
}

std::optional<IPAddr> EngineDecisionHost::SinkFor(const IPAddr& client) {
  return engine_.SinkFor(client);
}

void EngineDecisionHost::RaiseSecurityAlert(std::string_view name, const IPAddr& client) {
  // The alert receives the client as its text form, not as an address.
  engine_.alerts().SecurityAlert(name, client.String());
}

std::optional<Resolver> EngineDecisionHost::LocalResolver() {
  return engine_.LocalResolver();
}

std::vector<Resolver> EngineDecisionHost::Upstreams() {
  return engine_.Upstreams();
}

bool EngineDecisionHost::EncryptedEnabled() {
  return engine_.EncryptedEnabled();
}

std::optional<std::vector<uint8_t>> EngineDecisionHost::QueryEncrypted(
    SteadyDeadline deadline, std::span<const uint8_t> query, std::span<const IPAddr> upstreams) {
  // A default-constructed std::stop_token can never be stopped, so only the deadline ends this
  // encrypted lookup.
  return engine_.Doh().Query(std::stop_token{}, deadline, query, upstreams);
}

void EngineDecisionHost::RememberAnswers(const IPAddr& client, std::string_view name,
                                         std::span<const uint8_t> reply) {
  engine_.RememberAnswers(client, name, reply);
}

int64_t EngineDecisionHost::NowMS() {
  return engine_.clock().NowMS();
}

void EngineDecisionHost::Log(LogEntry entry) {
  engine_.activityLog().Log(std::move(entry));
}

}  // namespace brelvane
