// Engine core: construction, network state, pause and the forget timer, the status, upstreams,
// the block-page sink, settings flags, the answer memory and the connection monitor's lists.
#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/base/system_error.h"
#include "core/base/text.h"
#include "core/dns/wire.h"
#include "core/engine/engine.h"
#include "core/lists/lists.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace brelvane {

namespace {

constexpr uint16_t kUpstreamPort = 53;
constexpr const char* kDefaultUpstreams = "1.1.1.1,9.9.9.9";
constexpr size_t kPageTokenBytes = 16;
constexpr int64_t kForgetDelayMS = 300;
constexpr int64_t kMinuteMS = 60'000;

// "1.1.1.1" with port 53; nothing for text that is not an address.
std::optional<Resolver> parseUpstream(std::string_view text) {
  std::optional<IPAddr> address = IPAddr::Parse(TrimSpace(text));
  if (!address) return std::nullopt;
  return Resolver{*address, kUpstreamPort};
}

std::optional<std::string> addrString(const IPAddr& address) {
  if (!address.valid()) return std::nullopt;
  return address.String();
}

// 16 bytes from the secure random source as 32 lower-case hex digits. The token guards the block
// page's unblock action, so it is never written to the log.
Result<std::string> newToken(Platform& platform) {
  uint8_t bytes[kPageTokenBytes];
  Result<void> drawn = platform.random(std::span<uint8_t>(bytes, sizeof bytes));
  BV_RETURN_IF_ERROR(drawn);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (uint8_t b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0f]);
  }
  return token;
}

std::vector<Resolver> parseUpstreamSetting(std::string_view text) {
  std::vector<Resolver> upstreams;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (std::optional<Resolver> upstream = parseUpstream(piece)) upstreams.push_back(*upstream);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return upstreams;
}

// An upstream at any of these addresses is this computer and would send lookups back here.
bool isThisComputer(const IPAddr& address, const IPAddr& lanAddress,
                    const std::vector<IPAddr>& ownAddresses) {
  const IPAddr plain = address.Unmap().WithoutZone();
  if (plain.IsLoopback() || plain.IsUnspecified()) return true;
  if (lanAddress.valid() && plain == lanAddress.Unmap().WithoutZone()) return true;
  for (const IPAddr& own : ownAddresses) {
    if (plain == own.Unmap().WithoutZone()) return true;
  }
  return false;
}

}  // namespace

// ---- Construction ----

uint16_t PagePortFor(uint16_t dnsPort, const std::optional<std::string>& fromEnvironment) {
  const uint16_t fallback = dnsPort == 53 ? kDefaultPagePort : 0;
  if (!fromEnvironment || fromEnvironment->empty()) return fallback;
  uint32_t value = 0;
  for (char c : *fromEnvironment) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return fallback;
  }
  return static_cast<uint16_t>(value);
}

