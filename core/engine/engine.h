// The engine: the one object of the process that holds the running state of the protection. It
// owns the activity store, the filter, the protection part (the system's DNS settings and the
// safety nets) and the health state of encrypted lookups, and keeps the upstream resolvers, this
// computer's network addresses, the listener's outcome, the blocking pause, the block page's port
// and token, the answer memory (addresses back to names) and the lists the connection monitor
// publishes.
//
// Everything it touches outside its own memory goes through the Platform record (platform.h) handed
// to NewEngine (tools, home folder, executable, network information, downloads, clock, randomness),
// with the real behaviour as the default, so tests can stand in for each piece.
//
// The methods are split by concern:
//   engine_core.cc        construction, network state, pause and the forget timer, status,
//                         upstreams, block-page sink, flags, answer memory, monitor lists
//   protection_*.cc       the protection state, applying and restoring the DNS settings, the
//                         user and system safety nets, in the ProtectionControl part
//                         (protection_control.h) with its own locks
//   engine_blocklists.cc  the list index, refreshing, adding and removing lists; their files
//                         through the ListFiles part (list_files.h)
//   engine_devices.cc     the device list, host names from the router; device names and labels
//                         through the DeviceNames part (device_names.h)
//   engine_reports.cc     reports completed with verdicts and companies, rules, the site test,
//                         in the Reports part (reports.h) with its own rules lock
//   alert_desk.cc         raising alerts, the hour's gate and the notifier, in the AlertDesk part
//                         (alert_desk.h) with its own locks
//   engine_activity.cc    new apps, upload spikes, new devices, the weekly summary
//
// Locks, and the one order in which they nest (the whole program's order, with the store's and
// the services' locks, stands in core/base/thread_annotations.h):
//   protection_'s change lock serialises every change of the system's DNS settings. It is the
//               outermost lock: nothing takes it while holding another lock. Inside it the part
//               takes its own record's lock and the store's lock, no engine lock.
//   network_    (a Snapshot) upstreams, gateway, LAN address, bind error: read without a lock;
//               a change takes the snapshot's own lock alone, and so does a thread's first read
//               after a change.
//   state_      (a Guarded) open ports, still-connected apps, security lists' names
//   hostnames_, answers_, refreshGate_, deviceNames_ (each a part with its own lock), forget_,
//   routerOverride_ (each a Guarded), rebuildMu_, the rules lock of reports_, the locks of
//   alerts_ (the notifier, the hour's gate, the security alerts of the day, the summaries' lock).
//   listFiles_.mutex() ties a list's row to its file: held from a download's check that its list
//               still has that address through the file's write and the row's update, and across
//               a list's removal; it takes only the store inside.
// Apart from protection_'s change lock (and rebuildMu_, which is held across a whole rebuild and
// takes state_ and the store inside; reports_' rules lock, held from a rule's write through the
// filter's install; and alerts_' summaries lock, held across a summary's count in the gate, its
// store and its notice), no operation holds two engine locks at once; the store's lock is the
// innermost of the system. Readers get copies and writers replace lists whole. What the DNS path
// reads of the engine takes no engine lock: the network state is a snapshot, the other values are
// atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/clock.h"
#include "core/base/guarded.h"
#include "core/base/host_os.h"
#include "core/base/json_or_null.h"
#include "core/base/mutex.h"
#include "core/base/netaddr.h"
#include "core/base/result.h"
#include "core/base/snapshot.h"
#include "core/dns/filter.h"
#include "core/engine/alert_desk.h"
#include "core/engine/answer_memory.h"
#include "core/engine/device_names.h"
#include "core/engine/engine_reports.h"
#include "core/engine/host_name_cache.h"
#include "core/engine/list_files.h"
#include "core/engine/list_refresh_gate.h"
#include "core/engine/platform.h"
#include "core/engine/protection_control.h"
#include "core/engine/reports.h"
#include "core/store/conn_types.h"
#include "core/store/store.h"
#include "core/system/netinfo.h"
#include "core/system/runner.h"
#include "core/upstream/doh.h"
#include "core/upstream/upstream.h"

