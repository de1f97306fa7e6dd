// e2e_seed: fills a data folder through the store's own operations, so the browser tests and the
// interface benchmark start the program on rows it wrote itself.
//
//   e2e_seed --data FOLDER [--now MS] [--welcomed] [--week] [--queries N] [--real-world]
//            [--alert-flood]
//
//   --welcomed   the first-start sheet has been seen
//   --protection-off  protection is not wanted (so a start applies none)
//   --week       a week of activity: queries of several devices (blocked by lists and by rules,
//                allowed by rules, failed lookups, home-network names), block-list files, rules,
//                alerts of every kind, connections of several apps to servers in 13 countries
//                and a device name
//   --queries N  the number of query rows --week spreads over the week (default 3000)
//   --real-world  on top of --week: names of 63-character labels, a long device name and
//                120,000 more blocks of one ad network in the last day, so tables meet
//                real-world lengths and six-digit counts
//   --alert-flood  what the alert gate keeps of 90 unblock requests from 30 addresses in an
//                hour: 30 request alerts and the hour's summary of the 60 held back
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/store/store.h"

namespace {

using namespace brelvane;

constexpr int64_t kSeedHourMS = 3'600'000;
constexpr int64_t kSeedWeekMS = 7 * 24 * kSeedHourMS;

struct Options {
  std::string data;
  int64_t now = 0;
  bool welcomed = false;
  bool protectionOff = false;
  bool week = false;
  int64_t queries = 3000;
  bool alertFlood = false;
  bool realWorld = false;
};

// A small deterministic generator, so every run seeds the same rows.
struct Sequence {
  uint64_t state = 0x2545f4914f6cdd1dULL;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  int64_t below(int64_t n) { return static_cast<int64_t>(next() % static_cast<uint64_t>(n)); }
};

// One kind of query the week repeats: the name, how it was answered and why, and its weight.
struct QueryKind {
  const char* domain;
  LogAction action;
  const char* source;  // nullptr for none; "@ads" and "@security" name the seeded lists
  int weight;
};

constexpr QueryKind kQueryKinds[] = {
    {"www.apple.com", LogAction::Forwarded, nullptr, 14},
    {"github.com", LogAction::Forwarded, nullptr, 8},
    {"graph.facebook.com", LogAction::Forwarded, nullptr, 10},
    {"api.spotify.com", LogAction::Forwarded, nullptr, 6},
    {"securepubads.g.doubleclick.net", LogAction::Blocked, "@ads", 16},
    {"app-measurement.com", LogAction::Blocked, "@ads", 9},
    {"b.scorecardresearch.com", LogAction::Blocked, "@ads", 5},
    {"aax.amazon-adsystem.com", LogAction::Blocked, "@ads", 4},
    {"telemetry.example-tv.com", LogAction::Blocked, "@ads", 6},
    {"ads.allowed-by-rule.net", LogAction::Blocked, "@ads", 3},
    {"tracker.rule-blocked.com", LogAction::Blocked, "Your rule: rule-blocked.com", 3},
    {"scam-login.example", LogAction::Blocked, "@security", 1},
    {"broken.example.org", LogAction::Forwarded, "no upstream answered", 1},
    {"printer.lan", LogAction::Local, nullptr, 2},
};

constexpr const char* kClients[] = {"127.0.0.1", "192.168.1.23", "192.168.1.31", "192.168.1.44"};

// The names the seeded lists hold, in the list-file forms the parser reads.
constexpr std::string_view kAdsListText =
    "||doubleclick.net^\n||app-measurement.com^\n||scorecardresearch.com^\n"
    "||amazon-adsystem.com^\n||example-tv.com^\n||allowed-by-rule.net^\n";
constexpr std::string_view kSecurityListText = "scam-login.example\n";

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--data") {
      const char* v = value();
      if (v == nullptr) return false;
      options.data = v;
    } else if (arg == "--now") {
      const char* v = value();
      if (v == nullptr) return false;
      options.now = std::strtoll(v, nullptr, 10);
    } else if (arg == "--queries") {
      const char* v = value();
      if (v == nullptr) return false;
      options.queries = std::max<int64_t>(0, std::strtoll(v, nullptr, 10));
    } else if (arg == "--welcomed") {
      options.welcomed = true;
    } else if (arg == "--protection-off") {
      options.protectionOff = true;
    } else if (arg == "--week") {
      options.week = true;
    } else if (arg == "--alert-flood") {
      options.alertFlood = true;
    } else if (arg == "--real-world") {
      options.realWorld = true;
    } else {
      return false;
    }
  }
  return !options.data.empty();
}

