// The update's requests, check and download against a loopback HTTP server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "core/update/check.h"
#include "core/update/fetch.h"
#include "core/update/signature.h"
#include "tests/fakes/http_server.h"
#include "tests/fakes/update_fixtures.h"

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using fakes::HttpReply;
using fakes::HttpRequest;
using fakes::HttpServer;
using fakes::MakeTarGz;
using Kind = fakes::TarEntry::Kind;

// A server answering from a table of paths; unknown paths get 404.
class UpdateHost {
 public:
  // The handler locks mu_ because it reads replies_ and appends to agents_, which set() and
  // agents() also touch from the test's side; each handled request adds exactly one agent entry,
  // an empty string when no user-agent header was sent.
  UpdateHost()
      : server_([this](const HttpRequest& req) {
          std::lock_guard lock(mu_);
          agents_.push_back(req.headers.count("user-agent") ? req.headers.at("user-agent") : "");
          auto it = replies_.find(req.target);
          // The matching reply is copied out while the lock is held; a path with no entry gets a
          // bare 404 with no body.
          return it == replies_.end() ? HttpReply{.status = 404} : it->second;
        }) {}

  // A later call for the same path replaces the earlier reply, which is how CheckTest::manifest
  // swaps manifests between cases within one test.
  void set(const std::string& path, HttpReply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  void redirect(const std::string& path, const std::string& location, int status = 302) {
    set(path, HttpReply{.status = status, .headers = {{"Location", location}}, .body = "moved"});
  }
  // url() and requests() read the server directly and take no lock, since neither touches the
  // table or the agent list.
  std::string url(const std::string& path) const { return server_.url(path); }
  int requests() const { return server_.requests(); }
  std::vector<std::string> agents() {
    std::lock_guard lock(mu_);
    return agents_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, HttpReply> replies_;
  std::vector<std::string> agents_;
  // Declared last so it is built after the mutex and table its handler uses, and destroyed before
  // them.
  HttpServer server_;
};

// A generous deadline, so that in these tests only the cancelled token in AnEndedDeadlineStopsIt
// ends a fetch early.
Deadline minute() {
  return Deadline::In(std::chrono::minutes(1));
}

TEST(AllowedUpdateURL, OnlyHttpsOrLoopbackHttp) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://updates.example/updates/latest.json", true},
      {"https://10.1.2.3:8443/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://localhost/x", true},
      {"http://example.com/x", false},
      {"http://127.0.0.2/x", false},
      {"http://localhost.example/x", false},
      {"http://[::1]/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& [address, allowed] : cases) {
    EXPECT_EQ(allowedUpdateURL(address), allowed) << address;
  }
}

TEST(Fetch, ReturnsTheBodyOfA200AndNamesOtherStatuses) {
  UpdateHost host;
  host.set("/ok", HttpReply{.body = "payload"});
  host.set("/gone", HttpReply{.status = 500, .body = "error page"});
  host.redirect("/moved", "/ok");
  host.redirect("/moved-twice", host.url("/moved"), 301);

  // Relative and absolute Location values are both followed: /moved-twice answers 301 to /moved,
  // which answers 302 to /ok, so three requests end in the same body.
  for (const char* path : {"/ok", "/moved", "/moved-twice"}) {
    Result<std::string> got = fetch(minute(), host.url(path), 100);
    ASSERT_TRUE(got.ok()) << path << ": " << got.error();
    EXPECT_EQ(*got, "payload");
  }
  // Every request, redirects included, carries the same user-agent.
  for (const std::string& agent : host.agents()) EXPECT_EQ(agent, "Brelvane/0.4.1");

  // A non-200 status gives an error naming the number, and the error-page body is not returned.
  EXPECT_EQ(fetch(minute(), host.url("/gone"), 100).error(), "the update server answered 500");
  EXPECT_EQ(fetch(minute(), host.url("/missing"), 100).error(), "the update server answered 404");
}

// The cap is inclusive: exactly kManifestCap bytes pass and one byte more is refused.
TEST(Fetch, TheCapIsExact) {
  UpdateHost host;
  host.set("/at-cap", HttpReply{.body = std::string(kManifestCap, 'a')});
  host.set("/over-cap", HttpReply{.body = std::string(kManifestCap + 1, 'a')});
  Result<std::string> atCap = fetch(minute(), host.url("/at-cap"), kManifestCap);
  ASSERT_TRUE(atCap.ok()) << atCap.error();
  EXPECT_EQ(atCap->size(), kManifestCap);
  EXPECT_EQ(fetch(minute(), host.url("/over-cap"), kManifestCap).error(),
            "the update is too large");
}

TEST(Fetch, RefusesPlainHttpBeforeAnyRequest) {
  UpdateHost host;
  host.redirect("/to-http", "http://updates.example/archive.tar.gz");
  host.redirect("/loop", "/loop");

  // A non-loopback plain-http address is refused before anything is sent, so the host still counts
  // zero requests.
  EXPECT_EQ(fetch(minute(), "http://updates.example/a.tar.gz", 100).error(),
            "updates must come over https: http://updates.example/a.tar.gz");
  EXPECT_EQ(host.requests(), 0);
  // A redirect is held to the same rule as the first address.
  EXPECT_EQ(fetch(minute(), host.url("/to-http"), 100).error(),
            "updates must come over https: http://updates.example/archive.tar.gz");
  // The redirect itself was fetched (one request); only its plain-http target was refused.
  EXPECT_EQ(host.requests(), 1);
  // At most 10 redirects are followed.
  Result<std::string> looped = fetch(minute(), host.url("/loop"), 100);
  EXPECT_FALSE(looped.ok());
  // Twelve in all: one from the /to-http case, then the first /loop request plus ten followed
  // redirects before fetch gives up.
  EXPECT_EQ(host.requests(), 1 + 11);
}

TEST(Fetch, AnEndedDeadlineStopsIt) {
  UpdateHost host;
  // The body trickles out one byte per second, so a fetch that ignored the token would take about
  // a minute; the stop is requested before the call starts.
  host.set("/slow", HttpReply{.body = std::string(64, 'a'), .pieceBytes = 1, .pieceDelayMS = 1000});
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(fetch(Deadline{stop.get_token()}, host.url("/slow"), 100).ok());
}

class CheckTest : public testing::Test {
 protected:
  // Points at this test's loopback host and trusts signing key 3; "test-platform" selects which
  // manifest entry applies.
  UpdateConfig config() {
    UpdateConfig c;
    c.manifestURL = host_.url("/updates/latest.json");
    c.publicKey = fakes::PublicKeyText(key_);
    c.platform = "test-platform";
    return c;
  }
  void manifest(const std::string& json) { host_.set("/updates/latest.json", {.body = json}); }