Result<std::unique_ptr<Engine>> NewEngine(std::string dataDir, uint16_t port, Platform platform) {
  if (platform.runner == nullptr) platform.runner = &SystemRunner();
  if (platform.clock == nullptr) platform.clock = &SystemClock();
  if (!platform.netInfo) {
#if defined(__APPLE__)
    platform.netInfo = NewToolNetInfo(*platform.runner, platform.localNetworkProbe);
#else
    platform.netInfo = NewPlatformNetInfo(*platform.runner);
#endif
  }

  // 1. The data folder, this user's only whoever made it, and the lists folder in it.
  BV_RETURN_IF_ERROR(MakePrivateFolder(dataDir));
  if (Result<void> made = MakeFolders(JoinPath(dataDir, "lists"), 0755); !made) {
    return made.failure();
  }

  // 2. The store.
  Result<std::unique_ptr<Store>> opened = OpenStore(JoinPath(dataDir, "brelvane.db"));
  BV_RETURN_IF_ERROR(opened);
  std::unique_ptr<Store> store = std::move(*opened);

  // 3. The upstreams: the defaults only when the setting is absent.
  Result<std::optional<std::string>> stored = store->Setting("upstreams");
  BV_RETURN_IF_ERROR(stored);
  std::vector<Resolver> upstreams = parseUpstreamSetting(stored->value_or(kDefaultUpstreams));

  // 4. The block page's port.
  const uint16_t pagePort = PagePortFor(port, platform.environment(kPagePortVariable));

  // 5. The filter, empty.
  std::unique_ptr<Filter> filter = NewFilter(NewListIndex());

  // 6. The page token.
  Result<std::string> token = newToken(platform);
  BV_RETURN_IF_ERROR(token);

  // 7, 8. The record, with the system-DNS controller on the platform's tools.
  std::unique_ptr<Engine> engine(new Engine(std::move(platform), std::move(store),
                                            std::move(filter), std::move(dataDir), port));
  engine->network_.Update([&](auto& n) { n.upstreams = std::move(upstreams); });
  engine->pageToken_ = std::move(*token);
  engine->pagePort_ = pagePort;

  // 9. Where this computer stands; either may be missing.
  engine->RefreshNetwork();

  // 10. The protection wish.
  BV_RETURN_IF_ERROR(engine->protection_.LoadWish());

  // 11. Encrypted lookups: a failed read counts as wanted.
  Result<std::optional<std::string>> encrypted = engine->store_->Setting("encrypted_dns");
  engine->encrypted_.store(!(encrypted.ok() && encrypted->value_or("") == "0"));

  // 12. The first start's marker.
  Result<std::optional<std::string>> firstRun = engine->store_->Setting("first_run_at");
  if (!firstRun.ok() || !firstRun->has_value()) {
    Result<void> marked = engine->store_->SetSetting("first_run_at", std::to_string(engine->now()));
    BV_RETURN_IF_ERROR(marked);
  }

  // 13. The user's rules.
  Result<RuleTable> rules = engine->store_->RuleMap();
  BV_RETURN_IF_ERROR(rules);
  engine->filter_->SetRules(*rules);

  // 14. The list index from the cached files.
  BV_RETURN_IF_ERROR(engine->RebuildListIndex());

  return engine;
}

Engine::Engine(brelvane::Platform platform, std::unique_ptr<brelvane::Store> store,
               std::unique_ptr<brelvane::Filter> filter, std::string dataDir, uint16_t port)
    : platform_(std::move(platform)),
      store_(std::move(store)),
      filter_(std::move(filter)),
      dataDir_(std::move(dataDir)),
      port_(port),
      deviceNames_(*store_, *platform_.netInfo, *platform_.clock),
      doh_(DohOptions{platform_.clock, platform_.dohRoute}),
      protection_(platform_, *store_, dataDir_, port,
                  ProtectionControl::Hooks{.listening = [this] { return listening_.load(); },
                                           .lan = [this] { return lan(); }}),
      listFiles_(JoinPath(dataDir_, "lists")),
      reports_(*store_, *filter_, *platform_.clock,
               Reports::Hooks{.lan = [this] { return lan(); },
                              .securityNames = [this] { return securityNames(); },
                              .rulesChanged = [this] { forgetAnswers(); }}),
      alerts_(*store_, *platform_.clock) {}

Engine::~Engine() {
  if (forgetThread_.joinable()) {
    forgetThread_.request_stop();
    forgetThread_.join();
  }
}

void Engine::Close() {
  store_->Close();
}

// ---- Network state ----

std::vector<Resolver> Engine::Upstreams() const {
  return network_.Read()->upstreams;
}

IPAddr Engine::lan() const {
  return network_.Read()->lanIP;
}

IPAddr Engine::Gateway() const {
  return network_.Read()->gateway;
}

std::optional<Resolver> Engine::LocalResolver() const {
  auto network = network_.Read();
  if (!network->gateway.valid() || network->gateway == network->lanIP) return std::nullopt;
  return Resolver{network->gateway, kUpstreamPort};
}

void Engine::RefreshNetwork() {
  IPAddr gateway = netInfo().Gateway().value_or(IPAddr());
  IPAddr lanAddress = netInfo().LanIP().value_or(IPAddr());
  {
    // Most passes find nothing new; publishing only a change keeps every DNS thread's copy.
    auto network = network_.Read();
    if (network->gateway == gateway && network->lanIP == lanAddress) return;
  }
  network_.Update([&](auto& n) {
    n.gateway = gateway;
    n.lanIP = lanAddress;
  });
}

