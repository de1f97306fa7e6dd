// Opening the store: the files and their permissions, the pragmas, the schema, the migration
// that every open runs, and closing.
#include "core/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "core/base/files.h"
#include "core/base/system_error.h"
#include "core/store/sqlite_wal_gather.h"
#include "core/store/store_bound.h"
#include "core/store/store_checkpointer.h"
#include "core/store/store_querylog.h"
#include "core/store/store_readers.h"
#include "core/store/store_rollup.h"

namespace brelvane {
namespace {

constexpr std::array<CatalogueList, 7> kBuiltinLists = {{
    {"Pellucor Multi Normal",
     "https://cdn.jsdelivr.net/gh/pellucor/dns-blocklists@latest/adblock/multi.txt", true, "ads"},
    {"AdGuard DNS filter", "https://adguardteam.github.io/AdGuardSDNSFilter/Filters/filter.txt",
     true, "ads"},
    {"Pellucor Threat Intelligence Feeds Mini",
     "https://cdn.jsdelivr.net/gh/pellucor/dns-blocklists@latest/adblock/tif.mini.txt", true,
     "security"},
    {"The Block List Project Scam",
     "https://blocklistproject.github.io/Lists/alt-version/scam-nl.txt", true, "security"},
    {"Marrowfield Porn",
     "https://raw.githubusercontent.com/Marrowfield/hosts/master/alternates/porn-only/hosts", false,
     "adult"},
    {"Marrowfield Gambling",
     "https://raw.githubusercontent.com/Marrowfield/hosts/master/alternates/gambling-only/hosts",
     false, "gambling"},
    {"Marrowfield Social",
     "https://raw.githubusercontent.com/Marrowfield/hosts/master/alternates/social-only/hosts",
     false, "social"},
}};

// Names the built-in lists carried before they were named after their publishers.
struct Rename {
  std::string_view Old;
  std::string_view Current;
};
constexpr std::array<Rename, 6> kRenamedLists = {{
    {"Pellucor ads and trackers", "Pellucor Multi Normal"},
    {"Malware and phishing sites", "Pellucor Threat Intelligence Feeds Mini"},
    {"Scam sites", "The Block List Project Scam"},
    {"Adult sites", "Marrowfield Porn"},
    {"Gambling sites", "Marrowfield Gambling"},
    {"Social media", "Marrowfield Social"},
}};

// Built-in addresses that earlier versions seeded, and the catalogue entry replacing each.
struct Replacement {
  std::string_view OldURL;
  size_t Entry;  // index into kBuiltinLists
};
constexpr std::array<Replacement, 3> kReplacedListURLs = {{
    {"https://raw.githubusercontent.com/Marrowfield/hosts/master/hosts", 0},
    {"https://malware-filter.gitlab.io/malware-filter/urlhaus-filter-domains.txt", 2},
    {"https://malware-filter.gitlab.io/malware-filter/phishing-filter-domains.txt", 2},
}};

// Every commit of the writer rewrites each index page it touched, about one page per entry, and
// each checkpoint copies every page in the log to the database file and syncs both files. The
// checkpointer's thread does that beside the writer (store_checkpointer.h), so bursts grow the
// log well past its usual size; after one, the log file is cut back to 32 MB when it starts
// over (with a bound, to half the log's share of it: store_bound.h). The cache barely matters: the
// pages a batch needs are spread over the file, and 4 MB stores as fast as 16 MB while keeping 12
// MB less resident.
constexpr char kWriterTuning[] = "PRAGMA cache_size=-4096; PRAGMA journal_size_limit=33554432;";

// The main connection, which holds its lock while it writes, leaves checkpoints to the writer and
// the checkpointer: it takes one only if the log outgrows the writer's bound, which it does not
// while the writer runs.
constexpr char kMainTuning[] =
    "PRAGMA wal_autocheckpoint=40000; PRAGMA journal_size_limit=33554432;";

// Read connections of the statistics: two reports at once, a third waits.
constexpr size_t kReadConnections = 2;

// The value of "lists_seeded" once the current catalogue is in place.
constexpr std::string_view kSeededVersion = "3";

// Every table and index, each only if absent. lists.category is added by the migration.
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS queries(
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  client TEXT NOT NULL,
  domain TEXT NOT NULL,
  qtype INTEGER NOT NULL,
  action INTEGER NOT NULL,
  source TEXT,
  latency_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS queries_ts ON queries(ts);
CREATE INDEX IF NOT EXISTS queries_domain ON queries(domain, ts);
CREATE INDEX IF NOT EXISTS queries_client ON queries(client, ts);
CREATE TABLE IF NOT EXISTS connections(
  hour INTEGER NOT NULL,
  app TEXT NOT NULL,
  is_system INTEGER NOT NULL,
  proto TEXT NOT NULL,
  ip TEXT NOT NULL,
  port INTEGER NOT NULL,
  incoming INTEGER NOT NULL,
  host TEXT,
  bytes_in INTEGER NOT NULL,
  bytes_out INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  PRIMARY KEY(hour, app, proto, ip, port, incoming));
CREATE TABLE IF NOT EXISTS alerts(
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  detail TEXT NOT NULL,
  domain TEXT,
  dedupe TEXT NOT NULL UNIQUE,
  dismissed INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS known_items(
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  PRIMARY KEY(kind, key));
CREATE TABLE IF NOT EXISTS rules(
  domain TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS lists(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  url TEXT NOT NULL UNIQUE,
  enabled INTEGER NOT NULL,
  domains INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER,
  error TEXT);
CREATE TABLE IF NOT EXISTS settings(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS device_names(
  key TEXT PRIMARY KEY,
  name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS hidden_devices(
  key TEXT PRIMARY KEY,
  since INTEGER NOT NULL);
)sql";

// ---- Files ----

// The query log is the browsing history of every device on the network: the folders of the file
// are made private when we create them and the database files are readable by the owner alone.
Result<void> makeFolders(std::string_view path) {
  return MakeFolders(FolderOf(path), 0700);
}

// SQLite gives the -wal and -shm files the mode of the database file, so creating that one
// 0600 covers all three. It is created only when absent, before any connection exists: on POSIX,
// closing any descriptor of a file drops every lock this process holds on it, and a connection
// whose locks are gone looks to the next program that closes the database like no user at all,
// so that program checkpoints and deletes the log under it. An existing file is never opened
// here; tightenModes corrects its mode by name.
Result<void> createPrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) return Ok();
  if (fd < 0) return SystemError("cannot create " + path);
  ::close(fd);
  return Ok();
}

// Existing files from an older version are tightened as well.
void tightenModes(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string file = path + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(file.c_str(), 0600);
  }
}

// The folders and the database file with their modes, before the first connection opens.
Result<void> prepareFiles(std::string_view path) {
  if (path.empty()) return Fail(ErrorKind::Invalid, "empty database path");
  std::string file(path);
  if (Result<void> made = makeFolders(file); !made) return made;
  return createPrivateFile(file);
}

// ---- Migration ----

Result<void> addCategoryColumn(Database& db) {
  Result<std::vector<int64_t>> count = QueryRows<int64_t>(
      db, [](const Statement& row) { return row.Int64(0); },
      "SELECT COUNT(*) FROM pragma_table_info('lists') WHERE name='category'");
  BV_RETURN_IF_ERROR(count);
  if (!count->empty() && count->front() > 0) return Ok();
  return db.ExecScript("ALTER TABLE lists ADD COLUMN category TEXT NOT NULL DEFAULT 'custom'");
}

// A built-in list still under its old name gets its catalogue name, and the query log follows
// it. The log is rewritten only when this open renamed the list, so a user's own list that
// happens to carry an old name never has its history rewritten. One transaction: a list renamed
// without its log would keep the old name in the log for good.
Result<void> renameLists(Database& db) {
  Result<Transaction> tx = Transaction::Begin(db, Transaction::Mode::Immediate);
  BV_RETURN_IF_ERROR(tx);
  for (const CatalogueList& entry : kBuiltinLists) {
    for (const Rename& rename : kRenamedLists) {
      if (rename.Current != entry.Name) continue;
      Result<ExecResult> renamed = db.Exec("UPDATE lists SET name=?1 WHERE url=?2 AND name=?3",
                                           rename.Current, entry.URL, rename.Old);
      BV_RETURN_IF_ERROR(renamed);
      if (renamed->Changes == 0) continue;
      Result<ExecResult> relabelled =
          db.Exec("UPDATE queries SET source=?1 WHERE source=?2", rename.Current, rename.Old);
      BV_RETURN_IF_ERROR(relabelled);
      BV_RETURN_IF_ERROR(RenameRollupSource(db, rename.Old, rename.Current));
    }
  }
  return tx->Commit();
}

Result<bool> alreadySeeded(Database& db) {
  Result<std::vector<std::string>> value = QueryRows<std::string>(
      db, [](const Statement& row) { return row.Text(0); },
      "SELECT value FROM settings WHERE key='lists_seeded'");
  BV_RETURN_IF_ERROR(value);
  return !value->empty() && value->front() == kSeededVersion;
}

// A replacing list is enabled exactly when one of the rows it replaces was.
struct Carried {
  std::string_view URL;
  bool Enabled = false;
};

Result<void> replaceOldURLs(Database& db, std::vector<Carried>& carried) {
  for (const Replacement& replacement : kReplacedListURLs) {
    Result<std::vector<bool>> enabled = QueryRows<bool>(
        db, [](const Statement& row) { return row.Bool(0); },
        "SELECT enabled FROM lists WHERE url=?1", replacement.OldURL);
    BV_RETURN_IF_ERROR(enabled);
    if (enabled->empty()) continue;
    std::string_view url = kBuiltinLists[replacement.Entry].URL;
    Carried* target = nullptr;
    for (Carried& c : carried) {
      if (c.URL == url) target = &c;
    }
    if (!target) target = &carried.emplace_back(Carried{url, false});
    target->Enabled = target->Enabled || enabled->front();
    Result<ExecResult> deleted = db.Exec("DELETE FROM lists WHERE url=?1", replacement.OldURL);
    BV_RETURN_IF_ERROR(deleted);
  }
  return Ok();
}

Result<void> insertCatalogue(Database& db) {
  for (const CatalogueList& entry : kBuiltinLists) {
    Result<ExecResult> inserted =
        db.Exec("INSERT OR IGNORE INTO lists(name,url,enabled,category) VALUES(?1,?2,?3,?4)",
                entry.Name, entry.URL, entry.Enabled, entry.Category);
    BV_RETURN_IF_ERROR(inserted);
    Result<ExecResult> categorised =
        db.Exec("UPDATE lists SET category=?1 WHERE url=?2", entry.Category, entry.URL);
    BV_RETURN_IF_ERROR(categorised);
  }
  return Ok();
}

// IMMEDIATE: a second launch migrating beside a running instance waits on the busy timeout
// for the write lock instead of failing when its read turns into a write.
Result<void> seedLists(Database& db) {
  Result<Transaction> tx = Transaction::Begin(db, Transaction::Mode::Immediate);
  BV_RETURN_IF_ERROR(tx);
  std::vector<Carried> carried;
  if (Result<void> r = replaceOldURLs(db, carried); !r) return r;
  if (Result<void> r = insertCatalogue(db); !r) return r;
  for (const Carried& c : carried) {
    Result<ExecResult> set = db.Exec("UPDATE lists SET enabled=?1 WHERE url=?2", c.Enabled, c.URL);
    BV_RETURN_IF_ERROR(set);
  }
  Result<ExecResult> marked = db.Exec(
      "INSERT INTO settings(key,value) VALUES('lists_seeded',?1) "
      "ON CONFLICT(key) DO UPDATE SET value=?1",
      kSeededVersion);
  BV_RETURN_IF_ERROR(marked);
  return tx->Commit();
}

Result<void> migrate(Database& db) {
  if (Result<void> r = db.ExecScript(kSchema); !r) return r;
  if (Result<void> r = addCategoryColumn(db); !r) return r;
  // Before the renames, which move the counts along with the rows.
  if (Result<void> r = EnsureRollup(db); !r) return r;
  if (Result<void> r = renameLists(db); !r) return r;
  Result<bool> seeded = alreadySeeded(db);
  BV_RETURN_IF_ERROR(seeded);
  if (*seeded) return Ok();
  return seedLists(db);
}

// ---- Telling why ----

// What the user reads when the database cannot be opened: which file, what is wrong and what to
// do, with SQLite's own words in brackets for whoever looks further. The kind stays the cause's.
Error explainOpenFailure(std::string_view path, const Error& cause) {
  std::string text = "Brelvane could not open its database ";
  text += path;
  text += ": ";
  const std::string& why = cause.message;
  if (cause.kind == ErrorKind::Damaged) {
    text += "the file is damaged, or it is not one of Brelvane’s (" + why +
            "). To start afresh, quit Brelvane, move this file somewhere else and open Brelvane "
            "again: it makes a new database, with settings, rules and lists as on a first start.";
  } else if (cause.kind == ErrorKind::Denied) {
    text += "Brelvane may not read or write it (" + why + "). Make sure this file and its folder " +
            FolderOf(path) +
            " belong to you and that you may read and write them, then open Brelvane again.";
  } else if (cause.kind == ErrorKind::Busy) {
    text += "another program keeps it locked (" + why +
            "). Quit any other copy of Brelvane, then open Brelvane again.";
  } else if (cause.kind == ErrorKind::Full) {
    text += "the disk is full (" + why + "). Free some space, then open Brelvane again.";
  } else {
    text += why + ".";
  }
  return Fail(cause.kind, std::move(text));
}

}  // namespace

std::span<const CatalogueList> BuiltinLists() {
  return kBuiltinLists;
}

bool IsBuiltinListURL(std::string_view url) {
  for (const CatalogueList& entry : kBuiltinLists) {
    if (entry.URL == url) return true;
  }
  return false;
}

Result<std::unique_ptr<Store>> OpenStore(std::string_view path, StoreOptions options) {
  Result<std::unique_ptr<Store>> opened = Store::openAt(path, options);
  if (!opened) return explainOpenFailure(path, opened.failure());
  return opened;
}

Result<std::unique_ptr<Store>> Store::openAt(std::string_view path, StoreOptions& options) {
  BV_RETURN_IF_ERROR(prepareFiles(path));
  Result<Database> main = Database::Open(path);
  BV_RETURN_IF_ERROR(main);
  main->RetryWhenBusy(options.BusyTimeout);
  tightenModes(std::string(path));
  BV_RETURN_IF_ERROR(main->ExecScript(kMainTuning));
  BV_RETURN_IF_ERROR(migrate(*main));
  // The writer's commits touch hundreds of pages each: gathering their log writes saves most
  // of the system calls of a commit.
  Result<Database> writer = Database::Open(path, WalGatherVfs());
  BV_RETURN_IF_ERROR(writer);
  writer->RetryWhenBusy(options.BusyTimeout);
  BV_RETURN_IF_ERROR(writer->ExecScript(kWriterTuning));
  if (options.WriterMaxPages > 0) {
    BV_RETURN_IF_ERROR(writer->ExecScript(
        "PRAGMA max_page_count=" + std::to_string(options.WriterMaxPages) + ";"));
  }
  writer->TakeOverCheckpoints();
  Result<Database> checkpointer = Database::Open(path);
  BV_RETURN_IF_ERROR(checkpointer);
  std::unique_ptr<Store> store(new Store(std::string(path), std::move(*main), std::move(*writer),
                                         std::move(*checkpointer), std::move(options)));
  store->writerThread_ = std::thread([s = store.get()] { s->writeLog(); });
  return store;
}

Store::Store(std::string path, Database main, Database writer, Database checkpointer,
             StoreOptions options)
    : fileName_(main.FileName()),
      db_(std::in_place, std::move(main)),
      writer_(std::move(writer)),
      rollupStatements_(std::make_unique<RollupStatements>()),
      keeper_(std::make_unique<SizeKeeper>()),
      options_(std::move(options)),
      logQueue_(std::make_unique<LogQueue>(kLogQueueBytes, kLogBatchMax)),
      readers_(std::make_unique<ReaderPool>(std::move(path), kReadConnections)),
      checkpointer_(std::make_unique<Checkpointer>(std::move(checkpointer))) {}

Store::~Store() {
  Close();
}

// ---- Damage ----

namespace {

// The history: the tables that ClearLog empties, whose pages take most of the file.
constexpr std::array<std::string_view, 6> kHistoryTables = {"queries",       "connections",
                                                            "query_hours",   "query_client_hours",
                                                            "query_minutes", "query_clients"};

Result<int64_t> schemaVersion(Database& db) {
  Result<std::vector<int64_t>> version = QueryRows<int64_t>(
      db, [](const Statement& row) { return row.Int64(0); }, "PRAGMA schema_version");
  BV_RETURN_IF_ERROR(version);
  if (version->empty()) return Fail(ErrorKind::Io, "no schema version");
  return version->front();
}

// Takes the history's tables and indexes out of the file's schema, on a connection of its own:
// their pages are left unread (deleting rows or dropping a table reads every page, and a
// damaged one fails), and a new connection reads the schema afresh. The schema's version goes
// up with it, so every other connection reads the schema again before its next statement.
Result<void> forgetHistoryTables(std::string_view path) {
  Result<Database> surgery = Database::Open(path);
  BV_RETURN_IF_ERROR(surgery);
  surgery->RetryWhenBusy(std::chrono::milliseconds(5000));
  Result<int64_t> version = schemaVersion(*surgery);
  BV_RETURN_IF_ERROR(version);
  BV_RETURN_IF_ERROR(surgery->ExecScript("PRAGMA writable_schema=ON"));
  Result<Transaction> tx = Transaction::Begin(*surgery, Transaction::Mode::Immediate);
  BV_RETURN_IF_ERROR(tx);
  for (std::string_view table : kHistoryTables) {
    Result<ExecResult> gone = surgery->Exec("DELETE FROM sqlite_master WHERE tbl_name=?1", table);
    BV_RETURN_IF_ERROR(gone);
  }
  BV_RETURN_IF_ERROR(surgery->ExecScript("PRAGMA schema_version=" + std::to_string(*version + 1)));
  return tx->Commit();
}

// The first line of SQLite's check of the file: "ok" when whole.
Result<std::string> quickCheck(Database& db) {
  Result<std::vector<std::string>> lines = QueryRows<std::string>(
      db, [](const Statement& row) { return row.Text(0); }, "PRAGMA quick_check");
  BV_RETURN_IF_ERROR(lines);
  return lines->empty() ? std::string("ok") : lines->front();
}

}  // namespace

std::optional<std::string> Store::Damage() const {
  return DamageOf(fileName_);
}

Result<void> Store::startHistoryAfresh(Database& db) {
  BV_RETURN_IF_ERROR(forgetHistoryTables(fileName_));
  // The pages the history held now belong to nothing: the file is written anew from what
  // remains. A failure here means damage outside the history, which the check below reports.
  (void)db.ExecScript("VACUUM");
  BV_RETURN_IF_ERROR(db.ExecScript(kSchema));
  BV_RETURN_IF_ERROR(EnsureRollup(db));
  Result<std::string> check = quickCheck(db);
  BV_RETURN_IF_ERROR(check);
  if (*check != "ok") {
    return Fail(ErrorKind::Damaged,
                "The history was deleted, but " + fileName_ + " is damaged elsewhere too (" +
                    *check +
                    "). To start afresh, quit Brelvane, move this file somewhere else and open "
                    "Brelvane again.");
  }
  ForgetDamage(fileName_);
  return Ok();
}

void Store::Close() {
  std::call_once(closeOnce_, [this] {
    logQueue_->Close();
    if (writerThread_.joinable()) writerThread_.join();
    checkpointer_->Stop();
    insert_ = Statement{};
    rollupStatements_.reset();
    keeper_->Reset();
    writer_.Close();
    readers_->Close();
    Locked(db_)->Close();
  });
}

}  // namespace brelvane