  UpdateHost host_;
  fakes::SigningKey key_ = fakes::MakeSigningKey(3);
};

// Unknown top-level fields and entries for other platforms are accepted, and only this platform's
// entry fills the offer.
TEST_F(CheckTest, OffersOnlyANewerVersionWithAnEntryForThisComputer) {
  manifest(R"({"version":"0.5.0","notes":"n","pub_date":"2026-01-01","extra":1,
               "platforms":{"test-platform":{"url":"https://u.example/a.tgz","signature":"c2ln"},
                            "other":{"url":"https://u.example/b.tgz","signature":"c2ln"}}})");
  Result<std::optional<UpdateManifest>> offer = CheckForUpdate(minute(), config());
  ASSERT_TRUE(offer.ok()) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->Version, "0.5.0");
  EXPECT_EQ((*offer)->URL, "https://u.example/a.tgz");
  EXPECT_EQ((*offer)->Signature, "c2ln");

  // Equal or older: up to date, whatever the rest says.
  for (const char* json : {R"({"version":"0.4.1","platforms":{}})", R"({"version":"0.3.9"})"}) {
    manifest(json);
    Result<std::optional<UpdateManifest>> none = CheckForUpdate(minute(), config());
    ASSERT_TRUE(none.ok()) << json << ": " << none.error();
    EXPECT_FALSE(none->has_value()) << json;
  }
}