namespace brelvane {

// ---- Records ----

// Encrypted lookups in the status: {"enabled","working","failing"}.
struct Encrypted {
  bool Enabled = false;  // the user's wish
  bool Working = false;  // the last encrypted lookup succeeded
  bool Failing = false;  // encrypted lookups are resting after a pass that failed everywhere
};

// The database in the status: null while whole, else {"damaged":true,"file","error"}.
struct DatabaseDamage {
  std::string File;
  std::string Error;  // SQLite's words for the first damage met
};

// The disk in the status: null while the history's writes succeed, else
// {"full":true,"file","error"}.
struct FullDisk {
  std::string File;
  std::string Error;  // SQLite's words for the last write that found the disk full
};

// The history in the status: null while it is kept within the store's bound, else
// {"crowded":true,"file","text"}: the store's other records fill the room, so new activity is
// deleted as soon as it is stored.
struct CrowdedHistory {
  std::string File;
  std::string Text;
};

// What the interface polls every 3 s and the menu-bar item reads. Not one atomic snapshot: each
// group is read under its own lock.
struct Status {
  bool Listening = false;
  // False until the DNS service has first tried its port; "listening" is null until then, so the
  // interface tells a service still starting from one that is down.
  bool ListenerTried = false;
  std::optional<std::string> BindError;
  uint16_t Port = 0;
  std::optional<std::string> LanIP;
  std::optional<std::string> Gateway;
  std::optional<int64_t> PausedUntil;  // only while the pause lasts
  std::vector<std::string> Upstreams;  // addresses without port, in order
  int64_t BlocklistDomains = 0;
  bool ListsRefreshing = false;
  std::string Platform;  // "macos" or "linux"
  std::string ComputerName;
  bool ConnectionsSupported = true;
  std::vector<brelvane::StillConnected> StillConnected;
  bool BlockPage = false;
  brelvane::Encrypted Encrypted;
  brelvane::Protection Protection;
  std::optional<DatabaseDamage> Database;        // only while damage is known
  std::optional<FullDisk> DiskFull;              // only while the history's writes fail on it
  std::optional<CrowdedHistory> HistoryCrowded;  // only while the history cannot be kept
};

template <class Json>
void to_json(Json& j, const Encrypted& e) {
  j = Json::object();
  j["enabled"] = e.Enabled;
  j["working"] = e.Working;
  j["failing"] = e.Failing;
}

// Members in the order above; absent values are null, lists are [] when empty.
template <class Json>
void to_json(Json& j, const Status& s) {
  j = Json::object();
  j["listening"] = s.ListenerTried ? Json(s.Listening) : Json(nullptr);
  j["bindError"] = OrNull<Json>(s.BindError);
  j["port"] = s.Port;
  j["lanIp"] = OrNull<Json>(s.LanIP);
  j["gateway"] = OrNull<Json>(s.Gateway);
  j["pausedUntil"] = OrNull<Json>(s.PausedUntil);
  j["upstreams"] = Json::array();
  for (const std::string& u : s.Upstreams) j["upstreams"].push_back(u);
  j["blocklistDomains"] = s.BlocklistDomains;
  j["listsRefreshing"] = s.ListsRefreshing;
  j["platform"] = s.Platform;
  j["computerName"] = s.ComputerName;
  j["connectionsSupported"] = s.ConnectionsSupported;
  j["stillConnected"] = Json::array();
  for (const StillConnected& c : s.StillConnected) j["stillConnected"].push_back(Json(c));
  j["blockPage"] = s.BlockPage;
  j["encrypted"] = Json(s.Encrypted);
  j["protection"] = Json(s.Protection);
  if (s.Database) {
    j["database"] = Json::object();
    j["database"]["damaged"] = true;
    j["database"]["file"] = s.Database->File;
    j["database"]["error"] = s.Database->Error;
  } else {
    j["database"] = nullptr;
  }
  if (s.DiskFull) {
    j["diskFull"] = Json::object();
    j["diskFull"]["full"] = true;
    j["diskFull"]["file"] = s.DiskFull->File;
    j["diskFull"]["error"] = s.DiskFull->Error;
  } else {
    j["diskFull"] = nullptr;
  }
  if (s.HistoryCrowded) {
    j["historyCrowded"] = Json::object();
    j["historyCrowded"]["crowded"] = true;
    j["historyCrowded"]["file"] = s.HistoryCrowded->File;
    j["historyCrowded"]["text"] = s.HistoryCrowded->Text;
  } else {
    j["historyCrowded"] = nullptr;
  }
}

// The user-visible texts the engine owns.
inline constexpr const char* kLoopUpstreamError =
    "That address is this computer, so lookups would loop forever";
inline constexpr const char* kNoUpstreamError = "Enter at least one DNS server";
inline constexpr const char* kListExistsError = "That list has already been added";
inline constexpr const char* kEmptyListError = "The download contained no domains";

// The list categories, in the order the interface offers them.
inline constexpr std::string_view kListCategories[] = {"ads", "security", "adult", "gambling",
                                                       "social"};

class Engine;

// The environment variable that names the block page's port, and the port it has with DNS on 53.
inline constexpr const char* kPagePortVariable = "BRELVANE_PAGE_PORT";
inline constexpr uint16_t kDefaultPagePort = 80;
// The block page's port for a DNS port: kDefaultPagePort when it is 53, else 0 (no block page); a
// decimal number from 0 to 65535 in the variable (digits only) replaces it.
uint16_t PagePortFor(uint16_t dnsPort, const std::optional<std::string>& fromEnvironment);

// Builds the engine from the data folder and the DNS port: creates the lists folder, opens the
// store, reads the settings, draws the page token, loads the rules and builds the list index
// from the cached files. Starts no thread besides the store's log writer. Any error returns at
// once and nothing done before it is undone.
Result<std::unique_ptr<Engine>> NewEngine(std::string dataDir, uint16_t port,
                                          Platform platform = {});

class Engine {
 public:
  ~Engine();  // stops the forget timer; the store closes with it
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Construction and getters (engine_core.cc) ----

