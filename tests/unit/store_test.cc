// Opening the store: files and permissions, the schema, the migration of older databases, and
// the generic row reader.
#include "core/store/store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/unit/store_fixture.h"

namespace brelvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// kEntry1, kEntry3 and kEntry4 take catalogue addresses by position in BuiltinLists(), so they
// follow the catalogue's order; the migration tests rely on them being built-in addresses.
const std::string kEntry1 = std::string(BuiltinLists()[0].URL);
const std::string kEntry3 = std::string(BuiltinLists()[2].URL);
const std::string kEntry4 = std::string(BuiltinLists()[3].URL);
// Addresses that older versions shipped as built-in lists. Migration deletes rows with these URLs
// and passes their enabled state on to the catalogue list that replaces them.
const std::string kOldHosts = "https://raw.githubusercontent.com/Marrowfield/hosts/master/hosts";
const std::string kUrlhaus =
    "https://malware-filter.gitlab.io/malware-filter/urlhaus-filter-domains.txt";
const std::string kPhishing =
    "https://malware-filter.gitlab.io/malware-filter/phishing-filter-domains.txt";

// The lists table as versions before categories created it.
const std::string kLegacyLists =
    "CREATE TABLE lists(id INTEGER PRIMARY KEY, name TEXT NOT NULL, url TEXT NOT NULL UNIQUE, "
    "enabled INTEGER NOT NULL, domains INTEGER NOT NULL DEFAULT 0, updated_at INTEGER, error TEXT);"
    "CREATE TABLE queries(id INTEGER PRIMARY KEY, ts INTEGER NOT NULL, client TEXT NOT NULL, "
    "domain TEXT NOT NULL, qtype INTEGER NOT NULL, action INTEGER NOT NULL, source TEXT, "
    "latency_ms INTEGER NOT NULL);";

// Wraps text in single quotes to make an SQL literal. Embedded quotes are not doubled, so the text
// passed in must contain none.
std::string sqlText(std::string_view text) {
  return '\'' + std::string(text) + '\'';
}

// Fills only id, name, url and enabled, so domains takes its default and updated_at and error stay
// NULL. For example, insertList(2, "Old hosts", kOldHosts, true) gives VALUES(2,'Old
// hosts','<url>',1).
std::string insertList(int id, std::string_view name, std::string_view url, bool enabled) {
  return "INSERT INTO lists(id,name,url,enabled) VALUES(" + std::to_string(id) + "," +
         sqlText(name) + "," + sqlText(url) + "," + (enabled ? "1" : "0") + ");";
}

// Every column but source is fixed (ts 1, qtype 1, action 1, latency 0), so the migration tests
// can follow only how a source name is renamed.
std::string insertQuery(std::string_view source) {
  return "INSERT INTO queries(ts,client,domain,qtype,action,source,latency_ms) "
         "VALUES(1,'10.0.0.2','ads.example',1,1," +
         sqlText(source) + ",0);";
}

// A failed read is recorded as a non-fatal failure and yields an empty vector, so a caller's size
// assertion fails instead of dereferencing an error.
std::vector<BlockList> lists(Store& store) {
  Result<std::vector<BlockList>> l = store.Lists();
  EXPECT_TRUE(l.ok()) << l.error();
  return l.ok() ? *l : std::vector<BlockList>{};
}

// Returns a pointer into the given vector, valid only while that vector lives, or nullptr when no
// list has exactly this URL. Callers that dereference the result directly assume that the list
// exists.
const BlockList* byURL(const std::vector<BlockList>& all, std::string_view url) {
  for (const BlockList& l : all) {
    if (l.URL == url) return &l;
  }
  return nullptr;
}

// The expected strings show the rule: letters, digits, '-', '.', '_', '~' and '/' pass through,
// and every other byte becomes %XX in upper-case hex. That includes '%' itself (%25), so an
// existing escape is not decoded, and '?', '=' and '#', so SQLite does not read them as URI
// parameters or a fragment. A two-byte UTF-8 character gives two escapes.
TEST(SqliteURI, EncodesEverythingOutsideTheUnreservedSetAndSlash) {
  EXPECT_EQ(SqliteURI("/Users/a/Library/Application Support/Brelvane/brelvane.db"),
            "file:/Users/a/Library/Application%20Support/Brelvane/brelvane.db");
  EXPECT_EQ(SqliteURI("/x/a?mode=ro#b%41~_.-"), "file:/x/a%3Fmode%3Dro%23b%2541~_.-");
  EXPECT_EQ(SqliteURI("rel/\xC3\xA9"), "file:rel/%C3%A9");
}

