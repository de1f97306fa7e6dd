/*
 * Exercises the engine's block lists against a loopback HTTP host whose replies, status codes and
 * timing each test controls. BlockListsTest removes the built-in lists from the store in SetUp.
 * Each test then adds lists straight to the store and writes their files at the test peer's
 * listPath. It either rebuilds the index or calls RefreshLists, then checks verdicts, stored
 * records and per-path request counts. ListHost counts a request before it can block on a held
 * path, so a test can wait for a download to start, change lists meanwhile, and then release it.
 */
#include <future>

#include "core/lists/lists.h"
#include "tests/fakes/engine_test_peer.h"
#include "tests/fakes/http_server.h"
#include "tests/unit/engine_fixture.h"

namespace brelvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Three days in milliseconds (3 × 86,400,000); a list stamped exactly this long ago is due for
// download, one millisecond less is still fresh.
constexpr int64_t kThreeDaysMS = 259'200'000;

// Lists served on loopback: a path's body and status can be changed while the test runs, and a
// path can be held back until the test releases it.
class ListHost {
 public:
  // Every request goes to serve, which takes mu_, so Serve, Hold and Requests may be called while
  // downloads are in flight.
  ListHost() : server_([this](const fakes::HttpRequest& request) { return serve(request); }) {}
  // Frees any handler still parked on a held path, so it can reply before server_ and the state it
  // reads are destroyed.
  ~ListHost() { Release(); }

  void Serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    // A later call for the same path replaces both status and body; tests use this to switch one
    // list's reply between refreshes.
    replies_[path] = {status, std::move(body)};
  }
  void Hold(const std::string& path) {
    std::lock_guard lock(mu_);
    // Only one path is held at a time: a second Hold replaces the first.
    held_ = path;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_.clear();
    released_.notify_all();
  }
  // Unseen paths read as 0 because operator[] inserts a zero count; the count already includes a
  // request that is still held.
  int Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }
  std::string URL(const std::string& path) const { return server_.url(path); }

 private:
  fakes::HttpReply serve(const fakes::HttpRequest& request) {
    std::unique_lock lock(mu_);
    // Counted before waiting, so Requests reports a held download as started, which the tests'
    // Eventually loops rely on.
    counts_[request.target]++;
    released_.notify_all();
    // Blocks while this path is the held one; once Release clears held_ and notifies, the
    // predicate holds for any request path.
    released_.wait(lock, [&] { return held_ != request.target; });
    auto found = replies_.find(request.target);
    // Paths never given to Serve answer 404, which the engine records as a download error on the
    // list.
    if (found == replies_.end()) return fakes::HttpReply{404, {}, "not found"};
    fakes::HttpReply reply;
    reply.status = found->second.first;
    reply.body = found->second.second;
    return reply;
  }

  std::mutex mu_;
  std::condition_variable released_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::map<std::string, int> counts_;
  std::string held_;
  // Declared last, so it is built after and destroyed before the mutex, condition variable and
  // maps its handler uses.
  fakes::HttpServer server_;
};

class BlockListsTest : public EngineTest {
 protected:
  void SetUp() override {
    Open();
    // The built-in lists point at real hosts; no test may reach them.
    Result<std::vector<BlockList>> lists = engine->Lists();
    ASSERT_TRUE(lists.ok());
    for (const BlockList& list : *lists) ASSERT_TRUE(StoreOf(*engine).RemoveList(list.ID).ok());
  }
  void TearDown() override {
    // Released before the engine is reset, so a download held by a failing test cannot stay
    // blocked in serve during teardown.
    host.Release();
    engine.reset();
  }