  // Closes the store (the shell's path that ends without running the application).
  void Close();

  // Where the DNS service logs its queries and the connection monitor its passes.
  brelvane::ActivityLog& activityLog() { return *store_; }
  // The verdicts of names (the DNS service, the block page, the connection monitor); only the
  // engine installs rules and lists.
  const brelvane::Filter& filter() const { return *filter_; }

  uint16_t Port() const { return port_; }
  uint16_t PagePort() const { return pagePort_; }
  const std::string& PageToken() const { return pageToken_; }
  brelvane::Doh& Doh() { return doh_; }
  Clock& clock() const { return *platform_.clock; }
  const brelvane::Platform& platform() const { return platform_; }

  // ---- Network state (engine_core.cc) ----

  std::vector<Resolver> Upstreams() const;
  // The router's resolver (gateway, port 53); none without a gateway or when it is this computer.
  std::optional<Resolver> LocalResolver() const;
  // Reads the gateway and the LAN address again (every maintenance pass).
  void RefreshNetwork();
  // The DNS listener's outcome: Ok when its IPv4 listeners are bound, else the bind error. A
  // listener that runs without some of its addresses passes what could not be bound as
  // `missing`: the status then says listening and shows that text as its bind error.
  void SetListening(const Result<void>& bound, std::optional<std::string> missing = std::nullopt);

  // ---- Pause and the forget timer (engine_core.cc) ----

  // True while the current time is strictly before the pause's end.
  bool IsPaused() const;
  void Pause(uint32_t minutes);
  void Resume();

  // ---- Status, upstreams, block page, flags (engine_core.cc) ----

  brelvane::Status Status() const;
  // Checks, stores and installs the upstream resolvers; see kLoopUpstreamError.
  Result<void> SetUpstreams(const std::vector<std::string>& values);

  void SetPageRunning(bool running) { pageRunning_.store(running); }
  // The address a blocked A query is answered with, or none.
  std::optional<IPAddr> SinkFor(const IPAddr& client) const;
  // The name's verdict is "blocked-by-list" by a list of the "security" category (the filter's
  // own word: no engine lock).
  bool IsSecurityBlock(std::string_view name) const;

  bool EncryptedEnabled() const { return encrypted_.load(); }
  Result<void> SetEncrypted(bool on);
  // The setting "flag_<name>" exists (a store error reads as false).
  bool Flag(std::string_view name);
  Result<void> SetFlag(std::string_view name);

  // ---- Answer memory (engine_core.cc) ----

  // Remembers the A and AAAA answers of a reply to this computer's own query.
  void RememberAnswers(const IPAddr& client, std::string_view name, std::span<const uint8_t> reply);
  // The name an address was an answer for within the last 24 hours.
  std::optional<std::string> HostForIP(const IPAddr& address);

  // ---- The connection monitor's lists (engine_core.cc) ----

  void setOpenPorts(std::vector<OpenPort> ports);
  void setStillConnected(std::vector<brelvane::StillConnected> apps);
  std::vector<OpenPort> OpenPorts() const;

  // ---- Protection and the safety net (the ProtectionControl part, protection_control.h) ----

  brelvane::ProtectionControl& protection() { return protection_; }

  // ---- Block lists (engine_blocklists.cc) ----

