// Statistics over the query log: the overview with its timeline and top lists, the raw log with
// its filters and paging, per-name and per-client statistics, the names of a span of time and the
// blocks made by given lists.
//
// Each operation holds mu_ across all of its statements, so it reads one consistent log with no
// other store work in between; the writer's own connection keeps adding rows meanwhile, which
// each statement sees once their batch is committed. Result sizes are capped because every user
// of the store waits while mu_ is held.
#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/store.h"

namespace brelvane {
namespace {

constexpr int64_t kTopListMax = 300;
constexpr size_t kSearchNamesMax = 30'000;
constexpr uint32_t kLogLimitDefault = 200;
constexpr uint32_t kLogLimitMax = 500;
constexpr uint32_t kDomainsLimitMax = 1000;

// ---- Statements built piece by piece ----

// A statement text with its positional arguments, in the order of its "?" marks.
struct BuiltQuery {
  std::string sql;
  std::vector<std::variant<int64_t, std::string>> args;
};

Result<void> bindAll(Statement& st, const BuiltQuery& query) {
  for (size_t i = 0; i < query.args.size(); ++i) {
    int index = static_cast<int>(i + 1);
    const auto& arg = query.args[i];
    // The arguments outlive the statement's steps, so the texts need no copy.
    Result<void> bound = std::holds_alternative<int64_t>(arg)
                             ? st.Bind(index, std::get<int64_t>(arg))
                             : st.BindBorrowed(index, std::get<std::string>(arg));
    if (!bound) return bound;
  }
  return Ok();
}

// QueryRows for a statement whose argument list is only known at run time.
template <class T, class Convert>
Result<std::vector<T>> queryBuilt(Database& db, const BuiltQuery& query, Convert&& convert) {
  Result<Statement> st = db.Prepare(query.sql);
  if (!st) return Error{st.error()};
  if (Result<void> bound = bindAll(*st, query); !bound) return Error{bound.error()};
  std::vector<T> rows;
  for (;;) {
    Result<bool> stepped = st->Step();
    if (!stepped) return Error{stepped.error()};
    if (!*stepped) return rows;
    rows.push_back(convert(std::as_const(*st)));
  }
}

// The one row of an aggregate without GROUP BY.
template <class T, class Convert, class... Args>
Result<T> queryOne(Database& db, Convert&& convert, std::string_view sql, const Args&... args) {
  Result<std::vector<T>> rows = QueryRows<T>(db, std::forward<Convert>(convert), sql, args...);
  if (!rows) return Error{rows.error()};
  if (rows->empty()) return T{};
  return std::move(rows->front());
}

// " AND client IN (?,...)" for a device's addresses; nothing when there are none.
void pushClients(BuiltQuery& query, std::span<const std::string> clients) {
  if (clients.empty()) return;
  query.sql += " AND client IN (";
  for (size_t i = 0; i < clients.size(); ++i) {
    query.sql += i == 0 ? "?" : ",?";
    query.args.emplace_back(clients[i]);
  }
  query.sql += ")";
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The search as names are compared with it: trimmed and lower case.
std::string searchKey(std::string_view search) {
  while (!search.empty() && isSpace(search.front())) search.remove_prefix(1);
  while (!search.empty() && isSpace(search.back())) search.remove_suffix(1);
  std::string key(search);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// Turns a search into the exact list of logged names it matches (by name or by company), so the
// main statement can use the (domain, ts) index. No match gives "IN ()", which matches no row: a
// search that finds nothing must show nothing rather than everything. The caller holds mu_.
Result<void> pushSearch(Database& db, BuiltQuery& query, std::optional<std::string_view> search) {
  if (!search) return Ok();
  std::string key = searchKey(*search);
  if (key.empty()) return Ok();

  Result<Statement> st = db.Prepare("SELECT DISTINCT domain FROM queries");
  if (!st) return Error{st.error()};
  query.sql += " AND domain IN (";
  size_t taken = 0;
  while (taken < kSearchNamesMax) {
    Result<bool> stepped = st->Step();
    if (!stepped) return Error{stepped.error()};
    if (!*stepped) break;
    std::string name = st->Text(0);
    if (name.find(key) == std::string::npos && !CompanyMatches(name, key)) continue;
    query.sql += taken++ == 0 ? "?" : ",?";
    query.args.emplace_back(std::move(name));
  }
  query.sql += ")";
  return Ok();
}

// ---- Row converters ----

DomainCount domainCountOf(const Statement& row) {
  return {row.Text(0), row.Int64(1)};
}

LogRow logRowOf(const Statement& row) {
  LogRow r;
  r.ID = row.Int64(0);
  r.TS = row.Int64(1);
  r.Client = row.Text(2);
  r.Domain = row.Text(3);
  r.Qtype = static_cast<uint16_t>(row.Int64(4));
  r.Action = static_cast<uint8_t>(row.Int64(5));
  r.Source = row.OptText(6);
  r.LatencyMS = static_cast<uint32_t>(row.Int64(7));
  r.Base = BaseDomain(r.Domain);
  r.Company = LookupCompany(r.Domain);
  return r;
}

DomainStat domainStatOf(const Statement& row) {
  return {row.Text(0), row.Int64(1), row.Int64(2), row.Int64(3), row.Int64(4)};
}

// ---- The overview's timeline ----

// Bucket width for n buckets over [since, now]; at least 1 ms.
int64_t bucketWidth(int64_t since, int64_t now, int n) {
  if (now <= since) return 1;
  uint64_t width =
      (static_cast<uint64_t>(now) - static_cast<uint64_t>(since)) / static_cast<uint64_t>(n);
  if (width == 0) return 1;
  return static_cast<int64_t>(std::min<uint64_t>(width, std::numeric_limits<int64_t>::max()));
}

struct BucketTally {
  int64_t Index = 0;
  int64_t Allowed = 0;
  int64_t Blocked = 0;
};

// Buckets are whole multiples of the width counted from the epoch, the last one holding now, so
// the chart's slices stay put between refreshes. The first one may start a little after since:
// the totals cover the whole window, the timeline whole buckets only.
Result<std::vector<Bucket>> timeline(Database& db, int64_t since, int64_t now, int n) {
  int64_t width = bucketWidth(since, now, n);
  int64_t first = now / width - n + 1;
  std::vector<Bucket> buckets(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) buckets[static_cast<size_t>(i)].TS = (first + i) * width;

  Result<std::vector<BucketTally>> tallies = QueryRows<BucketTally>(
      db,
      [](const Statement& row) {
        return BucketTally{row.Int64(0), row.Int64(1), row.Int64(2)};
      },
      "SELECT (ts-?1)/?2 b, SUM(action=0), SUM(action=1) FROM queries "
      "WHERE ts>=?1 AND action!=2 GROUP BY b",
      buckets.front().TS, width);
  if (!tallies) return Error{tallies.error()};
  for (const BucketTally& t : *tallies) {
    // Rows stamped after now (a clock set back) land in the last bucket.
    int64_t index = std::clamp<int64_t>(t.Index, 0, n - 1);
    buckets[static_cast<size_t>(index)].Allowed += t.Allowed;
    buckets[static_cast<size_t>(index)].Blocked += t.Blocked;
  }
  return buckets;
}

Result<std::vector<DomainCount>> topDomains(Database& db, int64_t since, LogAction action) {
  return QueryRows<DomainCount>(db, domainCountOf,
                                "SELECT domain, COUNT(*) c FROM queries WHERE ts>=?1 AND "
                                "action=?2 GROUP BY domain ORDER BY c DESC LIMIT ?3",
                                since, static_cast<int64_t>(action), kTopListMax);
}

}  // namespace

// ---- Store ----

Result<brelvane::Overview> Store::Overview(int64_t sinceMS, int64_t nowMS, int buckets) {
  // Both callers ask for 48 or 1; a count below 1 would divide by zero.
  int n = std::max(buckets, 1);
  std::lock_guard lock(mu_);
  brelvane::Overview o;

  struct Totals {
    int64_t Total = 0, Blocked = 0, Devices = 0;
  };
  Result<Totals> totals = queryOne<Totals>(
      db_,
      [](const Statement& row) {
        return Totals{row.Int64(0), row.Int64(1), row.Int64(2)};
      },
      "SELECT COUNT(*), COALESCE(SUM(action=1),0), COUNT(DISTINCT client) FROM queries "
      "WHERE ts>=?1 AND action!=2",
      sinceMS);
  if (!totals) return Error{totals.error()};
  o.Total = totals->Total;
  o.Blocked = totals->Blocked;
  o.ActiveDevices = totals->Devices;

  Result<std::vector<Bucket>> slices = timeline(db_, sinceMS, nowMS, n);
  if (!slices) return Error{slices.error()};
  o.Timeline = std::move(slices).value();

  Result<std::vector<DomainCount>> blocked = topDomains(db_, sinceMS, LogAction::Blocked);
  if (!blocked) return Error{blocked.error()};
  o.TopBlocked = std::move(blocked).value();
  Result<std::vector<DomainCount>> allowed = topDomains(db_, sinceMS, LogAction::Forwarded);
  if (!allowed) return Error{allowed.error()};
  o.TopAllowed = std::move(allowed).value();
  return o;
}

Result<std::vector<LogRow>> Store::QueryLog(const LogFilter& filter,
                                            std::span<const std::string> clients) {
  BuiltQuery query;
  query.sql = "SELECT id,ts,client,domain,qtype,action,source,latency_ms FROM queries WHERE 1=1";
  std::lock_guard lock(mu_);
  if (Result<void> searched = pushSearch(db_, query, filter.Search); !searched) {
    return Error{searched.error()};
  }
  pushClients(query, clients);
  if (filter.Action) {
    query.sql += " AND action=?";
    query.args.emplace_back(static_cast<int64_t>(*filter.Action));
  }
  if (filter.BeforeID) {
    query.sql += " AND id<?";
    query.args.emplace_back(*filter.BeforeID);
  }
  query.sql += " ORDER BY id DESC LIMIT ?";
  query.args.emplace_back(
      static_cast<int64_t>(std::min(filter.Limit.value_or(kLogLimitDefault), kLogLimitMax)));
  return queryBuilt<LogRow>(db_, query, logRowOf);
}

Result<std::vector<DomainStat>> Store::Domains(int64_t sinceMS,
                                               std::span<const std::string> clients,
                                               std::optional<std::string_view> search,
                                               uint32_t limit) {
  BuiltQuery query;
  query.sql =
      "SELECT domain, COUNT(*) c, SUM(action=1), MAX(ts), COUNT(DISTINCT client) FROM queries "
      "WHERE ts>=? AND action!=2";
  query.args.emplace_back(sinceMS);
  std::lock_guard lock(mu_);
  if (Result<void> searched = pushSearch(db_, query, search); !searched) {
    return Error{searched.error()};
  }
  pushClients(query, clients);
  query.sql += " GROUP BY domain ORDER BY c DESC LIMIT ?";
  query.args.emplace_back(static_cast<int64_t>(std::min(limit, kDomainsLimitMax)));
  return queryBuilt<DomainStat>(db_, query, domainStatOf);
}

Result<std::vector<std::string>> Store::DomainsSeenBetween(int64_t fromMS, int64_t toMS) {
  return queryRows<std::string>(
      [](const Statement& row) { return row.Text(0); },
      "SELECT domain FROM queries WHERE ts>=?1 AND ts<?2 AND action!=2 GROUP BY domain "
      "ORDER BY COUNT(*) DESC LIMIT 1000",
      fromMS, toMS);
}

Result<StoppedCount> Store::StoppedBy(std::span<const std::string> listNames, int64_t sinceMS) {
  if (listNames.empty()) return StoppedCount{};
  BuiltQuery query;
  query.sql =
      "SELECT COUNT(*), COUNT(DISTINCT domain) FROM queries WHERE action=1 AND ts>=? AND "
      "source IN (";
  query.args.emplace_back(sinceMS);
  for (size_t i = 0; i < listNames.size(); ++i) {
    query.sql += i == 0 ? "?" : ",?";
    query.args.emplace_back(listNames[i]);
  }
  query.sql += ")";
  std::lock_guard lock(mu_);
  Result<std::vector<StoppedCount>> rows =
      queryBuilt<StoppedCount>(db_, query, [](const Statement& row) {
        return StoppedCount{row.Int64(0), row.Int64(1)};
      });
  if (!rows) return Error{rows.error()};
  return rows->empty() ? StoppedCount{} : rows->front();
}

Result<QueryCounts> Store::Counts(int64_t sinceMS) {
  std::lock_guard lock(mu_);
  return queryOne<QueryCounts>(
      db_,
      [](const Statement& row) {
        return QueryCounts{row.Int64(0), row.Int64(1)};
      },
      "SELECT COUNT(*), COALESCE(SUM(action=1),0) FROM queries WHERE ts>=?1 AND action!=2",
      sinceMS);
}

Result<std::vector<ClientStat>> Store::ClientStats(int64_t sinceMS) {
  return queryRows<ClientStat>(
      [](const Statement& row) {
        return ClientStat{row.Text(0), row.Int64(1), row.Int64(2), row.Int64(3)};
      },
      "SELECT client, COUNT(*), SUM(action=1), MAX(ts) FROM queries WHERE ts>=?1 AND action!=2 "
      "GROUP BY client",
      sinceMS);
}

// ---- JSON ----

void to_json(nlohmann::json& out, const Bucket& bucket) {
  out = {{"ts", bucket.TS}, {"allowed", bucket.Allowed}, {"blocked", bucket.Blocked}};
}

void to_json(nlohmann::json& out, const DomainCount& count) {
  out = {{"domain", count.Domain}, {"count", count.Count}};
}

void to_json(nlohmann::json& out, const CompanyCount& count) {
  out = {{"name", count.Name}, {"count", count.Count}, {"sites", count.Sites}};
}

void to_json(nlohmann::json& out, const Overview& overview) {
  out = nlohmann::json::object();
  out["total"] = overview.Total;
  out["blocked"] = overview.Blocked;
  out["activeDevices"] = overview.ActiveDevices;
  out["timeline"] = overview.Timeline;
  out["topBlocked"] = overview.TopBlocked;
  out["topAllowed"] = overview.TopAllowed;
  out["topCompanies"] = overview.TopCompanies;
  out["securityBlocked"] = overview.SecurityBlocked;
}

namespace {

nlohmann::json companyOrNull(const std::optional<Company>& company) {
  return company ? nlohmann::json(*company) : nlohmann::json(nullptr);
}

}  // namespace

void to_json(nlohmann::json& out, const LogRow& row) {
  out = nlohmann::json::object();
  out["id"] = row.ID;
  out["ts"] = row.TS;
  out["client"] = row.Client;
  out["domain"] = row.Domain;
  out["qtype"] = row.Qtype;
  out["action"] = row.Action;
  out["source"] = row.Source ? nlohmann::json(*row.Source) : nlohmann::json(nullptr);
  out["latencyMs"] = row.LatencyMS;
  out["base"] = row.Base;
  out["company"] = companyOrNull(row.Company);
  if (row.Now) out["now"] = *row.Now;
}

void to_json(nlohmann::json& out, const DomainStat& stat) {
  out = {{"domain", stat.Domain},
         {"count", stat.Count},
         {"blocked", stat.Blocked},
         {"lastSeen", stat.LastSeen},
         {"clients", stat.Clients}};
}

void to_json(nlohmann::json& out, const DomainRow& row) {
  to_json(out, row.Stat);
  out["base"] = row.Base;
  out["verdict"] = row.Verdict;
  out["company"] = companyOrNull(row.Company);
}

}  // namespace brelvane