TEST_F(CheckTest, NamesWhatIsWrongWithTheManifest) {
  // A missing entry, an empty url and a missing signature all give the same message, while JSON
  // errors name what failed to parse.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":"0.5.0","platforms":{"other":{"url":"https://u/a","signature":"s"}}})",
       "the update isn't available for this Mac"},
      {R"({"version":"0.5.0","platforms":{"test-platform":{"url":"","signature":"s"}}})",
       "the update isn't available for this Mac"},
      {R"({"version":"0.5.0","platforms":{"test-platform":{"url":"https://u/a"}}})",
       "the update isn't available for this Mac"},
      {"{\"version\":", "the update information is unreadable: it is not JSON"},
      {R"({"version":5})", "the update information is unreadable: \"version\" is not text"},
      {R"(["0.5.0"])", "the update information is unreadable: it is not an object"},
  };
  for (const auto& [json, error] : cases) {
    manifest(json);
    EXPECT_EQ(CheckForUpdate(minute(), config()).error(), error) << json;
  }
  // With no public key, checking is refused with its own message.
  UpdateConfig unset = config();
  unset.publicKey.clear();
  EXPECT_EQ(CheckForUpdate(minute(), unset).error(), "Updates aren’t set up in this version");
}

class DownloadTest : public CheckTest {
 protected:
  // Each download test gets a fresh private folder, removed in TearDown.
  void SetUp() override {
    char pattern[] = "/tmp/update-download-XXXXXX";
    folder_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The signature is passed in separately so that a case can sign bytes other than the ones
  // served.
  UpdateManifest offer(const std::string& archive, const std::string& signature) {
    host_.set("/a.tgz", {.body = archive});
    UpdateManifest m;
    m.Version = "0.5.0";
    m.URL = host_.url("/a.tgz");
    m.Signature = signature;
    return m;
  }
  // Top-level names only; an empty list shows a failed download removed its temporary folder.
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename());
    return names;
  }

  fs::path folder_;
};

TEST_F(DownloadTest, VerifiesThenUnpacksIntoAPrivateFolder) {
  const std::string archive = MakeTarGz({
      {"Brelvane.app/Contents/MacOS/brelvane", Kind::File, "new program", 0755},
  });
  Result<std::string> bundle = DownloadUpdate(
      minute(), offer(archive, fakes::SignatureText(key_, archive)), folder_, config());
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  // The bundle sits one level below folder_, in a folder named with the .brelvane-update- prefix
  // whose mode must be 0700.
  const fs::path temp = fs::path(*bundle).parent_path();
  EXPECT_EQ(fs::path(*bundle).filename(), "Brelvane.app");
  EXPECT_EQ(temp.parent_path(), folder_);
  EXPECT_TRUE(temp.filename().string().starts_with(".brelvane-update-"));
  struct stat st {};
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(fs::path(*bundle) / "Contents/MacOS/brelvane"));
}

TEST_F(DownloadTest, LeavesNothingBehindWhenItFails) {
  const std::string good = MakeTarGz({{"Brelvane.app/Contents/MacOS/brelvane", Kind::File, "x"}});
  const std::string noApp = MakeTarGz({{"Other.app/Contents/MacOS/other", Kind::File, "x"}});
  const std::string unsafe = MakeTarGz(
      {{"Brelvane.app/Contents/MacOS/brelvane", Kind::File, "x"}, {"../escape", Kind::File, "x"}});
  std::string tampered = good;
  // Flipping the low bit of one middle byte keeps the size but breaks the signature made over the
  // good archive.
  tampered[tampered.size() / 2] ^= 1;

  struct Case {
    const char* name;
    std::string archive, signature, error;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"tampered", tampered, fakes::SignatureText(key_, good),
       "the update's signature doesn't match, so it wasn't installed", ErrorKind::Invalid},
      {"signed by another key", good, fakes::SignatureText(fakes::MakeSigningKey(4), good),
       "the update's signature doesn't match, so it wasn't installed", ErrorKind::Invalid},
      {"without the app", noApp, fakes::SignatureText(key_, noApp),
       "the update doesn't contain the app", ErrorKind::NotFound},
      {"unsafe entry", unsafe, fakes::SignatureText(key_, unsafe),
       "the update contains an unsafe path: ../escape", ErrorKind::Invalid},
  };
  // All cases share one folder, so anything left by one case would also fail the empty check of
  // every later case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> bundle =
        DownloadUpdate(minute(), offer(c.archive, c.signature), folder_, config());
    ASSERT_FALSE(bundle.ok());
    EXPECT_EQ(bundle.error(), c.error);
    EXPECT_EQ(bundle.kind(), c.kind);
    EXPECT_TRUE(folderEntries().empty());
  }
}

}  // namespace
}  // namespace brelvane