void Engine::SetListening(const Result<void>& bound, std::optional<std::string> missing) {
  listening_.store(bound.ok());
  listenerTried_.store(true);
  network_.Update([&](auto& n) {
    if (bound.ok()) {
      n.bindError = std::move(missing);
    } else {
      n.bindError = bound.error();
    }
  });
}

// ---- Pause and the forget timer ----

int64_t Engine::pausedUntilAt(int64_t nowMS) const {
  Locked pause(pause_);
  if (pause->until != 0 && pause->until - nowMS > pause->lengthMS) {
    pause->until = nowMS + pause->lengthMS;
  }
  return pause->until;
}

bool Engine::IsPaused() const {
  const int64_t at = now();
  return at < pausedUntilAt(at);
}

int64_t Engine::PausedUntil() const {
  return pausedUntilAt(now());
}

void Engine::Pause(uint32_t minutes) {
  const int64_t length = static_cast<int64_t>(minutes) * kMinuteMS;
  const int64_t at = now();
  *Locked(pause_) = PauseRecord{at + length, length};
  forgetAnswers();
}

void Engine::Resume() {
  Locked(pause_)->until = 0;
  forgetAnswers();
}

int64_t Engine::StartSiteTest() {
  Pause(static_cast<uint32_t>(kSiteTestMS / kMinuteMS));
  return now();
}

void Engine::forgetAnswers() {
  Locked timer(forget_);
  timer->due = now() + kForgetDelayMS;
  timer->pending = true;
  if (!forgetThread_.joinable()) {
    forgetThread_ = std::jthread([this](std::stop_token stop) { forgetLoop(stop); });
  }
  forgetCv_.notify_all();
}

// Waits for a pending timer and fires it once its due time has passed; a call meanwhile moves the
// due time, so a burst of calls fires once, 300 ms after the last.
void Engine::forgetLoop(std::stop_token stop) {
  Locked timer(forget_);
  while (true) {
    forgetCv_.wait(timer.guard(), stop, [&timer] { return timer->pending; });
    if (stop.stop_requested()) return;
    // Never more than the delay, so a wall clock set back cannot hold the timer for long.
    const int64_t left = std::min(timer->due - now(), kForgetDelayMS);
    if (left > 0) {
      timer.Unlock();
      const bool slept = clock().Sleep(stop, left);
      timer.Lock();
      if (!slept) return;
      continue;
    }
    timer->pending = false;
    timer.Unlock();
    // The system only caches our answers while it points here: the part looks.
    protection_.ForgetCachedAnswers();
    timer.Lock();
  }
}

// ---- Status ----

brelvane::Status Engine::Status() const {
  brelvane::Status status;
  const int64_t at = now();
  const int64_t pausedUntil = pausedUntilAt(at);

  IPAddr lanAddress, gateway;
  {
    auto network = network_.Read();
    for (const Resolver& upstream : network->upstreams) {
      status.Upstreams.push_back(upstream.ip.String());
    }
    lanAddress = network->lanIP;
    gateway = network->gateway;
    status.BindError = network->bindError;
  }
  {
    Locked state(state_);
    status.StillConnected = state->stillConnected;
  }
  status.Protection = protection_.State();
  status.Protection.Supported = protection_.Supported();

  status.Listening = listening_.load();
  status.ListenerTried = listenerTried_.load();
  status.Port = port_;
  status.Platform = HostOSName(platform_.os);
  status.LanIP = addrString(lanAddress);
  status.Gateway = addrString(gateway);
  status.BlocklistDomains = static_cast<int64_t>(filter_->ListDomainCount());
  status.ListsRefreshing = refreshGate_.Running();
  status.ComputerName = netInfo().computerModel();
  status.ConnectionsSupported = ConnectionsSupported();
  status.BlockPage = pageRunning_.load();
  status.Encrypted = brelvane::Encrypted{encrypted_.load(), doh_.IsWorking(), doh_.IsFailing()};
  if (at < pausedUntil) status.PausedUntil = pausedUntil;
  if (std::optional<std::string> damage = store_->Damage()) {
    status.Database = DatabaseDamage{store_->FileName(), std::move(*damage)};
  }
  if (std::optional<std::string> full = store_->DiskFull()) {
    status.DiskFull = FullDisk{store_->FileName(), std::move(*full)};
  }
  if (std::optional<std::string> crowded = store_->HistoryCrowded()) {
    status.HistoryCrowded = CrowdedHistory{store_->FileName(), std::move(*crowded)};
  }
  return status;
}

