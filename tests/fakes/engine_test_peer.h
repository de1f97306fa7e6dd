// The engine's inner steps and state that tests check directly but no other part of the program
// calls. Only tests include this: the engine's public surface stays what production uses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/engine.h"

namespace brelvane {

class EngineTestPeer {
 public:
  explicit EngineTestPeer(Engine& engine) : engine_(engine) {}

  // The whole store, for tests that arrange or check its rows directly.
  Store& store() { return *engine_.store_; }
  // The filter with its installers, for tests that set rules or lists directly.
  Filter& filter() { return *engine_.filter_; }

  IPAddr lan() const { return engine_.lan(); }
  IPAddr Gateway() const { return engine_.Gateway(); }
  bool Listening() const { return engine_.Listening(); }
  int64_t PausedUntil() const { return engine_.PausedUntil(); }
  void forgetAnswers() { engine_.forgetAnswers(); }
  std::vector<std::string> securityNames() const { return engine_.securityNames(); }

  void updateProtection(const std::function<void(Protection&)>& change) {
    engine_.protection_.update(change);
  }
  Result<void> launchctl(std::vector<std::string> args) {
    return engine_.protection_.launchctl(std::move(args));
  }
  bool isAdmin() { return engine_.protection_.isAdmin(); }
  // Turns protection on or off, the restore allowed to ask for an administrator or not.
  Result<void> setProtection(bool on, bool restorePromptAllowed) {
    return engine_.protection_.setWith(on, restorePromptAllowed);
  }

  std::string listPath(int64_t id) const { return engine_.listPath(id); }
  Result<void> RebuildListIndex() { return engine_.RebuildListIndex(); }
  bool ListsRefreshing() const { return engine_.ListsRefreshing(); }

  std::optional<std::string> hostname(const IPAddr& address) { return engine_.hostname(address); }
  std::optional<std::string> reverseLookup(const IPAddr& address) {
    return engine_.reverseLookup(address);
  }
  // Reverse lookups that would go to the router's resolver go here instead (a loopback fake), so
  // no test reaches a real router.
  void setRouterDNSOverride(std::optional<Resolver> to) {
    engine_.setRouterDNSOverride(std::move(to));
  }

  std::optional<int64_t> settingInt(std::string_view key) { return engine_.settingInt(key); }

 private:
  Engine& engine_;
};

inline Store& StoreOf(Engine& engine) {
  return EngineTestPeer(engine).store();
}

}  // namespace brelvane
