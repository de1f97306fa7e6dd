// The hourly connection table: the monitor's passes added up per hour and endpoint, and the
// readers behind the Apps page, the Where data goes page, the weekly summary and the upload-spike
// alert.
//
// Byte amounts arrive unsigned and are stored signed. A nonsense amount (a counter that went
// backwards and wrapped) must not turn negative or make every later sum fail with SQLite's
// "integer overflow" for the week the row is kept, so amounts, running totals and sums all stop
// at the largest signed 64-bit value instead. The sums are taken as TOTAL (a double, exact below
// 2^53 bytes) cast back to an integer, which SQLite clamps rather than fails.
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/json_or_null.h"
#include "core/store/store.h"

namespace brelvane {
namespace {

constexpr int64_t kAppConnectionsMax = 500;

constexpr char kUpsertConnection[] =
    "INSERT INTO connections"
    "(hour,app,is_system,proto,ip,port,incoming,host,bytes_in,bytes_out,last_seen) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) "
    "ON CONFLICT(hour,app,proto,ip,port,incoming) DO UPDATE SET "
    "host=COALESCE(excluded.host,host),"
    "bytes_in=CASE WHEN bytes_in>9223372036854775807-excluded.bytes_in "
    "THEN 9223372036854775807 ELSE bytes_in+excluded.bytes_in END,"
    "bytes_out=CASE WHEN bytes_out>9223372036854775807-excluded.bytes_out "
    "THEN 9223372036854775807 ELSE bytes_out+excluded.bytes_out END,"
    "last_seen=excluded.last_seen";

int64_t storedBytes(uint64_t bytes) {
  return static_cast<int64_t>(
      std::min<uint64_t>(bytes, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

Result<void> upsertDelta(Statement& upsert, const ConnDelta& d, int64_t hour, int64_t now) {
  upsert.Reset();
  Result<void> bound = upsert.Bind(1, hour);
  if (bound) bound = upsert.BindBorrowed(2, d.App);
  if (bound) bound = upsert.Bind(3, d.IsSystem);
  if (bound) bound = upsert.BindBorrowed(4, d.Proto);
  if (bound) bound = upsert.BindBorrowed(5, d.IP);
  if (bound) bound = upsert.Bind(6, static_cast<int64_t>(d.Port));
  if (bound) bound = upsert.Bind(7, d.Incoming);
  if (bound) bound = d.Host ? upsert.BindBorrowed(8, *d.Host) : upsert.Bind(8, nullptr);
  if (bound) bound = upsert.Bind(9, storedBytes(d.BytesIn));
  if (bound) bound = upsert.Bind(10, storedBytes(d.BytesOut));
  if (bound) bound = upsert.Bind(11, now);
  if (!bound) return bound;
  Result<bool> stepped = upsert.Step();
  BV_RETURN_IF_ERROR(stepped);
  return Ok();
}

AppTraffic appTrafficOf(const Statement& row) {
  return {row.Text(0), row.Bool(1), row.Int64(2), row.Int64(3), row.Int64(4), row.Int64(5)};
}

ConnStat connStatOf(const Statement& row) {
  return {row.OptText(0), row.Text(1), static_cast<uint16_t>(row.Int64(2)),
          row.Text(3),    row.Bool(4), row.Int64(5),
          row.Int64(6),   row.Int64(7)};
}

ConnRow connRowOf(const Statement& row) {
  return {row.Text(0), row.Bool(1), row.Text(2), row.OptText(3), row.Int64(4), row.Int64(5)};
}

}  // namespace

Result<void> Store::RecordConnections(std::span<const ConnDelta> deltas, int64_t nowMS) {
  if (deltas.empty()) return Ok();
  // Every delta of a pass goes into the hour of the pass, whenever its bytes moved.
  int64_t hour = HourOf(nowMS);
  Locked db(db_);
  Result<Transaction> tx = Transaction::Begin(*db, Transaction::Mode::Immediate);
  BV_RETURN_IF_ERROR(tx);
  Result<Statement> upsert = db->Prepare(kUpsertConnection);
  BV_RETURN_IF_ERROR(upsert);
  for (const ConnDelta& d : deltas) {
    if (Result<void> stored = upsertDelta(*upsert, d, hour, nowMS); !stored) return stored;
  }
  // Leaving without a commit rolls the pass back whole.
  return tx->Commit();
}

Result<std::vector<brelvane::AppTraffic>> Store::AppTraffic(int64_t sinceMS) {
  return queryRows<brelvane::AppTraffic>(
      appTrafficOf,
      "SELECT app, MAX(is_system), CAST(TOTAL(bytes_out) AS INTEGER) sent, "
      "CAST(TOTAL(bytes_in) AS INTEGER) received, COUNT(DISTINCT COALESCE(host,ip)), "
      "MAX(last_seen) FROM connections WHERE hour>=?1 GROUP BY app ORDER BY sent+received DESC",
      HourOf(sinceMS));
}

Result<std::vector<ConnStat>> Store::AppConnections(int64_t sinceMS, std::string_view app) {
  // Grouping by host-or-address merges the addresses behind one name into one endpoint.
  return queryRows<ConnStat>(
      connStatOf,
      "SELECT MAX(host), MIN(ip), port, proto, incoming, CAST(TOTAL(bytes_out) AS INTEGER) sent, "
      "CAST(TOTAL(bytes_in) AS INTEGER) received, MAX(last_seen) FROM connections "
      "WHERE app=?1 AND hour>=?2 GROUP BY COALESCE(host,ip), port, proto, incoming "
      "ORDER BY sent+received DESC LIMIT ?3",
      app, HourOf(sinceMS), kAppConnectionsMax);
}

Result<std::vector<ConnRow>> Store::ConnectionRows(int64_t sinceMS) {
  return queryRows<ConnRow>(
      connRowOf,
      "SELECT app, MAX(is_system), ip, MAX(host), CAST(TOTAL(bytes_out) AS INTEGER), "
      "CAST(TOTAL(bytes_in) AS INTEGER) FROM connections WHERE hour>=?1 GROUP BY app, ip",
      HourOf(sinceMS));
}

Result<std::vector<UploadSpike>> Store::UploadSpikes(int64_t hourStartMS, int64_t minBytes) {
  Locked db(db_);
  Result<std::vector<UploadSpike>> spikes = QueryRows<UploadSpike>(
      *db,
      [](const Statement& row) {
        return UploadSpike{row.Text(0), row.Int64(1), 0};
      },
      "SELECT app, CAST(TOTAL(bytes_out) AS INTEGER) s FROM connections "
      "WHERE hour=?1 AND is_system=0 GROUP BY app HAVING s>=?2",
      hourStartMS, minBytes);
  if (!spikes) return spikes;
  for (UploadSpike& spike : *spikes) {
    // The best earlier hour counts every row of the application, system process or not.
    Result<std::vector<int64_t>> before = QueryRows<int64_t>(
        *db, [](const Statement& row) { return row.Int64(0); },
        "SELECT COALESCE(MAX(s),0) FROM (SELECT CAST(TOTAL(bytes_out) AS INTEGER) s "
        "FROM connections WHERE app=?1 AND hour<?2 GROUP BY hour)",
        spike.App, hourStartMS);
    BV_RETURN_IF_ERROR(before);
    spike.Before = before->empty() ? 0 : before->front();
  }
  return spikes;
}

// ---- JSON ----

void to_json(nlohmann::json& out, const AppTraffic& traffic) {
  out = {{"app", traffic.App},       {"isSystem", traffic.IsSystem},
         {"sent", traffic.Sent},     {"received", traffic.Received},
         {"places", traffic.Places}, {"lastSeen", traffic.LastSeen}};
}

void to_json(nlohmann::json& out, const ConnectionRow& row) {
  out = nlohmann::json::object();
  out["host"] = OrNull<nlohmann::json>(row.Host);
  out["base"] = OrNull<nlohmann::json>(row.Base);
  out["ip"] = row.IP;
  out["port"] = row.Port;
  out["proto"] = row.Proto;
  out["incoming"] = row.Incoming;
  out["onNetwork"] = row.OnNetwork;
  out["sent"] = row.Sent;
  out["received"] = row.Received;
  out["lastSeen"] = row.LastSeen;
  out["verdict"] = OrNull<nlohmann::json>(row.Verdict);
  out["company"] = OrNull<nlohmann::json>(row.Company);
}

}  // namespace brelvane