  // Adds through the store, so nothing is downloaded and the index is not rebuilt; on failure the
  // test is marked failed and 0 comes back as the id.
  int64_t AddStored(const std::string& name, const std::string& path, const std::string& category,
                    bool enabled = true) {
    Result<int64_t> id = StoreOf(*engine).AddList(name, host.URL(path), category);
    EXPECT_TRUE(id.ok()) << id.error();
    if (!enabled) {
      EXPECT_TRUE(StoreOf(*engine).SetListEnabled(*id, false).ok());
    }
    return id.value_or(0);
  }
  // ASSERT_TRUE here returns only from this helper, so the calling test goes on after a failed
  // write.
  void WriteListFile(int64_t id, const std::string& text) {
    ASSERT_TRUE(WriteFileAtomically(EngineTestPeer(*engine).listPath(id),
                                    EngineTestPeer(*engine).listPath(id) + ".part", text, 0644)
                    .ok());
  }
  // An id missing from engine->Lists() records a failure and yields a default BlockList, so later
  // field checks compare against empty values.
  BlockList ListRecord(int64_t id) {
    Result<std::vector<BlockList>> lists = engine->Lists();
    EXPECT_TRUE(lists.ok());
    for (const BlockList& list : lists.value_or({})) {
      if (list.ID == id) return list;
    }
    ADD_FAILURE() << "no list " << id;
    return {};
  }
  Verdict Check(std::string_view name) { return engine->filter().Check(name); }

  ListHost host;
};

// ---- The index ----

TEST_F(BlockListsTest, ANameOfSeveralListsBelongsToTheLowestIdAndIsAWildcardIfAnyListSaysSo) {
  const int64_t first = AddStored("First", "/first.txt", "ads");
  const int64_t second = AddStored("Second", "/second.txt", "ads");
  // The second list's file is written first, so writing order cannot be what picks the owner; its
  // || line makes shared.example a wildcard.
  WriteListFile(second, "||shared.example^\nonly-second.example\n");
  WriteListFile(first, "0.0.0.0 shared.example\n");
  ASSERT_TRUE(EngineTestPeer(*engine).RebuildListIndex().ok());

  EXPECT_EQ(Check("shared.example"), (Verdict{"blocked-by-list", "First"}));
  // deep.shared.example matches only through the second list's wildcard, yet the verdict names
  // First, the lower id that owns the name.
  EXPECT_EQ(Check("deep.shared.example"), (Verdict{"blocked-by-list", "First"}));
  EXPECT_EQ(Check("only-second.example"), (Verdict{"blocked-by-list", "Second"}));
  // Two distinct names: shared.example counts once although both lists carry it.
  EXPECT_EQ(engine->Status().BlocklistDomains, 2);
}

TEST_F(BlockListsTest, SecurityNamesCountEverySecurityListAndMissingFilesAddNoNames) {
  const int64_t enabledNoFile = AddStored("Scams", "/scams.txt", "security");
  AddStored("Ads", "/ads.txt", "ads");
  const int64_t disabled = AddStored("Malware", "/malware.txt", "security", false);
  WriteListFile(disabled, "malware.example\n");
  ASSERT_TRUE(EngineTestPeer(*engine).RebuildListIndex().ok());

  // Both security lists are named, enabled or not and with or without a file; Ads is left out by
  // its category.
  EXPECT_THAT(EngineTestPeer(*engine).securityNames(), ElementsAre("Scams", "Malware"));
  // Zero: the enabled lists have no files yet and the disabled list's file is not indexed.
  EXPECT_EQ(engine->Status().BlocklistDomains, 0);
  EXPECT_EQ(Check("malware.example").State, kVerdictPass);

  WriteListFile(enabledNoFile, "scam.example\n");
  ASSERT_TRUE(EngineTestPeer(*engine).RebuildListIndex().ok());
  EXPECT_TRUE(engine->IsSecurityBlock("scam.example"));
}