  Result<std::vector<BlockList>> Lists();
  // Downloads every enabled list that is due (all of them when forced). A call while a refresh
  // runs returns at once; the running refresh then makes one more pass.
  Result<void> RefreshLists(std::stop_token stop, bool force);
  struct RefreshOutcome {
    bool changed = false;  // a new list file and its counts were stored
    Result<void> err;
  };
  Result<void> AddList(std::stop_token stop, std::string_view name, std::string_view url,
                       std::string_view category);
  Result<void> RemoveList(int64_t id);
  Result<void> SetListEnabled(std::stop_token stop, int64_t id, bool on);

  // ---- Alerts and the notifier (the AlertDesk part, alert_desk.h) ----

  AlertDesk& alerts() { return alerts_; }

  // ---- Devices (engine_devices.cc) ----

  // The devices of the window: the DNS service's clients merged with the neighbour table,
  // removed devices left out, this computer folded into one row, most queries first. Devices
  // are keyed by hardware address when the neighbour table has one, else by address text. The
  // busiest DeviceList::kShownMax are listed, with the count of the rest; only they are looked
  // up at the router, all within DeviceList::kHostNamesMS.
  Result<DeviceList> Devices(uint32_t hours);
  // The name is trimmed; a blank one removes the device's name.
  Result<void> SetDeviceName(std::string_view key, std::string_view name);
  // Removes the device's name and hides it from now on, until it queries again.
  Result<void> RemoveDevice(std::string_view key);
  // "This <model>", the user's name for the device, or "A device at <address>". Never fails.
  // mayBeThisComputer false: the client is known not to be this computer's user (another user's
  // program on a loopback or this computer's address), so that address is not "This <model>".
  std::string DeviceLabel(const IPAddr& address, bool mayBeThisComputer = true);

  // ---- Reports, rules and the site test (the Reports part, reports.h) ----

  brelvane::Reports& reports() { return reports_; }
  // Pauses blocking for 3 minutes; returns the test's start (engine_core.cc).
  int64_t StartSiteTest();

  // ---- Activity alerts and the weekly summary (engine_activity.cc) ----

  // Allows the domain and dismisses the alerts about exactly this text.
  Result<void> AllowRequested(std::string_view domain);
  // The connection monitor saw an application move bytes.
  void NoteAppSeen(const std::string& app, const std::optional<std::string>& remote);
  // Maintenance, every pass: this clock hour's uploads against each application's best hour.
  void CheckUploadSpikes();
  // Maintenance, every pass: neighbours seen for the first time.
  void CheckNewDevices();
  // Maintenance, hourly: the weekly summary alert once 7 days have passed since the last one.
  void CheckWeeklySummary();
  // Maintenance, every pass: the size of the file system that holds the data folder, which the
  // history's size bound follows.
  Result<int64_t> DataDiskBytes() const { return platform_.fileSystemBytes(dataDir_); }
  Result<brelvane::WeekSummary> WeekSummary();

 private:
  friend Result<std::unique_ptr<Engine>> NewEngine(std::string dataDir, uint16_t port,
                                                   brelvane::Platform platform);
  // Tests reach the inner steps below through it (tests/fakes/engine_test_peer.h).
  friend class EngineTestPeer;

  // ---- Inner steps that no other part of the program calls ----

  // Network state, pause, the forget timer and the security lists (engine_core.cc).
  IPAddr lan() const;      // the invalid address when there is none
  IPAddr Gateway() const;  // the invalid address when there is none
  bool Listening() const { return listening_.load(); }
  // The pause's end, 0 when none was set; never more than the pause's length away.
  int64_t PausedUntil() const;
  // (Re)starts the 300 ms timer after which the system is asked to drop its cached answers.
  void forgetAnswers();
  // A copy of the security lists' names.
  std::vector<std::string> securityNames() const;

  // Block lists (engine_blocklists.cc).
  std::string listPath(int64_t id) const;
  // Builds the list index from the cached list files, records the security lists' names,
  // installs the index and deletes files of lists that no longer exist. One rebuild at a time.
  Result<void> RebuildListIndex();
  bool ListsRefreshing() const { return refreshGate_.Running(); }

  // Devices (engine_devices.cc).
  // The router's reverse-lookup name, remembered 10 minutes (a miss too). A lookup cut short by
  // waitMS below the usual 500 ms (the list's time running out) is not remembered.
  std::optional<std::string> hostname(const IPAddr& address, int waitMS = kReverseLookupWaitMS);
  // One PTR query to the router's resolver; absent without one, for IPv6, or after waitMS.
  std::optional<std::string> reverseLookup(const IPAddr& address,
                                           int waitMS = kReverseLookupWaitMS);
  static constexpr int kReverseLookupWaitMS = 500;
  // Tests: reverse lookups that would go to the router's resolver go here instead (a loopback
  // fake), so no test reaches a real router.
  void setRouterDNSOverride(std::optional<Resolver> to);

