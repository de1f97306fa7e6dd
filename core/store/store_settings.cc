// What the user chooses: rules, block lists with their download state, key-value settings,
// device names and hidden devices. Each operation is one statement or one read; none of them
// validates its arguments (the engine does).
#include <utility>

#include "core/store/store.h"

namespace brelvane {
namespace {

// Reads and writes what the user chooses: per-domain allow/block rules, block lists with their
// download state, key-value settings, device names and hidden devices. Reads turn each row into a
// value with ruleOf, blockListOf or a small lambda. Writes are single statements, mostly upserts
// keyed on domain, key or id. Rule kinds are stored as the texts "allow" and "block".
constexpr std::string_view kAllow = "allow";
constexpr std::string_view kBlock = "block";

// Only exactly "allow" allows, so whatever was stored reads as one of the two kinds.
RuleKind ruleKindOf(std::string_view stored) {
  return stored == kAllow ? RuleKind::Allow : RuleKind::Block;
}

Rule ruleOf(const Statement& row) {
  // Column positions must match the SELECT in Rules: domain, kind, created_at.
  return Rule{row.Text(0), ruleKindOf(row.Text(1)), row.Int64(2)};
}

BlockList blockListOf(const Statement& row) {
  BlockList l;
  l.ID = row.Int64(0);
  l.Name = row.Text(1);
  l.URL = row.Text(2);
  l.Enabled = row.Bool(3);
  l.Domains = row.Int64(4);
  l.UpdatedAt = row.OptInt64(5);
  l.Error = row.OptText(6);
  l.Category = row.Text(7);
  // BuiltIn is not a column: it is worked out from the URL on every read.
  l.BuiltIn = IsBuiltinListURL(l.URL);
  return l;
}

}  // namespace

// ---- Rules ----

Result<std::vector<Rule>> Store::Rules() {
  // Newest rules come first, and rules made in the same millisecond are ordered by domain.
  return queryRows<Rule>(ruleOf,
                         "SELECT domain,kind,created_at FROM rules "
                         "ORDER BY created_at DESC, domain");
}

Result<RuleTable> Store::RuleMap() {
  Result<std::vector<Rule>> rules = Rules();
  BV_RETURN_IF_ERROR(rules);
  RuleTable table;
  table.reserve(rules->size());
  // Domains are unique, since SetRule's ON CONFLICT(domain) target needs a unique index, so each
  // key is assigned once. Moving the domain out is harmless because rules is dropped afterwards.
  for (Rule& rule : *rules) table.insert_or_assign(std::move(rule.Domain), rule.Kind);
  return table;
}

Result<void> Store::SetRule(std::string_view domain, std::optional<RuleKind> kind, int64_t timeMS) {
  // A nullopt kind removes the rule, and removing an absent domain still succeeds. The upsert also
  // resets created_at, so a changed rule moves to the top of Rules().
  if (!kind) return execNoResult("DELETE FROM rules WHERE domain=?1", domain);
  return execNoResult(
      "INSERT INTO rules(domain,kind,created_at) VALUES(?1,?2,?3) "
      "ON CONFLICT(domain) DO UPDATE SET kind=?2, created_at=?3",
      domain, *kind == RuleKind::Allow ? kAllow : kBlock, timeMS);
}

// ---- Lists ----

Result<std::vector<BlockList>> Store::Lists() {
  return queryRows<BlockList>(blockListOf,
                              "SELECT id,name,url,enabled,domains,updated_at,error,category "
                              "FROM lists ORDER BY id");
}

Result<int64_t> Store::AddList(std::string_view name, std::string_view url,
                               std::string_view category, bool enabled) {
  Result<ExecResult> inserted =
      exec("INSERT INTO lists(name,url,enabled,domains,category) VALUES(?1,?2,?4,0,?3)", name, url,
           category, enabled);
  BV_RETURN_IF_ERROR(inserted);
  // This is the id of the row just inserted, which RemoveList and the other list calls take.
  return inserted->LastInsertID;
}

Result<void> Store::RemoveList(int64_t id) {
  return execNoResult("DELETE FROM lists WHERE id=?1", id);
}

Result<void> Store::SetListEnabled(int64_t id, bool enabled) {
  return execNoResult("UPDATE lists SET enabled=?1 WHERE id=?2", enabled, id);
}

Result<void> Store::ListRefreshed(int64_t id, int64_t domains, int64_t timeMS) {
  // A successful refresh clears any earlier error.
  return execNoResult("UPDATE lists SET domains=?1, updated_at=?2, error=NULL WHERE id=?3", domains,
                      timeMS, id);
}

Result<void> Store::ListFailed(int64_t id, std::string_view error) {
  // Only error changes, so the last good domain count and updated_at stay visible next to the
  // failure.
  return execNoResult("UPDATE lists SET error=?1 WHERE id=?2", error, id);
}

// ---- Settings ----

Result<std::optional<std::string>> Store::Setting(std::string_view key) {
  Result<std::vector<std::string>> values =
      queryRows<std::string>([](const Statement& row) { return row.Text(0); },
                             "SELECT value FROM settings WHERE key=?1", key);
  BV_RETURN_IF_ERROR(values);
  // No row gives an empty optional, which callers can tell apart from a stored empty string.
  if (values->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(values->front()));
}

Result<void> Store::SetSetting(std::string_view key, std::string_view value) {
  return execNoResult(
      "INSERT INTO settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=?2", key,
      value);
}

// ---- Devices ----

Result<std::unordered_map<std::string, std::string>> Store::DeviceNames() {
  using Row = std::pair<std::string, std::string>;
  Result<std::vector<Row>> rows = queryRows<Row>(
      [](const Statement& row) {
        return Row{row.Text(0), row.Text(1)};
      },
      "SELECT key,name FROM device_names");
  BV_RETURN_IF_ERROR(rows);
  std::unordered_map<std::string, std::string> names;
  // Keys are unique, since SetDeviceName upserts on key, so no name overwrites another.
  for (auto& [key, name] : *rows) names.insert_or_assign(std::move(key), std::move(name));
  return names;
}

Result<void> Store::SetDeviceName(std::string_view key, std::optional<std::string_view> name) {
  // A nullopt name forgets the device's name, and an empty name is stored as it is.
  if (!name) return execNoResult("DELETE FROM device_names WHERE key=?1", key);
  return execNoResult(
      "INSERT INTO device_names(key,name) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET name=?2",
      key, *name);
}

Result<std::unordered_map<std::string, int64_t>> Store::HiddenDevices() {
  using Row = std::pair<std::string, int64_t>;
  Result<std::vector<Row>> rows = queryRows<Row>(
      [](const Statement& row) {
        return Row{row.Text(0), row.Int64(1)};
      },
      "SELECT key,since FROM hidden_devices");
  BV_RETURN_IF_ERROR(rows);
  std::unordered_map<std::string, int64_t> hidden;
  for (auto& [key, since] : *rows) hidden.insert_or_assign(std::move(key), since);
  return hidden;
}

Result<void> Store::HideDevice(std::string_view key, int64_t sinceMS) {
  // Hiding an already hidden device only moves its since time.
  return execNoResult(
      "INSERT INTO hidden_devices(key,since) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET since=?2",
      key, sinceMS);
}

}  // namespace brelvane