TEST_F(BlockListsTest, TheSweepDeletesOnlyFilesOfListsThatNoLongerExist) {
  const int64_t kept = AddStored("Kept", "/kept.txt", "ads");
  WriteListFile(kept, "kept.example\n");
  const std::string folder = dataDir + "/lists/";
  for (const char* name : {"999.txt", "999.tmp", "notes.txt", "12abc.txt", "-4.txt"}) {
    ASSERT_TRUE(
        WriteFileAtomically(folder + name, folder + name + ".part", "x.example\n", 0644).ok());
  }
  ASSERT_TRUE(EngineTestPeer(*engine).RebuildListIndex().ok());
  // 999 names no list, and -4.txt shows a signed number still counts as a list id; the .tmp file,
  // the non-numeric name and the number followed by letters are left alone.
  EXPECT_FALSE(PathExists(folder + "999.txt"));
  EXPECT_FALSE(PathExists(folder + "-4.txt"));
  EXPECT_TRUE(PathExists(folder + "999.tmp"));
  EXPECT_TRUE(PathExists(folder + "notes.txt"));
  EXPECT_TRUE(PathExists(folder + "12abc.txt"));
  EXPECT_TRUE(PathExists(EngineTestPeer(*engine).listPath(kept)));
}

TEST_F(BlockListsTest, RemovingAListDeletesItsFileAndItsNamesAtOnce) {
  const int64_t id = AddStored("Gone", "/gone.txt", "ads");
  WriteListFile(id, "gone.example\n");
  ASSERT_TRUE(EngineTestPeer(*engine).RebuildListIndex().ok());
  ASSERT_TRUE(Check("gone.example").IsBlocked());

  // No explicit rebuild follows: RemoveList itself drops the file and the names.
  ASSERT_TRUE(engine->RemoveList(id).ok());
  EXPECT_FALSE(PathExists(EngineTestPeer(*engine).listPath(id)));
  EXPECT_EQ(Check("gone.example").State, kVerdictPass);
  EXPECT_THAT(*engine->Lists(), IsEmpty());
}

// ---- Refreshing ----