  // Activity (engine_activity.cc).
  // The setting as a whole decimal number; absent when missing, not a number, or unreadable.
  std::optional<int64_t> settingInt(std::string_view key);

  Engine(brelvane::Platform platform, std::unique_ptr<brelvane::Store> store,
         std::unique_ptr<brelvane::Filter> filter, std::string dataDir, uint16_t port);

  int64_t now() const { return platform_.clock->NowMS(); }
  const std::string& DataDir() const { return dataDir_; }
  bool ConnectionsSupported() const { return true; }
  NetInfoSource& netInfo() const { return *platform_.netInfo; }

  // The forget timer's thread (engine_core.cc).
  void forgetLoop(std::stop_token stop);

  // One pass of RefreshLists over the enabled lists (engine_blocklists.cc).
  Result<void> refreshPass(std::stop_token stop, bool force);
  RefreshOutcome refreshOne(std::stop_token stop, const BlockList& list, bool force);
  // Whether the store still has this list under its id with the same address.
  Result<bool> stillListed(const BlockList& list);
  void sweepOrphanLists() BV_REQUIRES(rebuildMu_);

  brelvane::Platform platform_;
  std::unique_ptr<brelvane::Store> store_;
  std::unique_ptr<brelvane::Filter> filter_;
  const std::string dataDir_;
  const uint16_t port_;

  struct NetworkState {
    std::vector<Resolver> upstreams;
    IPAddr gateway;
    IPAddr lanIP;
    std::optional<std::string> bindError;
  };
  Snapshot<NetworkState> network_;

  // The pause: its end (0 when none was set) and its length, one record so that no reader sees
  // the end of one pause with the length of another. The end is clamped to now + length when
  // read (a clock set back cannot stretch a pause).
  struct PauseRecord {
    int64_t until = 0;
    int64_t lengthMS = 0;
  };
  // The record's end as of nowMS, clamped for good when the clock was set back.
  int64_t pausedUntilAt(int64_t nowMS) const;
  mutable Guarded<PauseRecord> pause_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> listenerTried_{false};
  std::atomic<bool> pageRunning_{false};
  std::atomic<bool> encrypted_{false};
  std::atomic<bool> localNetAsked_{false};

  // The reverse names of devices (the device list).
  HostNameCache hostnames_;
  // The user's names of devices and the labels of unblock requests.
  DeviceNames deviceNames_;

  AnswerMemory answers_;

  // The small state that several threads read and write, each read or write a short copy.
  struct SharedState {
    std::vector<OpenPort> openPorts;
    std::vector<brelvane::StillConnected> stillConnected;
    std::vector<std::string> securityLists;
  };
  Guarded<SharedState> state_;

  std::string pageToken_;
  uint16_t pagePort_ = 0;
  brelvane::Doh doh_;
  // The system's DNS settings and the safety nets, with their own locks.
  brelvane::ProtectionControl protection_;

  // Refreshes: one runs at a time; a request meanwhile asks it for one more pass.
  ListRefreshGate refreshGate_;
  // Held across a whole rebuild, so rebuilds never overlap.
  Mutex rebuildMu_;
  // The downloaded lists' files, and the hold that ties each to its row (see the lock order).
  ListFiles listFiles_;

  // ---- Devices, reports and activity (engine_devices.cc, engine_reports.cc,
  //      engine_activity.cc) ----

  // Each row's host name, looked up on a few threads at once.
  void fillHostnames(std::vector<Device>& rows);
  // The first 24 hours after the first start, while everything is new.
  bool stillLearning();
  // settingInt that tells a failed read apart from a missing value.
  Result<std::optional<int64_t>> readSettingInt(std::string_view key);

  Guarded<std::optional<Resolver>> routerOverride_;
  // Reports and rules, with the rules lock.
  brelvane::Reports reports_;
  // Alerts and the notifier, with their locks.
  AlertDesk alerts_;

  // The forget timer: pending with a due time, served by one thread started on first use.
  struct ForgetTimer {
    bool pending = false;
    int64_t due = 0;
  };
  Guarded<ForgetTimer> forget_;
  std::condition_variable_any forgetCv_;  // waits on forget_'s lock
  std::jthread forgetThread_;  // started under forget_'s lock; last member, so it stops first
};

}  // namespace brelvane