bool writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

template <class T>
bool check(const Result<T>& result, const char* what) {
  if (result) return true;
  std::fprintf(stderr, "e2e_seed: %s: %s\n", what, result.error().c_str());
  return false;
}

// The first enabled list of a category: its id and name.
std::optional<BlockList> listOf(Store& store, std::string_view category) {
  Result<std::vector<BlockList>> lists = store.Lists();
  if (!lists) return std::nullopt;
  for (const BlockList& list : *lists) {
    if (list.Enabled && list.Category == category) return list;
  }
  return std::nullopt;
}

bool seedLists(Store& store, const Options& options, std::string& adsName,
               std::string& securityName) {
  std::optional<BlockList> ads = listOf(store, "ads");
  std::optional<BlockList> security = listOf(store, "security");
  if (!ads || !security) {
    std::fprintf(stderr, "e2e_seed: the built-in lists are missing\n");
    return false;
  }
  const std::string folder = options.data + "/lists";
  ::mkdir(folder.c_str(), 0755);
  if (!writeFile(folder + "/" + std::to_string(ads->ID) + ".txt", kAdsListText) ||
      !writeFile(folder + "/" + std::to_string(security->ID) + ".txt", kSecurityListText)) {
    std::fprintf(stderr, "e2e_seed: cannot write the list files in %s\n", folder.c_str());
    return false;
  }
  if (!check(store.ListRefreshed(ads->ID, 6, options.now - kSeedHourMS), "list") ||
      !check(store.ListRefreshed(security->ID, 1, options.now - kSeedHourMS), "list")) {
    return false;
  }
  adsName = ads->Name;
  securityName = security->Name;
  return true;
}

// How old query i of n is: ages fall as i grows.
int64_t ageOf(int64_t i, int64_t n) {
  constexpr int64_t kDayMS = 24 * kSeedHourMS;
  const double f = n <= 1 ? 1.0 : static_cast<double>(i) / static_cast<double>(n - 1);
  if (f < 1.0 / 3.0) return kSeedWeekMS - static_cast<int64_t>(f * 3.0 * (kSeedWeekMS - kDayMS));
  return kDayMS - static_cast<int64_t>((f - 1.0 / 3.0) * 1.5 * kDayMS);
}

// Logs the queries through the writer's queue, never more than it holds at once.
// Entries the seeder lets wait for the writer: far below what the queue holds, so none is dropped.
constexpr int64_t kMostWaiting = 10'000;

