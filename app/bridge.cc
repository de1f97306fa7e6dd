#include "app/bridge.h"

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/bridge_args.h"
#include "app/bridge_json.h"
#include "core/base/log.h"
#include "core/engine/engine.h"

namespace brelvane {
namespace {

// The commands after which the menu-bar item shows something else.
bool changesTray(std::string_view command) {
  return command == "pause" || command == "resume" || command == "set_protection" ||
         command == "start_site_test";
}

}  // namespace

App::App(Engine& engine, ShellHooks& shell, BridgeOptions options)
    : engine_(engine), shell_(shell), options_(std::move(options)) {
  if (!options_.environment) options_.environment = engine_.platform().environment;
  if (!options_.sleep) {
    options_.sleep = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  }
}

Result<std::string> App::Call(std::string_view command, std::string_view argsText) {
  Result<BridgeArgs> args = BridgeArgs::Parse(argsText);
  if (!args) return WithContext(args.failure(), "bad arguments for " + std::string(command));

  Result<BridgeReply> reply = Fail("");
  try {
    reply = dispatch(command, *args);
  } catch (const std::exception& e) {
    // Nothing we call throws on purpose; an allocation failure must still not cross the kit.
    reply = Fail(ErrorKind::Other, std::string("the command failed: ") + e.what());
  }
  if (changesTray(command)) shell_.refreshTray();
  LogDebug("call " + std::string(command) + (reply ? ": ok" : " failed: " + reply.error()));
  BV_RETURN_IF_ERROR(reply);
  return EncodeReply(*reply, options_.maxReplyBytes);
}

}  // namespace brelvane