TEST_F(BlockListsTest, AListIsFreshForLessThanThreeDays) {
  host.Serve("/fresh.txt", "fresh.example\n");
  const int64_t id = AddStored("Fresh", "/fresh.txt", "ads");
  WriteListFile(id, "fresh.example\n");
  // Stamped 259,199,999 ms ago, one millisecond short of three days, so the unforced refresh below
  // must skip it.
  ASSERT_TRUE(StoreOf(*engine).ListRefreshed(id, 1, clock.NowMS() - kThreeDaysMS + 1).ok());

  ASSERT_TRUE(engine->RefreshLists({}, false).ok());
  EXPECT_EQ(host.Requests("/fresh.txt"), 0);

  clock.Advance(1);  // exactly three days old
  ASSERT_TRUE(engine->RefreshLists({}, false).ok());
  EXPECT_EQ(host.Requests("/fresh.txt"), 1);
  // A successful download restamps the list with the fake clock's time.
  EXPECT_EQ(ListRecord(id).UpdatedAt, clock.NowMS());

  // Fresh but without its file: downloaded.
  ASSERT_EQ(unlink(EngineTestPeer(*engine).listPath(id).c_str()), 0);
  ASSERT_TRUE(engine->RefreshLists({}, false).ok());
  EXPECT_EQ(host.Requests("/fresh.txt"), 2);

  // Updated "in the future", as after the clock was set back: stale, however little ahead.
  int requests = 2;
  // Any stamp ahead of the clock, from 1 ms to thirty days, counts as stale, so each pass
  // downloads again and the count climbs from 2 to 6.
  for (int64_t aheadMS : {int64_t{1}, int64_t{60'000}, int64_t{3'600'000}, kThreeDaysMS * 10}) {
    SCOPED_TRACE(aheadMS);
    ASSERT_TRUE(StoreOf(*engine).ListRefreshed(id, 1, clock.NowMS() + aheadMS).ok());
    ASSERT_TRUE(engine->RefreshLists({}, false).ok());
    EXPECT_EQ(host.Requests("/fresh.txt"), ++requests);
  }
}

TEST_F(BlockListsTest, AForcedRefreshDownloadsEveryEnabledListAndNoOther) {
  host.Serve("/a.txt", "a.example\n");
  host.Serve("/b.txt", "||b.example^\n");
  host.Serve("/off.txt", "off.example\n");
  const int64_t a = AddStored("A", "/a.txt", "ads");
  const int64_t b = AddStored("B", "/b.txt", "social");
  AddStored("Off", "/off.txt", "ads", false);
  // Both enabled lists are stamped fresh, so only the force flag can explain their downloads; the
  // disabled one must still be skipped.
  for (int64_t id : {a, b}) ASSERT_TRUE(StoreOf(*engine).ListRefreshed(id, 1, clock.NowMS()).ok());

  ASSERT_TRUE(engine->RefreshLists({}, true).ok());
  EXPECT_EQ(host.Requests("/a.txt"), 1);
  EXPECT_EQ(host.Requests("/b.txt"), 1);
  EXPECT_EQ(host.Requests("/off.txt"), 0);
  // The body is stored byte for byte, the ||...^ syntax included.
  EXPECT_EQ(ReadWholeFile(EngineTestPeer(*engine).listPath(b)), "||b.example^\n");
  EXPECT_EQ(Check("x.b.example"), (Verdict{"blocked-by-list", "B"}));
  EXPECT_FALSE(EngineTestPeer(*engine).ListsRefreshing());
}

TEST_F(BlockListsTest, FailedAndEmptyDownloadsKeepTheOldFileAndNames) {
  const int64_t id = AddStored("Kept", "/kept.txt", "ads");
  WriteListFile(id, "old.example\n");
  // 4 × 86,400,000 = 345,600,000 ms ago, past the three-day limit; with 7 as the stored count, any
  // overwrite on failure would show.
  const int64_t updated = clock.NowMS() - 4 * 86'400'000;
  ASSERT_TRUE(StoreOf(*engine).ListRefreshed(id, 7, updated).ok());
  ASSERT_TRUE(EngineTestPeer(*engine).RebuildListIndex().ok());

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // A 404, a body whose only lines are a comment and a localhost entry, and an empty body: each
  // only sets Error and leaves file, count, stamp and names as they were.
  const Case failures[] = {
      {404, "gone", "Could not download the list: HTTP status 404"},
      {200, "# nothing here\n127.0.0.1 localhost\n", "The download contained no domains"},
      {200, "", "The download contained no domains"},
  };
  for (const Case& c : failures) {
    host.Serve("/kept.txt", c.body, c.status);
    ASSERT_TRUE(engine->RefreshLists({}, true).ok());  // recorded on the list, not returned
    BlockList record = ListRecord(id);
    EXPECT_EQ(record.Error, c.error);
    EXPECT_EQ(record.Domains, 7);
    EXPECT_EQ(record.UpdatedAt, updated);
    EXPECT_EQ(ReadWholeFile(EngineTestPeer(*engine).listPath(id)), "old.example\n");
    EXPECT_TRUE(Check("old.example").IsBlocked());
  }

  // CRLF line ends are accepted: both names count, and the file keeps the body exactly as served.
  host.Serve("/kept.txt", "new.example\r\nalso-new.example\n");
  ASSERT_TRUE(engine->RefreshLists({}, true).ok());
  BlockList record = ListRecord(id);
  // A successful download clears the earlier error.
  EXPECT_EQ(record.Error, std::nullopt);
  EXPECT_EQ(record.Domains, 2);
  EXPECT_EQ(record.UpdatedAt, clock.NowMS());
  EXPECT_EQ(ReadWholeFile(EngineTestPeer(*engine).listPath(id)),
            "new.example\r\nalso-new.example\n");
  // The old names are gone without a separate rebuild.
  EXPECT_FALSE(Check("old.example").IsBlocked());
  EXPECT_TRUE(Check("new.example").IsBlocked());
}

TEST_F(BlockListsTest, WithNoEnabledListARefreshReturnsAtOnce) {
  AddStored("Off", "/off.txt", "ads", false);
  // Returns ok without contacting the host, since the only list is disabled.
  EXPECT_TRUE(engine->RefreshLists({}, true).ok());
  EXPECT_EQ(host.Requests("/off.txt"), 0);
}

TEST_F(BlockListsTest, ARefreshAskedForDuringARefreshGetsOneMorePass) {
  host.Serve("/slow.txt", "slow.example\n");
  host.Serve("/new.txt", "new.example\n");
  AddStored("Slow", "/slow.txt", "ads");
  // Holding the slow list keeps the first refresh running, so the AddList below arrives during it.
  host.Hold("/slow.txt");

  std::future<Result<void>> running =
      std::async(std::launch::async, [this] { return engine->RefreshLists({}, true); });
  // Waits until the held request has been counted, that is until the refresh is inside its
  // download.
  ASSERT_TRUE(Eventually([&] { return host.Requests("/slow.txt") == 1; }));
  EXPECT_TRUE(EngineTestPeer(*engine).ListsRefreshing());
  EXPECT_TRUE(engine->Status().ListsRefreshing);

  // Stored and answered at once, without waiting for the running refresh.
  ASSERT_TRUE(engine->AddList({}, "New", host.URL("/new.txt"), "ads").ok());
  // Zero: the new list is left to the extra pass instead of being downloaded inside AddList.
  EXPECT_EQ(host.Requests("/new.txt"), 0);
  EXPECT_TRUE(EngineTestPeer(*engine).ListsRefreshing());

  host.Release();
  ASSERT_TRUE(running.get().ok());
  // The extra pass ran inside the same RefreshLists call, before its future resolved.
  EXPECT_EQ(host.Requests("/new.txt"), 1);
  EXPECT_EQ(host.Requests("/slow.txt"), 1);  // the extra pass is not forced: slow is fresh now
  EXPECT_TRUE(Check("new.example").IsBlocked());
  EXPECT_TRUE(Check("slow.example").IsBlocked());
  EXPECT_FALSE(EngineTestPeer(*engine).ListsRefreshing());
}

// Ids of removed lists are given again: a download that outlives its list must not land on the
// list that took the id.
TEST_F(BlockListsTest, ALateDownloadOfARemovedListIsNotStoredOnTheListThatTookItsId) {
  host.Serve("/old.txt", "old.example\n");
  host.Serve("/new.txt", "new.example\n");
  const int64_t id = AddStored("Old", "/old.txt", "ads");
  host.Hold("/old.txt");
  std::future<Result<void>> running =
      std::async(std::launch::async, [this] { return engine->RefreshLists({}, true); });
  ASSERT_TRUE(Eventually([&] { return host.Requests("/old.txt") == 1; }));

  // Removing and re-adding while the old download is held makes the new list take the same id.
  ASSERT_TRUE(engine->RemoveList(id).ok());
  ASSERT_TRUE(engine->AddList({}, "New", host.URL("/new.txt"), "ads").ok());
  ASSERT_EQ(ListRecord(id).URL, host.URL("/new.txt")) << "the id was given again";

  host.Release();
  ASSERT_TRUE(running.get().ok());
  // The held reply carrying old.example arrives after the removal and must be dropped rather than
  // written under the reused id.
  EXPECT_FALSE(Check("old.example").IsBlocked());
  EXPECT_EQ(Check("new.example"), (Verdict{"blocked-by-list", "New"}));
  EXPECT_EQ(host.Requests("/new.txt"), 1);
  // One domain: the new list's own download, not the old list's late reply.
  EXPECT_EQ(ListRecord(id).Domains, 1);
}

// ---- Adding, enabling, disabling ----

TEST_F(BlockListsTest, AddListChecksAddressAndCategory) {
  struct Case {
    std::string url;
    std::string category;
    std::string error;
  };
  // An uppercase HTTPS scheme, ftp and a bare host are all refused. Categories match exactly, so
  // case and a leading space matter. The message quotes the category with quotes, backslashes,
  // newlines and bytes that are not printable text escaped.
  const Case cases[] = {
      {"HTTPS://127.0.0.1/x.txt", "ads", kListAddressError},
      {"ftp://127.0.0.1/x.txt", "ads", kListAddressError},
      {"  127.0.0.1/x.txt", "ads", kListAddressError},
      {host.URL("/x.txt"), "Ads", "Choose one of the categories: \"Ads\" isn't one of them"},
      {host.URL("/x.txt"), "custom", "Choose one of the categories: \"custom\" isn't one of them"},
      {host.URL("/x.txt"), "a\"b\\\n",
       "Choose one of the categories: \"a\\\"b\\\\\\n\" isn't one of them"},
      {host.URL("/x.txt"), " ads", "Choose one of the categories: \" ads\" isn't one of them"},
      {host.URL("/x.txt"), "\x01\xff\xc2\xa0\xc3\xa9",
       "Choose one of the categories: \"\\x01\\xff\\u00a0\xc3\xa9\" isn't one of them"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine->AddList({}, "X", c.url, c.category).error(), c.error) << c.url << c.category;
  }
  // None of the rejected calls stored anything.
  EXPECT_THAT(*engine->Lists(), IsEmpty());
}

TEST_F(BlockListsTest, AnAddedListIsDownloadedAtOnce) {
  host.Serve("/added.txt", "added.example\nalso.example\n");
  const std::string address = host.URL("/added.txt");
  // A blank name falls back to the address, the address is trimmed of spaces and tab, and an empty
  // category becomes ads.
  ASSERT_TRUE(engine->AddList({}, "  ", "  " + address + "\t", "").ok());

  std::vector<BlockList> lists = *engine->Lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].Name, address);
  EXPECT_EQ(lists[0].URL, address);
  EXPECT_EQ(lists[0].Category, "ads");
  EXPECT_TRUE(lists[0].Enabled);
  EXPECT_EQ(lists[0].Domains, 2);
  // The verdict names the list by its stored name, here the address.
  EXPECT_EQ(Check("added.example"), (Verdict{"blocked-by-list", address}));

  Result<void> again = engine->AddList({}, "Again", address, "ads");
  EXPECT_EQ(again.error(), kListExistsError);
  // The same address again is refused with the Exists kind, so callers can tell it from other
  // errors.
  EXPECT_EQ(again.kind(), ErrorKind::Exists);

  // A download error is stored on the list, not returned.
  ASSERT_TRUE(engine->AddList({}, "Missing", host.URL("/missing.txt"), "adult").ok());
  // Index 1 is the Missing list, added after the first.
  EXPECT_EQ((*engine->Lists())[1].Error, "Could not download the list: HTTP status 404");
}