bool seedQueries(Store& store, const Options& options, std::atomic<int64_t>& stored,
                 const std::string& adsName, const std::string& securityName) {
  int totalWeight = 0;
  for (const QueryKind& kind : kQueryKinds) totalWeight += kind.weight;
  Sequence random;
  for (int64_t i = 0; i < options.queries; ++i) {
    while (i - stored.load() >= kMostWaiting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int pick = static_cast<int>(random.below(totalWeight));
    const QueryKind* kind = &kQueryKinds[0];
    for (const QueryKind& k : kQueryKinds) {
      if (pick < k.weight) {
        kind = &k;
        break;
      }
      pick -= k.weight;
    }
    LogEntry entry;
    // In time order, as the writer stores them: the first third of the rows spread over the six
    // older days, the rest over the last day; the newest row is a minute old.
    entry.TS = options.now - 60'000 - ageOf(i, options.queries);
    entry.Client = kClients[random.below(std::size(kClients))];
    entry.Domain = kind->domain;
    entry.Qtype = 1;
    entry.Action = kind->action;
    if (kind->source != nullptr) {
      std::string_view source = kind->source;
      entry.Source = source == "@ads"        ? adsName
                     : source == "@security" ? securityName
                                             : std::string(source);
    }
    entry.LatencyMS = static_cast<uint32_t>(random.below(80));
    store.Log(std::move(entry));
  }
  return true;
}

// Real-world lengths and counts: a legal name of 63-character labels, a long device name, and
// six-digit block counts of one company.
constexpr int64_t kRealWorldBlocks = 120'000;
const std::string kLongLabel(63, 'l');
const std::string kLongName =
    kLongLabel + "." + std::string(63, 'o') + "." + std::string(63, 'n') + ".example.com";
constexpr const char* kLongDeviceName = "Living-room media centre behind the big television set";

bool seedRealWorld(Store& store, const Options& options, std::atomic<int64_t>& stored,
                   const std::string& adsName) {
  if (!check(store.SetDeviceName("192.168.1.44", kLongDeviceName), "device name")) return false;
  const int64_t base = stored.load();
  for (int64_t i = 0; i < kRealWorldBlocks; ++i) {
    while (base + i - stored.load() >= kMostWaiting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    LogEntry entry;
    entry.TS = options.now - 120'000 - (kRealWorldBlocks - i) * 600;  // the last 20 hours
    entry.Client = kClients[i % std::size(kClients)];
    entry.Domain = i % 2 == 0 ? "securepubads.g.doubleclick.net" : "stats.g.doubleclick.net";
    entry.Qtype = 1;
    entry.Action = LogAction::Blocked;
    entry.Source = adsName;
    store.Log(std::move(entry));
  }
  for (int64_t i = 0; i < 40; ++i) {
    LogEntry entry;
    entry.TS = options.now - 60'000 - i * 1000;
    entry.Client = i % 2 == 0 ? "192.168.1.31" : "192.168.1.44";
    entry.Domain = kLongName;
    entry.Qtype = 1;
    entry.Action = LogAction::Forwarded;
    store.Log(std::move(entry));
  }
  return true;
}

bool seedAlerts(Store& store, int64_t now) {
  struct Seeded {
    const char* kind;
    const char* title;
    const char* detail;
    const char* domain;
    int64_t age;
  };
  constexpr Seeded kAlerts[] = {
      {"request", "Someone asked to unblock a site",
       "shop.example.com was requested from 192.168.1.23", "shop.example.com", 4 * 60'000},
      {"new_app", "New app: Spotify", "Spotify connected to the internet for the first time",
       nullptr, 2 * kSeedHourMS},
      {"upload_spike", "Mail is uploading more than usual", "Mail sent 120 MB in an hour", nullptr,
       3 * kSeedHourMS},
      {"new_device", "New device on your network", "192.168.1.44 joined your network", nullptr,
       5 * kSeedHourMS},
      {"security", "Blocked a scam site", "scam-login.example is a known scam site",
       "scam-login.example", 6 * kSeedHourMS},
      {"summary", "Your week with Brelvane", "Brelvane blocked 1,024 ads and trackers", nullptr,
       30 * kSeedHourMS},
      {"update", "Brelvane 0.2 is available", "Faster lists and a new block page", nullptr,
       40 * kSeedHourMS},
  };
  for (const Seeded& alert : kAlerts) {
    std::optional<std::string_view> domain;
    if (alert.domain != nullptr) domain = alert.domain;
    const std::string dedupe = std::string(alert.kind) + ":seeded";
    if (!check(
            store.AddAlert(alert.kind, alert.title, alert.detail, domain, dedupe, now - alert.age),
            "alert")) {
      return false;
    }
  }
  return true;
}

bool seedAlertFlood(Store& store, int64_t now) {
  for (int i = 0; i < 30; ++i) {
    const std::string client = "192.168.7." + std::to_string(10 + i);
    const std::string domain = "wanted-" + std::to_string(i) + ".example";
    if (!check(store.AddAlert("request", client + " asked to unblock " + domain,
                              domain + " was requested from " + client, domain,
                              "request:flood:" + std::to_string(i), now - (i + 2) * 60'000),
               "alert")) {
      return false;
    }
  }
  return check(store.AddAlert("request", "60 more requests to unblock sites this hour",
                              "Devices on your network asked more often than Brelvane shows in an "
                              "hour. Open a blocked site on this computer to unblock it",
                              std::nullopt, "request-held:flood", now - 40 * 60'000),
               "alert");
}

bool seedConnections(Store& store, int64_t now) {
  auto delta = [](const char* app, bool system, const char* proto, const char* ip, uint16_t port,
                  bool incoming, const char* host, uint64_t in, uint64_t out) {
    ConnDelta d;
    d.App = app;
    d.IsSystem = system;
    d.Proto = proto;
    d.IP = ip;
    d.Port = port;
    d.Incoming = incoming;
    if (host != nullptr) d.Host = host;
    d.BytesIn = in;
    d.BytesOut = out;
    return d;
  };
  const std::vector<ConnDelta> earlier = {
      delta("Safari", false, "TCP", "17.253.144.10", 443, false, "www.apple.com", 91'200'000,
            4'820'000),
      delta("Safari", false, "TCP", "142.250.74.34", 443, false, "securepubads.g.doubleclick.net",
            420'000, 80'000),
      delta("Spotify", false, "TCP", "35.186.224.25", 443, false, "api.spotify.com", 40'200'000,
            310'000),
      delta("mDNSResponder", true, "UDP", "224.0.0.251", 5353, false, nullptr, 48'000, 22'000),
      // Servers in ten more countries, so the week reaches thirteen and the Where page folds its
      // list.
      delta("Safari", false, "TCP", "212.58.244.20", 443, false, "www.bbc.co.uk", 8'400'000,
            210'000),
      delta("Safari", false, "TCP", "163.172.1.1", 443, false, nullptr, 5'100'000, 120'000),
      delta("Spotify", false, "TCP", "145.100.1.1", 443, false, nullptr, 3'300'000, 90'000),
      delta("Safari", false, "TCP", "202.232.1.1", 443, false, nullptr, 2'200'000, 64'000),
      delta("Mail", false, "TCP", "139.130.1.1", 993, false, nullptr, 1'600'000, 410'000),
      delta("Safari", false, "TCP", "200.147.1.1", 443, false, nullptr, 1'100'000, 38'000),
      delta("Spotify", false, "TCP", "117.192.1.1", 443, false, nullptr, 760'000, 21'000),
      delta("Safari", false, "TCP", "142.150.1.1", 443, false, nullptr, 520'000, 17'000),
      delta("Mail", false, "TCP", "203.116.1.1", 993, false, nullptr, 310'000, 96'000),
      delta("Safari", false, "TCP", "129.132.1.1", 443, false, nullptr, 180'000, 9'000),
  };
  const std::vector<ConnDelta> recent = {
      delta("Safari", false, "TCP", "140.82.121.4", 443, false, "github.com", 2'400'000, 310'000),
      delta("Mail", false, "TCP", "17.42.251.41", 993, false, nullptr, 3'800'000, 1'240'000),
      delta("Spotify", false, "UDP", "192.168.1.23", 57621, true, nullptr, 12'000, 9'000),
  };
  return check(store.RecordConnections(earlier, now - 3 * kSeedHourMS), "connections") &&
         check(store.RecordConnections(recent, now - 20 * 60'000), "connections");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(
        stderr,
        "usage: e2e_seed --data FOLDER [--now MS] [--welcomed] [--protection-off] [--week] "
        "[--queries N] [--real-world] [--alert-flood]\n");
    return 2;
  }
  if (options.now == 0) {
    options.now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  }
  ::mkdir(options.data.c_str(), 0700);

  std::atomic<int64_t> stored{0};
  StoreOptions storeOptions;
  storeOptions.OnFlush = [&stored](size_t entries, const Result<void>& outcome) {
    if (outcome) stored += static_cast<int64_t>(entries);
  };
  Result<std::unique_ptr<Store>> opened =
      OpenStore(options.data + "/brelvane.db", std::move(storeOptions));
  if (!check(opened, "open the store")) return 1;
  Store& store = **opened;

  bool ok = true;
  if (options.welcomed) ok = check(store.SetSetting("flag_welcomed", "1"), "flag");
  if (ok && options.protectionOff) ok = check(store.SetSetting("protect", "0"), "protect");
  if (ok && options.week) {
    std::string adsName, securityName;
    ok = seedLists(store, options, adsName, securityName) &&
         check(store.SetRule("rule-blocked.com", RuleKind::Block, options.now - kSeedWeekMS),
               "rule") &&
         check(store.SetRule("allowed-by-rule.net", RuleKind::Allow, options.now - kSeedHourMS),
               "rule") &&
         check(store.SetDeviceName("192.168.1.23", "Sam’s phone"), "device name") &&
         seedAlerts(store, options.now) && seedConnections(store, options.now) &&
         seedQueries(store, options, stored, adsName, securityName) &&
         (!options.realWorld || seedRealWorld(store, options, stored, adsName));
  }
  if (ok && options.alertFlood) ok = seedAlertFlood(store, options.now);
  store.Close();
  const int64_t wanted = options.queries + (options.realWorld ? kRealWorldBlocks + 40 : 0);
  if (ok && options.week && stored.load() < wanted) {
    std::fprintf(stderr, "e2e_seed: stored %lld of %lld queries\n",
                 static_cast<long long>(stored.load()), static_cast<long long>(wanted));
    ok = false;
  }
  return ok ? 0 : 1;
}
