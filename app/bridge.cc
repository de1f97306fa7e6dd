#include "app/bridge.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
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

// The commands that read the history: a week of it makes results of many megabytes.
bool readsHistory(std::string_view command) {
  return command == "overview" || command == "domains" || command == "query_log" ||
         command == "devices" || command == "where_data" || command == "app_traffic" ||
         command == "app_connections" || command == "week_summary";
}

// Reports run on the kit's threads, many at once, and glibc keeps what they freed in its arenas:
// after 32 week-long reports at once the process stayed about 167 MB resident for good. When the
// last report running ends, the free memory goes back to the system.
class ReportMemory {
 public:
  ReportMemory() { running_.fetch_add(1); }
  ~ReportMemory() {
    if (running_.fetch_sub(1) != 1) return;
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  }
  ReportMemory(const ReportMemory&) = delete;
  ReportMemory& operator=(const ReportMemory&) = delete;

 private:
  static inline std::atomic<int> running_{0};
};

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

  std::optional<ReportMemory> report;
  if (readsHistory(command)) report.emplace();
  Result<BridgeReply> reply = Fail(ErrorKind::Other, "");
  try {
    reply = dispatch(command, *args);
  } catch (const std::exception& e) {
    // Nothing we call throws on purpose; an allocation failure must still not cross the kit.
    reply = Fail(ErrorKind::Other, std::string("the command failed: ") + e.what());
  }
  if (changesTray(command)) shell_.refreshTray();
  LogDebug("call " + std::string(command) + (reply ? ": ok" : " failed: " + reply.error()));
  BV_RETURN_IF_ERROR(reply);
  // The result is freed before the report's end hands memory back (locals end in reverse).
  return EncodeReply(*reply, options_.maxReplyBytes);
}

}  // namespace brelvane