// A new list takes its category's state: off only when the category has lists and all are off.
TEST_F(BlockListsTest, AnAddedListJoinsItsCategoryOnOrOff) {
  AddStored("Social off", "/social.txt", "social", /*enabled=*/false);
  AddStored("Adult on", "/adult-a.txt", "adult");
  AddStored("Adult off", "/adult-b.txt", "adult", /*enabled=*/false);
  AddStored("Odd off", "/odd.txt", "unknown-kind", /*enabled=*/false);  // counts as ads
  struct Case {
    const char* path;
    const char* category;
    bool enabled;
  };
  // social has only an off list, so the new one starts off; adult has one on, so on; gambling has
  // none, so on; ads is off because its only list, the unknown-kind one, is off.
  const std::vector<Case> cases = {
      {"/new-social.txt", "social", false},
      {"/new-adult.txt", "adult", true},
      {"/new-gambling.txt", "gambling", true},
      {"/new-ads.txt", "ads", false},
  };
  for (const Case& c : cases) {
    host.Serve(c.path, "new.example\n");
    ASSERT_TRUE(engine->AddList({}, "New", host.URL(c.path), c.category).ok()) << c.category;
    const std::vector<BlockList> lists = *engine->Lists();
    EXPECT_EQ(lists.back().URL, host.URL(c.path));
    EXPECT_EQ(lists.back().Enabled, c.enabled) << c.category;
  }
}