// ---- Upstreams ----

Result<void> Engine::SetUpstreams(const std::vector<std::string>& values) {
  std::vector<Resolver> upstreams;
  for (const std::string& value : values) {
    std::string_view trimmed = TrimSpace(value);
    if (trimmed.empty()) continue;
    std::optional<Resolver> upstream = parseUpstream(trimmed);
    if (!upstream)
      return Fail(ErrorKind::Invalid, '"' + std::string(trimmed) + "\" is not an IP address");
    upstreams.push_back(*upstream);
  }
  if (upstreams.empty()) return Fail(ErrorKind::Invalid, kNoUpstreamError);

  const IPAddr lanAddress = lan();
  const std::vector<IPAddr> own = platform_.ownAddresses();
  for (const Resolver& upstream : upstreams) {
    if (isThisComputer(upstream.ip, lanAddress, own))
      return Fail(ErrorKind::Invalid, kLoopUpstreamError);
  }

  std::string joined;
  for (const Resolver& upstream : upstreams) {
    if (!joined.empty()) joined += ",";
    joined += upstream.ip.String();
  }
  if (Result<void> saved = store_->SetSetting("upstreams", joined); !saved) return saved;

  network_.Update([&](auto& n) { n.upstreams = std::move(upstreams); });
  return Ok();
}

// ---- Block page and the security test ----

std::optional<IPAddr> Engine::SinkFor(const IPAddr& client) const {
  if (!pageRunning_.load()) return std::nullopt;
  if (client.IsLoopback()) return IPAddr::V4(127, 0, 0, 1);
  IPAddr lanAddress = lan();
  if (lanAddress.Is4()) return lanAddress;
  return std::nullopt;
}

bool Engine::IsSecurityBlock(std::string_view name) const {
  return filter_->Check(name).Security;
}

std::vector<std::string> Engine::securityNames() const {
  return Locked(state_)->securityLists;
}

// ---- Settings flags ----

Result<void> Engine::SetEncrypted(bool on) {
  if (Result<void> saved = store_->SetSetting("encrypted_dns", on ? "1" : "0"); !saved) {
    return saved;
  }
  encrypted_.store(on);
  // So the status shows "working": false at once.
  if (!on) doh_.NotePlainOnly();
  return Ok();
}

bool Engine::Flag(std::string_view name) {
  Result<std::optional<std::string>> value = store_->Setting("flag_" + std::string(name));
  return value.ok() && value->has_value();
}

Result<void> Engine::SetFlag(std::string_view name) {
  return store_->SetSetting("flag_" + std::string(name), "1");
}

// ---- Answer memory ----

void Engine::RememberAnswers(const IPAddr& client, std::string_view name,
                             std::span<const uint8_t> reply) {
  // Only this computer's own lookups: the connection monitor names this computer's connections.
  if (!client.IsLoopback() && client != lan()) return;
  std::vector<IPAddr> addresses = AnswerIPs(reply);
  if (addresses.empty()) return;

  answers_.Remember(addresses, name, now());
}

std::optional<std::string> Engine::HostForIP(const IPAddr& address) {
  return answers_.NameFor(address, now());
}

// ---- The connection monitor's lists ----

void Engine::setOpenPorts(std::vector<OpenPort> ports) {
  Locked(state_)->openPorts = std::move(ports);
}

void Engine::setStillConnected(std::vector<brelvane::StillConnected> apps) {
  Locked(state_)->stillConnected = std::move(apps);
}

std::vector<OpenPort> Engine::OpenPorts() const {
  return Locked(state_)->openPorts;
}

}  // namespace brelvane
