// The command table: each command is one call of the engine, its store or a shell hook.
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string_view>
#include <unordered_map>

#include "app/bridge.h"
#include "app/bridge_args.h"
#include "app/bridge_json.h"
#include "core/engine/engine.h"

namespace brelvane {
namespace {

using nlohmann::json;

// Site test queries are logged in batches; the wait lets the last ones reach the log.
constexpr int64_t kSiteTestHitsWaitMS = 400;

// Bundles what a command may need so the table can hold plain function pointers. Every member is a
// reference, valid only while the dispatch call that builds it runs.
struct Context {
  Engine& engine;
  ShellHooks& shell;
  const BridgeOptions& options;
  const TypedArgs& typed;
  const BridgeArgs& args;
};

using Command = Result<BridgeReply> (*)(const Context&);

// A record or list of records as the reply, or the operation's error.
template <class T>
Result<BridgeReply> value(Result<T> result) {
  // A failed operation passes its error through; on success the record or list is converted by
  // nlohmann::json's constructor, so each record type needs a JSON conversion.
  BV_RETURN_IF_ERROR(result);
  return BridgeReply(json(*result));
}

// Null, or the operation's error.
Result<BridgeReply> done(const Result<void>& result) {
  // Commands with nothing to return answer JSON null, which EncodeReply writes as the text null.
  BV_RETURN_IF_ERROR(result);
  return BridgeReply(json(nullptr));
}

const std::unordered_map<std::string_view, Command>& commands() {
  // C++ runs this initialisation once, even when first calls overlap; after that the table is only
  // read. Its keys view string literals, which live as long as the program. The lambdas capture
  // nothing, which lets them convert to Command; a lambda with captures would not compile here.
  static const std::unordered_map<std::string_view, Command> table = {
      {"status",
       [](const Context& c) -> Result<BridgeReply> {
         return BridgeReply(json(c.engine.Status()));
       }},
      {"overview",
       [](const Context& c) { return value(c.engine.reports().Overview(c.typed.hours)); }},
      {"query_log",
       [](const Context& c) -> Result<BridgeReply> {
         // The filter is decoded only for this command, so a bad filter fails query_log alone,
         // unlike the typed keys.
         Result<LogFilter> filter = DecodeLogFilter(c.args);
         BV_RETURN_IF_ERROR(filter);
         Result<std::vector<LogRow>> rows = c.engine.reports().QueryLog(*filter);
         BV_RETURN_IF_ERROR(rows);
         // The rows go straight to text, and the reply carries the string alternative, which
         // EncodeReply copies without encoding it again.
         std::string text;
         WriteLogRows(*rows, text);
         return BridgeReply(std::move(text));
       }},
      {"domains",
       [](const Context& c) {
         // An absent search stays nullopt, while a search of "" becomes an empty view, so the two
         // stay distinct for Domains.
         std::optional<std::string_view> search;
         if (c.typed.search) search = *c.typed.search;
         return value(c.engine.reports().Domains(c.typed.hours, c.typed.client, search));
       }},
      {"devices", [](const Context& c) { return value(c.engine.Devices(c.typed.hours)); }},
      {"rules", [](const Context& c) { return value(c.engine.reports().Rules()); }},
      {"set_rule",
       [](const Context& c) -> Result<BridgeReply> {
         // "kind" is decoded only here, so a bad kind fails only set_rule.
         Result<std::string> kind = DecodeRuleKind(c.args);
         BV_RETURN_IF_ERROR(kind);
         return done(c.engine.reports().SetRule(c.typed.domain, *kind));
       }},
      {"lists", [](const Context& c) { return value(c.engine.Lists()); }},
      {"add_list",
       [](const Context& c) {
         // A default-constructed stop_token can never be stopped, so once the call has begun
         // nothing here cancels it.
         return done(
             c.engine.AddList(std::stop_token(), c.typed.name, c.typed.url, c.typed.category));
       }},
      {"remove_list", [](const Context& c) { return done(c.engine.RemoveList(c.typed.id)); }},
      {"set_list_enabled",
       [](const Context& c) {
         return done(c.engine.SetListEnabled(std::stop_token(), c.typed.id, c.typed.enabled));
       }},
      {"refresh_lists",
       [](const Context& c) { return done(c.engine.RefreshLists(std::stop_token(), true)); }},
      {"pause",
       [](const Context& c) -> Result<BridgeReply> {
         // minutes is 0 when the page leaves it out. Pause returns nothing, so the reply is always
         // null.
         c.engine.Pause(c.typed.minutes);
         return BridgeReply(json(nullptr));
       }},
      {"resume",
       [](const Context& c) -> Result<BridgeReply> {
         c.engine.Resume();
         return BridgeReply(json(nullptr));
       }},
      {"set_upstreams",
       [](const Context& c) {
         // An absent or null "values" passes an empty list, the same as [].
         return done(c.engine.SetUpstreams(c.typed.values.value_or(std::vector<std::string>{})));
       }},
      {"clear_log", [](const Context& c) { return done(c.engine.reports().ClearLog()); }},
      {"set_device_name",
       [](const Context& c) { return done(c.engine.SetDeviceName(c.typed.key, c.typed.name)); }},
      {"remove_device", [](const Context& c) { return done(c.engine.RemoveDevice(c.typed.key)); }},
      {"alerts", [](const Context& c) { return value(c.engine.alerts().Alerts()); }},
      {"dismiss_alert",
       [](const Context& c) { return done(c.engine.alerts().DismissAlert(c.typed.id)); }},
      {"allow_requested",
       [](const Context& c) { return done(c.engine.AllowRequested(c.typed.domain)); }},
      {"week_summary", [](const Context& c) { return value(c.engine.WeekSummary()); }},
      {"where_data",
       [](const Context& c) { return value(c.engine.reports().WhereData(c.typed.hours)); }},
      {"set_encrypted",
       [](const Context& c) { return done(c.engine.SetEncrypted(c.typed.enabled)); }},
      {"flag",
       [](const Context& c) -> Result<BridgeReply> {
         return BridgeReply(json(c.engine.Flag(c.typed.name)));
       }},
      {"set_flag", [](const Context& c) { return done(c.engine.SetFlag(c.typed.name)); }},
      {"start_view",
       [](const Context& c) -> Result<BridgeReply> {
         std::optional<std::string> view = c.options.environment("BRELVANE_START_VIEW");
         // An unset variable and an empty one both give null.
         if (!view || view->empty()) return BridgeReply(json(nullptr));
         return BridgeReply(json(*view));
       }},
      {"start_site_test",
       [](const Context& c) -> Result<BridgeReply> {
         return BridgeReply(json(c.engine.StartSiteTest()));
       }},
      {"site_test_hits",
       [](const Context& c) {
         // Blocks this call's thread for 400 ms through the sleep seam before reading, so each
         // call takes at least that long unless the seam is replaced.
         c.options.sleep(kSiteTestHitsWaitMS);
         return value(c.engine.reports().SiteTestHits(c.typed.since));
       }},
      {"allow_sites",
       [](const Context& c) {
         // An absent or null "domains" passes an empty list.
         return done(
             c.engine.reports().AllowSites(c.typed.domains.value_or(std::vector<std::string>{})));
       }},
      {"app_traffic",
       [](const Context& c) { return value(c.engine.reports().AppTraffic(c.typed.hours)); }},
      {"app_connections",
       [](const Context& c) {
         return value(c.engine.reports().AppConnections(c.typed.hours, c.typed.name));
       }},
      {"open_ports",
       [](const Context& c) -> Result<BridgeReply> {
         return BridgeReply(json(c.engine.OpenPorts()));
       }},
      {"set_protection",
       [](const Context& c) {
         // syncAutostart runs before the change and protectionSettled after it, whatever Set
         // returned; Set's error reaches the page only after both hooks.
         c.shell.syncAutostart(c.typed.enabled);
         Result<void> changed = c.engine.protection().Set(c.typed.enabled);
         c.shell.protectionSettled();
         return done(std::move(changed));
       }},
      {"install_update", [](const Context& c) { return done(c.shell.installUpdate()); }},
  };
  return table;
}

}  // namespace

Result<BridgeReply> App::dispatch(std::string_view command, const BridgeArgs& args) {
  // Typed keys are decoded before the lookup, so an unknown command that has a bad key reports the
  // bad key, not "unknown command".
  Result<TypedArgs> typed = DecodeTypedArgs(args, command);
  BV_RETURN_IF_ERROR(typed);
  auto it = commands().find(command);
  if (it == commands().end())
    return Fail(ErrorKind::NotFound, "unknown command " + std::string(command));
  // The Context refers to *typed and args, both of which outlive the command call.
  return it->second(Context{engine_, shell_, options_, *typed, args});
}

}  // namespace brelvane