TEST_F(BlockListsTest, DisablingAndEnablingRebuildTheIndex) {
  host.Serve("/toggle.txt", "toggle.example\n");
  const int64_t id = AddStored("Toggle", "/toggle.txt", "ads");
  // This unforced refresh downloads once, since the stored list has never been stamped.
  ASSERT_TRUE(engine->RefreshLists({}, false).ok());
  ASSERT_TRUE(Check("toggle.example").IsBlocked());

  // Disabling alone removes the names from the filter.
  ASSERT_TRUE(engine->SetListEnabled({}, id, false).ok());
  EXPECT_FALSE(Check("toggle.example").IsBlocked());
  EXPECT_TRUE(PathExists(EngineTestPeer(*engine).listPath(id)));  // disabling keeps the file

  ASSERT_TRUE(engine->SetListEnabled({}, id, true).ok());
  EXPECT_TRUE(Check("toggle.example").IsBlocked());
  EXPECT_EQ(host.Requests("/toggle.txt"), 1);  // still fresh: no second download
}

TEST_F(BlockListsTest, EnablingRebuildsEvenWhenTheRefreshFailsAndReturnsItsError) {
  host.Serve("/broken.txt", "broken.example\n");
  const int64_t broken = AddStored("Broken", "/broken.txt", "ads");
  // The list's temporary file cannot be written: a folder stands in its place.
  ASSERT_TRUE(MakeFolders(dataDir + "/lists/" + std::to_string(broken) + ".tmp", 0755).ok());
  // Cached is disabled but has a file and a fresh stamp, so enabling it needs no download of its
  // own.
  const int64_t cached = AddStored("Cached", "/cached.txt", "ads", false);
  WriteListFile(cached, "cached.example\n");
  ASSERT_TRUE(StoreOf(*engine).ListRefreshed(cached, 1, clock.NowMS()).ok());

  // Enabling runs a refresh that still tries the never-stamped Broken list; the write failure at
  // Broken's .tmp path is what comes back.
  Result<void> enabled = engine->SetListEnabled({}, cached, true);
  EXPECT_FALSE(enabled.ok());
  EXPECT_NE(enabled.error().find(".tmp"), std::string::npos) << enabled.error();
  // The index is rebuilt regardless, so Cached blocks although the call failed.
  EXPECT_TRUE(Check("cached.example").IsBlocked());
  EXPECT_FALSE(Check("broken.example").IsBlocked());
  // Broken was never stamped, so no download of it succeeded.
  EXPECT_EQ(ListRecord(broken).UpdatedAt, std::nullopt);
}

TEST_F(BlockListsTest, StoreErrorsOfListChangesAreReturned) {
  // Closing the store makes each list operation below fail, and none leaves the refreshing flag
  // set.
  StoreOf(*engine).Close();
  EXPECT_FALSE(engine->AddList({}, "X", host.URL("/x.txt"), "ads").ok());
  EXPECT_FALSE(engine->RemoveList(1).ok());
  EXPECT_FALSE(engine->SetListEnabled({}, 1, true).ok());
  EXPECT_FALSE(engine->RefreshLists({}, true).ok());
  EXPECT_FALSE(EngineTestPeer(*engine).RebuildListIndex().ok());
  EXPECT_FALSE(EngineTestPeer(*engine).ListsRefreshing());
}

}  // namespace
}  // namespace brelvane::testing