TEST_F(StoreTest, NewDatabaseHasSchemaCatalogueAndSeedMarker) {
  Store& store = open();
  EXPECT_TRUE(std::filesystem::exists(path_)) << "opened some other file than " << path_;

  // Tables are listed by rowid, which is their creation order, so reordering the schema statements
  // breaks this expectation.
  EXPECT_THAT(texts("SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid"),
              ElementsAre("queries", "connections", "alerts", "known_items", "rules", "lists",
                          "settings", "device_names", "hidden_devices", "query_hours",
                          "query_client_hours", "query_minutes", "query_clients"));
  // Indexes that SQLite creates for UNIQUE and PRIMARY KEY constraints have NULL sql, so this
  // filter keeps only the indexes the schema creates by name.
  EXPECT_THAT(texts("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                    "ORDER BY rowid"),
              ElementsAre("queries_ts", "queries_domain", "queries_client"));
  EXPECT_THAT(
      texts("SELECT name FROM pragma_table_info('lists') ORDER BY cid"),
      ElementsAre("id", "name", "url", "enabled", "domains", "updated_at", "error", "category"));
  // WAL mode is recorded in the database file, so any connection to the file reports it.
  EXPECT_THAT(texts("PRAGMA journal_mode"), ElementsAre("wal"));

  std::vector<BlockList> all = lists(store);
  // Seeding copies the catalogue in order: ids 1 to 7, only the first four enabled, no domains
  // counted, no update time, no error, and each list flagged built-in.
  ASSERT_EQ(all.size(), 7u);
  for (size_t i = 0; i < all.size(); ++i) {
    const CatalogueList& entry = BuiltinLists()[i];
    SCOPED_TRACE(entry.Name);
    EXPECT_EQ(all[i].ID, static_cast<int64_t>(i + 1));
    EXPECT_EQ(all[i].Name, entry.Name);
    EXPECT_EQ(all[i].URL, entry.URL);
    EXPECT_EQ(all[i].Enabled, i < 4);
    EXPECT_EQ(all[i].Category, entry.Category);
    EXPECT_EQ(all[i].Domains, 0);
    EXPECT_FALSE(all[i].UpdatedAt.has_value());
    EXPECT_FALSE(all[i].Error.has_value());
    EXPECT_TRUE(all[i].BuiltIn);
    EXPECT_TRUE(entry.URL.starts_with("https://"));
  }
  // Marker "3" records that seeding has run; the seeding tests below show that any other value
  // makes the next open seed again.
  Result<std::optional<std::string>> seeded = store.Setting("lists_seeded");
  ASSERT_TRUE(seeded.ok());
  EXPECT_EQ(seeded->value_or(""), "3");
}

TEST_F(StoreTest, NewFolderIsPrivateAndDatabaseFilesOwnerOnly) {
  // The path has a space and two folders that do not exist yet, so opening must create both
  // levels.
  path_ = folder_ + "/data dir/nested/brelvane.db";
  Store& store = open();
  store.Log(LogEntry{1, "10.0.0.2", "example.com", 1, LogAction::Forwarded, std::nullopt, 3});
  store.Close();  // the writer has written, so the -wal file exists too

  struct stat st {};
  // Each created level is checked, not only the deepest one.
  for (std::string folder : {folder_ + "/data dir", folder_ + "/data dir/nested"}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  for (std::string file : {path_, path_ + "-wal", path_ + "-shm"}) {
    if (::stat(file.c_str(), &st) != 0) continue;  // a clean close may remove -wal and -shm
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(StoreTest, ExistingReadableDatabaseIsTightened) {
  // A database file that already exists and is readable by group and others; opening must narrow
  // it to owner read and write.
  int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::chmod(path_.c_str(), 0644);
  open();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A second program that opens and closes the database (a second launch, a sqlite3 session, a
// backup tool) finds the running instance's locks in place, so it neither checkpoints nor
// deletes the log under it: rows stored afterwards survive the instance being killed.
TEST_F(StoreTest, AnotherProgramClosingTheDatabaseLeavesTheRunningLogInPlace) {
  // A forked child plays the running instance. The parent opens and closes its own connection in
  // between, then kills the child without a close and counts the rows that the file still holds.
  constexpr int kEntries = 300;
  // toChild carries the parent's go signal 'g'; fromChild carries 'o' or 'x' for the open result,
  // then 's' once every entry is stored.
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {  // the running instance
    std::atomic<int> stored{0};
    StoreOptions options;
    // A short writer tick makes batches flush quickly. OnFlush counts only successful flushes, so
    // stored reaches kEntries only after every entry is committed.
    options.WriterTick = std::chrono::milliseconds(10);
    options.OnFlush = [&](size_t n, const Result<void>& outcome) {
      if (outcome) stored += static_cast<int>(n);
    };
    Result<std::unique_ptr<Store>> store = OpenStore(path_, options);
    char signal = store ? 'o' : 'x';
    // 'x' is sent before exiting on a failed open, so the parent's read returns and its assertion
    // fails instead of blocking.
    if (::write(fromChild[1], &signal, 1) != 1 || !store) ::_exit(1);
    // Nothing is logged until the parent's side connection has opened and closed, so that close
    // happens while the child holds the log.
    if (::read(toChild[0], &signal, 1) != 1) ::_exit(1);
    for (int i = 0; i < kEntries; ++i) {
      (*store)->Log(LogEntry{i, "10.0.0.2", "example.com", 1, LogAction::Forwarded, {}, 1});
    }
    while (stored < kEntries) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    signal = 's';
    if (::write(fromChild[1], &signal, 1) != 1) ::_exit(1);
    // The child stays alive with its connection and locks held until SIGKILL; it never closes the
    // store, so it never checkpoints.
    for (;;) ::pause();
  }
  char signal = 0;
  ASSERT_EQ(::read(fromChild[0], &signal, 1), 1);
  ASSERT_EQ(signal, 'o');
  {
    // The block scope closes this connection before the child logs; at this point it sees 0 rows.
    Database other = side();
    EXPECT_EQ(QueryRows<int64_t>(
                  other, [](const Statement& row) { return row.Int64(0); },
                  "SELECT count(*) FROM queries")
                  .value_or({}),
              std::vector<int64_t>{0});
  }  // closed: the last user as far as the file's locks tell
  signal = 'g';
  ASSERT_EQ(::write(toChild[1], &signal, 1), 1);
  ASSERT_EQ(::read(fromChild[0], &signal, 1), 1);
  EXPECT_EQ(signal, 's');
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // All four pipe ends are closed only after the child has been reaped.
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
  EXPECT_EQ(count("SELECT count(*) FROM queries"), kEntries);
}

TEST_F(StoreTest, OpenFailsOnWhatIsNotADatabase) {
  {
    // 4096 bytes of 'x' carry no SQLite header, so SQLite reports "file is not a database".
    std::ofstream junk(path_);
    junk << std::string(4096, 'x');
  }
  Result<std::unique_ptr<Store>> opened = OpenStore(path_);
  ASSERT_FALSE(opened.ok());
  EXPECT_THAT(opened.error(), HasSubstr("not a database"));

  // A directory and an empty path must both fail to open as well.
  EXPECT_FALSE(OpenStore(folder_).ok()) << "a folder is no database";
  EXPECT_FALSE(OpenStore("").ok());
}

// A file that cannot be opened is named, with what is wrong and what to do; SQLite's own words
// stay in brackets and the kind tells the caller what happened.
TEST_F(StoreTest, AFileThatCannotBeOpenedIsExplained) {
  // Each case prepares the files, opens c.path, and checks the error kind and that every fragment
  // in says occurs somewhere in the message.
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string path;
    ErrorKind kind;
    std::vector<std::string> says;
  };
  // A directory at a .db path, which SQLite cannot open as a database file.
  const std::string folderAsFile = folder_ + "/folder.db";
  const Case cases[] = {
      {"not a database",
       [&] {
         std::ofstream junk(path_);
         junk << std::string(4096, 'x');
       },
       path_,
       ErrorKind::Damaged,
       {"Brelvane could not open its database " + path_ + ": ",
        "the file is damaged, or it is not one of Brelvane’s (file is not a database)",
        "move this file somewhere else and open Brelvane again"}},
      {"a database whose first page was overwritten",
       [&] {
         // Builds a real database, then closes and releases the store so no connection holds the
         // file. It then overwrites the first 100 bytes, the SQLite header, in place: opening with
         // in|out does not truncate the file.
         open();
         store_->Close();
         store_.reset();
         std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
         file.write(std::string(100, '\xA5').data(), 100);
       },
       path_,
       ErrorKind::Damaged,
       {path_, "the file is damaged"}},
      {"a folder in place of the file",
       [&] { std::filesystem::create_directory(folderAsFile); },
       folderAsFile,
       ErrorKind::Denied,
       {folderAsFile, "Brelvane may not read or write it (unable to open database file)",
        "its folder " + folder_ + " belong to you"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The database and its -wal and -shm files are removed before each case so nothing left by an
    // earlier case is reopened.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
    c.prepare();
    Result<std::unique_ptr<Store>> opened = OpenStore(c.path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.kind(), c.kind);
    for (const std::string& words : c.says) EXPECT_THAT(opened.error(), HasSubstr(words));
  }
}

// The kinds the store's callers act on come from SQLite's codes, never from its words.
TEST_F(StoreTest, DatabaseErrorsCarryTheKindTheirCallersActOn) {
  Database db = side();
  ASSERT_TRUE(db.ExecScript("CREATE TABLE u(k TEXT PRIMARY KEY, v BLOB);"
                            "INSERT INTO u VALUES('a', x'00');")
                  .ok());
  const struct {
    const char* what;
    const char* sql;
    ErrorKind kind;
  } cases[] = {
      {"a second row with the same key", "INSERT INTO u VALUES('a', x'01')", ErrorKind::Exists},
      {"a row that does not fit",
       "PRAGMA max_page_count=1; INSERT INTO u VALUES('b', zeroblob(1e6))", ErrorKind::Full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(db.ExecScript(c.sql).kind(), c.kind);
  }
}

// Pages of the query log overwritten on disk: reading them fails as damage, which the store
// remembers whichever connection met it; deleting the history drops its tables unread and
// makes them anew, keeping settings, rules and lists, and the log is written again.
TEST_F(StoreTest, DamagedHistoryPagesAreNoticedAndDeletingTheHistoryRecovers) {
  Store& first = open();
  // A setting and a rule are stored before the damage so the test can show that deleting the
  // history keeps them.
  ASSERT_TRUE(first.SetSetting("kept", "yes").ok());
  ASSERT_TRUE(first.SetRule("ads.example", RuleKind::Block, 1).ok());
  // Close and reset so that no connection holds the file while its pages are edited.
  store_->Close();
  store_.reset();
  // The last 20 leaves of the query log, where its newest rows and the next inserts go.
  ASSERT_TRUE(DamageTableLeaves(path_, "queries", kQueryRowsOfI, 20));

  Store& store = open();
  // Opening does not scan pages; Damage() stays empty until a read meets a bad page.
  EXPECT_EQ(store.Damage(), std::nullopt) << "nothing has read a damaged page yet";
  Result<std::vector<LogRow>> log = store.QueryLog(LogFilter{}, {});
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.kind(), ErrorKind::Damaged);
  // Damage() keeps SQLite's message, which contains "malformed".
  ASSERT_TRUE(store.Damage().has_value());
  EXPECT_THAT(*store.Damage(), HasSubstr("malformed"));

  ASSERT_TRUE(store.ClearLog().ok());
  EXPECT_EQ(store.Damage(), std::nullopt);
  log = store.QueryLog(LogFilter{}, {});
  ASSERT_TRUE(log.ok()) << log.error();
  EXPECT_TRUE(log->empty());
  // value_or(std::nullopt) turns a failed read into nullopt, so a read error also fails the
  // comparison.
  EXPECT_EQ(store.Setting("kept").value_or(std::nullopt), "yes");
  Result<std::vector<Rule>> rules = store.Rules();
  ASSERT_TRUE(rules.ok()) << rules.error();
  ASSERT_EQ(rules->size(), 1u);
  // All seven seeded lists survive the deletion of the history.
  EXPECT_EQ(lists(store).size(), 7u);

  store.Log(LogEntry{2, "10.0.0.2", "after.example", 1, LogAction::Forwarded, std::nullopt, 0});
  // The writer is asynchronous, so the test polls until the entry reaches the new queries table.
  EXPECT_TRUE(waitForCount("SELECT COUNT(*) FROM queries WHERE domain='after.example'", 1));
  Result<brelvane::Overview> overview = store.Overview(0, 10, 1);
  EXPECT_TRUE(overview.ok()) << overview.error();
  // An integrity check of "ok" shows that no damaged page remains anywhere in the file, and
  // reading the overview must not bring the damage back.
  EXPECT_EQ(texts("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(store.Damage(), std::nullopt);
}

// Deleting the history needs no damage noticed first, and says when damage remains outside the
// history: the file is then reported damaged still, never whole.
TEST_F(StoreTest, DeletingTheHistorySaysWhetherTheFileIsWholeAgain) {
  // Column list and SELECT that produce known_items rows of kind 'device', keyed 'key' || i with
  // first_seen i, in the form DamageTableLeaves takes alongside kQueryRowsOfI.
  const std::string known = "(kind,key,first_seen) SELECT 'device', 'key' || i, i";
  struct Case {
    const char* what;
    bool noticed;    // read before the deletion
    bool elsewhere;  // also outside the history
  };
  // The remaining combination, damage noticed in the history only, is covered by the previous
  // test.
  for (const Case& c : {Case{"history, not yet noticed", false, false},
                        Case{"history and elsewhere, noticed", true, true},
                        Case{"history and elsewhere, not yet noticed", false, true}}) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new file. ForgetDamage drops the damage remembered for path_ by an
    // earlier case.
    if (store_) store_->Close();
    store_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
    ForgetDamage(path_);
    open();
    store_->Close();
    store_.reset();
    if (c.elsewhere) {
      ASSERT_TRUE(DamageTableLeaves(path_, "known_items", known, 10));
    }
    ASSERT_TRUE(DamageTableLeaves(path_, "queries", kQueryRowsOfI, 20));
    Store& store = open();
    // When noticed is set, a read meets the damage before ClearLog runs.
    if (c.noticed) {
      EXPECT_EQ(store.QueryLog(LogFilter{}, {}).kind(), ErrorKind::Damaged);
    }

    Result<void> cleared = store.ClearLog();
    // With known_items also damaged, ClearLog fails as Damaged whether or not the damage was
    // noticed first, and Damage() stays set; continue skips the checks for a whole file.
    if (c.elsewhere) {
      EXPECT_EQ(cleared.kind(), ErrorKind::Damaged);
      EXPECT_THAT(cleared.error(), HasSubstr("damaged elsewhere too"));
      EXPECT_TRUE(store.Damage().has_value());
      continue;
    }
    ASSERT_TRUE(cleared.ok()) << cleared.error();
    EXPECT_EQ(store.Damage(), std::nullopt);
    Result<std::vector<LogRow>> log = store.QueryLog(LogFilter{}, {});
    ASSERT_TRUE(log.ok()) << log.error();
    EXPECT_TRUE(log->empty());
    EXPECT_EQ(texts("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
  // Drops the damage remembered for path_ after the last case, which left damage in known_items.
  ForgetDamage(path_);
}

TEST_F(StoreTest, ReopeningChangesNothingAndKeepsTheUsersChoices) {
  Store& store = open();
  // List 2 is disabled, list 5 removed and a custom list added. After reopening there are still 7
  // lists, 6 built-ins plus "Mine", because marker "3" stops seeding.
  ASSERT_TRUE(store.SetListEnabled(2, false).ok());
  ASSERT_TRUE(store.RemoveList(5).ok());
  Result<int64_t> mine = store.AddList("Mine", "https://lists.example/mine.txt", "custom");
  ASSERT_TRUE(mine.ok());
  reopen();

  std::vector<BlockList> all = lists(*store_);
  ASSERT_EQ(all.size(), 7u);  // 5 stays removed while the seed marker holds
  EXPECT_EQ(byURL(all, BuiltinLists()[4].URL), nullptr);
  EXPECT_FALSE(byURL(all, BuiltinLists()[1].URL)->Enabled);
  EXPECT_EQ(byURL(all, "https://lists.example/mine.txt")->Category, "custom");
}

// Anything but exactly "3" seeds again: a removed built-in list comes back (with a new id), a
// disabled one stays disabled.
TEST_F(StoreTest, SeedMarkerOtherThanExactlyThreeSeedsAgain) {
  // The marker is compared as an exact string: a leading zero, a space on either side, an older
  // value and an empty string all make the store seed again.
  for (std::string marker : {"03", " 3", "3 ", "2", ""}) {
    SCOPED_TRACE("marker '" + marker + "'");
    Store& store = open();
    ASSERT_TRUE(store.SetListEnabled(2, false).ok());
    ASSERT_TRUE(store.RemoveList(5).ok());
    ASSERT_TRUE(store.SetSetting("lists_seeded", marker).ok());
    reopen();

    std::vector<BlockList> all = lists(*store_);
    ASSERT_EQ(all.size(), 7u);
    const BlockList* restored = byURL(all, BuiltinLists()[4].URL);
    ASSERT_NE(restored, nullptr);
    // Ids 1 to 7 were used and 5 was removed, so the reinserted row gets max(id) + 1 = 8.
    EXPECT_EQ(restored->ID, 8);
    // Catalogue index 4 is outside the default-enabled first four, so the restored list comes back
    // disabled.
    EXPECT_FALSE(restored->Enabled);
    // Seeding again does not re-enable rows that still exist.
    EXPECT_FALSE(byURL(all, BuiltinLists()[1].URL)->Enabled);
    EXPECT_EQ(store_->Setting("lists_seeded")->value_or(""), "3");
    // The fixture is restarted between markers so each marker starts from a new store.
    TearDown();
    SetUp();
  }
}

// A database of an earlier version: no category column, old built-in addresses and names.
TEST_F(StoreTest, LegacyDatabaseMigrates) {
  // Row 1 carries a catalogue address under an old name. Rows 2 to 4 carry addresses that are no
  // longer built in, rows 5 and 6 are the user's own, and the two log rows name the old list 1 and
  // the user's list 5.
  sideExec(kLegacyLists + insertList(1, "Pellucor ads and trackers", kEntry1, false) +
           insertList(2, "Old hosts", kOldHosts, true) + insertList(3, "Urlhaus", kUrlhaus, true) +
           insertList(4, "Phishing", kPhishing, false) +
           insertList(5, "Scam sites", "https://lists.example/scam.txt", true) +
           insertList(6, "My own", "https://lists.example/mine.txt", false) +
           insertQuery("Pellucor ads and trackers") + insertQuery("Scam sites"));
  Store& store = open();

  std::vector<BlockList> all = lists(store);
  // 3 rows kept (1, 5, 6) + 6 catalogue entries added (2 to 7) = 9; rows 2 to 4 are deleted.
  ASSERT_EQ(all.size(), 9u);  // 1, 5, 6 kept; 2-4 replaced; catalogue 2-7 added
  const BlockList* multi = byURL(all, kEntry1);
  EXPECT_EQ(multi->ID, 1);
  // The row keeps id 1 but takes the catalogue's name and category.
  EXPECT_EQ(multi->Name, "Pellucor Multi Normal");
  EXPECT_EQ(multi->Category, "ads");
  // Row 1 was disabled, but the enabled state of the list it replaces wins.
  EXPECT_TRUE(multi->Enabled) << "the replaced hosts list was enabled";
  const BlockList* tif = byURL(all, kEntry3);
  ASSERT_NE(tif, nullptr);
  EXPECT_TRUE(tif->Enabled) << "one of the two replaced lists was enabled";
  for (const std::string& gone : {kOldHosts, kUrlhaus, kPhishing}) {
    EXPECT_EQ(byURL(all, gone), nullptr) << gone;
  }
  const BlockList* scam = byURL(all, "https://lists.example/scam.txt");
  // Renaming goes by address only, so a user list that shares a catalogue list's old name keeps
  // that name, and it is marked custom and not built-in.
  EXPECT_EQ(scam->Name, "Scam sites") << "only the catalogue address is renamed";
  EXPECT_EQ(scam->Category, "custom");
  EXPECT_FALSE(scam->BuiltIn);
  EXPECT_EQ(byURL(all, "https://lists.example/mine.txt")->Category, "custom");

  // The log follows the rename of the built-in list; the user's "Scam sites" keeps its history.
  EXPECT_THAT(texts("SELECT source FROM queries ORDER BY id"),
              ElementsAre("Pellucor Multi Normal", "Scam sites"));
  // The counts made from the old rows follow the rename too.
  const std::vector<std::string> renamed = {"Pellucor Multi Normal"};
  // The counting query finds the old log row under the new name.
  EXPECT_EQ(store.StoppedBy(renamed, 0).value_or(StoppedCount{}), (StoppedCount{1, 1}));
  EXPECT_EQ(store.Setting("lists_seeded")->value_or(""), "3");
}

TEST_F(StoreTest, ReplacedListsAllDisabledDisableTheirReplacement) {
  // The replacement was enabled, but every list it replaces was disabled, so it ends up disabled.
  sideExec(kLegacyLists + insertList(1, "Pellucor Threat Intelligence Feeds Mini", kEntry3, true) +
           insertList(2, "Urlhaus", kUrlhaus, false) + insertList(3, "Phishing", kPhishing, false));
  Store& store = open();
  std::vector<BlockList> all = lists(store);
  EXPECT_FALSE(byURL(all, kEntry3)->Enabled);
  EXPECT_EQ(byURL(all, kUrlhaus), nullptr);
  EXPECT_EQ(byURL(all, kPhishing), nullptr);
  // kEntry1 was not in the old file, so it is added with its catalogue default: enabled, as one of
  // the first four.
  EXPECT_TRUE(byURL(all, kEntry1)->Enabled) << "untouched catalogue entries keep their default";
}

TEST_F(StoreTest, OldNameOnCatalogueAddressIsRenamedWithItsLogEvenAfterSeeding) {
  open();
  store_->Close();
  // After a normal seeded open, an old name is written back onto a catalogue address through a
  // side connection.
  sideExec("UPDATE lists SET name='Scam sites' WHERE url=" + sqlText(kEntry4) + ";" +
           insertQuery("Scam sites") + insertQuery("Some other list"));
  reopen();
  // The rename runs on every open, not only while seeding, and it renames the log rows of the old
  // name while leaving other sources alone.
  EXPECT_EQ(byURL(lists(*store_), kEntry4)->Name, "The Block List Project Scam");
  EXPECT_THAT(texts("SELECT source FROM queries ORDER BY id"),
              ElementsAre("The Block List Project Scam", "Some other list"));
}

// A failing seeding transaction leaves nothing of itself, not even the marker, so the next open
// seeds again; what ran before it (the schema, the column) stays.
TEST_F(StoreTest, FailedSeedingRollsBackAndRunsAgainNextOpen) {
  // The trigger aborts every insert into lists, so seeding fails inside its transaction.
  sideExec(kLegacyLists + insertList(1, "Urlhaus", kUrlhaus, true) +
           "CREATE TRIGGER refuse BEFORE INSERT ON lists BEGIN SELECT RAISE(ABORT,'no inserts'); "
           "END;");
  Result<std::unique_ptr<Store>> failed = OpenStore(path_);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), HasSubstr("no inserts"));
  // The Urlhaus row is still there because its deletion was rolled back, and settings holds no
  // marker, but the category column added before the transaction remains.
  EXPECT_EQ(count("SELECT COUNT(*) FROM lists WHERE url=" + sqlText(kUrlhaus)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('lists') WHERE name='category'"), 1);

  // With the trigger gone, seeding runs from the start: 7 lists, and Urlhaus's enabled state
  // passes to kEntry3.
  sideExec("DROP TRIGGER refuse;");
  Store& store = open();
  std::vector<BlockList> all = lists(store);
  EXPECT_EQ(all.size(), 7u);
  EXPECT_TRUE(byURL(all, kEntry3)->Enabled);
}

TEST_F(StoreTest, OperationsAfterCloseFailAndLogDrops) {
  Store& store = open();
  store.Close();
  // A second Close must be harmless.
  store.Close();
  store.Log(LogEntry{1, "10.0.0.2", "late.example", 1, LogAction::Forwarded, std::nullopt, 0});
  EXPECT_EQ(store.DroppedLogEntries(), 1u) << "an entry the closed queue refused is a drop";
  // Each operation passes the database's error on unchanged: text and kind.
  const std::vector<std::pair<const char*, std::function<Error()>>> operations = {
      {"Rules", [&] { return store.Rules().failure(); }},
      {"RuleMap", [&] { return store.RuleMap().failure(); }},
      {"Setting", [&] { return store.Setting("k").failure(); }},
      {"SetSetting", [&] { return store.SetSetting("k", "v").failure(); }},
      {"DeviceNames", [&] { return store.DeviceNames().failure(); }},
      {"HiddenDevices", [&] { return store.HiddenDevices().failure(); }},
      {"AddAlert", [&] { return store.AddAlert("k", "t", "d", std::nullopt, "key", 1).failure(); }},
      {"Alerts", [&] { return store.Alerts().failure(); }},
      {"Lists", [&] { return store.Lists().failure(); }},
      {"Counts", [&] { return store.Counts(0).failure(); }},
      {"ClearLog", [&] { return store.ClearLog().failure(); }},
  };
  // Each operation must fail with exactly "database is closed" and kind Io.
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    Error error = operation();
    EXPECT_EQ(error.message, "database is closed");
    EXPECT_EQ(error.kind, ErrorKind::Io);
  }
  // The entry logged after Close never reached the file.
  EXPECT_EQ(count("SELECT COUNT(*) FROM queries"), 0);
}

// ---- The generic row reader ----

class RowReaderTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db_ = side();
    // Three rows, the second with NULL b, serve the reader tests.
    ASSERT_TRUE(db_.ExecScript("CREATE TABLE t(a INTEGER, b TEXT);"
                               "INSERT INTO t VALUES(1,'one'),(2,NULL),(3,'three');")
                    .ok());
  }
  Database db_;
};

TEST_F(RowReaderTest, NoMatchIsAnEmptyListAndRowsComeInOrder) {
  auto text = [](const Statement& row) { return row.OptText(1); };
  Result<std::vector<std::optional<std::string>>> none =
      QueryRows<std::optional<std::string>>(db_, text, "SELECT * FROM t WHERE a > ?1", 10);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  Result<std::vector<std::optional<std::string>>> all =
      QueryRows<std::optional<std::string>>(db_, text, "SELECT * FROM t ORDER BY a");
  ASSERT_TRUE(all.ok());
  // OptText maps NULL to nullopt; ORDER BY a fixes the order.
  EXPECT_THAT(*all, ElementsAre("one", std::nullopt, "three"));
}

TEST_F(RowReaderTest, FailedQueryOrConverterYieldsTheErrorAndNoRows) {
  auto id = [](const Statement& row) { return row.Int64(0); };
  Result<std::vector<int64_t>> bad = QueryRows<int64_t>(db_, id, "SELECT * FROM missing");
  ASSERT_FALSE(bad.ok());
  // A failed prepare returns SQLite's message as the error.
  EXPECT_THAT(bad.error(), HasSubstr("no such table"));

  // A converter returning Result stops the read at row 2's NULL, and the whole result is that
  // error, with no partial rows.
  auto refuseNull = [](const Statement& row) -> Result<std::string> {
    if (row.IsNull(1)) return Fail(ErrorKind::Invalid, "null b");
    return row.Text(1);
  };
  Result<std::vector<std::string>> converted =
      QueryRows<std::string>(db_, refuseNull, "SELECT * FROM t ORDER BY a");
  ASSERT_FALSE(converted.ok());
  EXPECT_EQ(converted.error(), "null b");
}

// Explicit lengths: embedded NULs and bytes that are not UTF-8 survive; empty stays empty.
TEST_F(RowReaderTest, TextIsBoundAndReadWithItsLength) {
  // Built with an explicit length, so the bytes after the embedded NUL are kept.
  const std::string odd("a\0b\xff\xfe", 5);
  ASSERT_TRUE(
      db_.Exec("INSERT INTO t VALUES(?1,?2),(?3,?4)", 10, odd, 11, std::string_view()).ok());
  auto pair = [](const Statement& row) { return std::make_pair(row.IsNull(0), row.Text(0)); };
  Result<std::vector<std::pair<bool, std::string>>> rows =
      QueryRows<std::pair<bool, std::string>>(db_, pair, "SELECT b FROM t WHERE a>=10 ORDER BY a");
  ASSERT_TRUE(rows.ok());
  EXPECT_THAT(*rows, ElementsAre(std::make_pair(false, odd), std::make_pair(false, "")));
}

}  // namespace
}  // namespace brelvane::testing
