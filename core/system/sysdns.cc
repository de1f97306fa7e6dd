#include "core/system/sysdns.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stop_token>

#include "core/base/log.h"
#include "core/base/netaddr.h"
#include "core/base/text.h"

namespace brelvane {

namespace {

using json = nlohmann::json;

// How long Nudge waits between setting the changed servers and putting the remembered ones back.
constexpr int64_t kNudgePauseMS = 500;

// An entry counts as a server only if IPAddr::Parse accepts it; tool output and backup values are
// filtered through this.
bool isAddress(std::string_view text) {
  return IPAddr::Parse(text).has_value();
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

const Adapter* findAdapter(const std::vector<Adapter>& adapters, const std::string& name) {
  for (const Adapter& a : adapters) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

// What is left of a service's servers once this computer's own addresses are taken out.
std::vector<std::string> serversToSave(const std::vector<std::string>& current,
                                       const std::vector<std::string>& ownAddresses) {
  std::vector<std::string> kept;
  for (const std::string& server : current) {
    if (server == kOwnDNSServer || contains(ownAddresses, server)) continue;
    kept.push_back(server);
  }
  return kept;
}

// Servers from the stored backup that may go back onto a service: only addresses, so a damaged
// value can never reach the tool as an option.
std::vector<std::string> addressesOnly(const std::vector<std::string>& servers) {
  std::vector<std::string> kept;
  for (const std::string& server : servers) {
    if (isAddress(server)) kept.push_back(server);
  }
  return kept;
}

bool safeServiceName(const std::string& name) {
  // "-x" and a name holding a NUL byte fail; every other name, the empty one included, passes.
  return !(name.starts_with("-") || name.find('\0') != std::string::npos);
}

// A partly applied change is otherwise invisible: the result only says whether any service
// points here.
void logUnchanged(const std::vector<Adapter>& queued, const std::vector<Adapter>& after) {
  for (const Adapter& want : queued) {
    const Adapter* now = findAdapter(after, want.Name);
    if (now == nullptr) {
      LogLine("the DNS servers of \"" + want.Name + "\" could not be read after the change");
    } else if (!now->isOurs()) {
      LogLine("the DNS servers of \"" + want.Name + "\" did not change");
    }
  }
}

}  // namespace

bool anyOurs(const std::vector<Adapter>& adapters) {
  // False for an empty list.
  return std::any_of(adapters.begin(), adapters.end(), [](const Adapter& a) { return a.isOurs(); });
}

std::string EncodeBackup(const DNSBackup& backup) {
  json object = json::object();
  for (const auto& [name, servers] : backup) object[name] = servers;
  // Compact output; with the replace handler, invalid UTF-8 in a name or server is replaced
  // instead of making dump throw.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

DNSBackup DecodeBackup(std::string_view text) {
  DNSBackup backup;
  // Parsing without exceptions turns text that fails to parse into a discarded value, which is not
  // an object, so such text gives an empty backup.
  json object = json::parse(text, nullptr, false);
  if (!object.is_object()) return backup;
  for (const auto& [name, value] : object.items()) {
    if (!value.is_array()) continue;
    std::vector<std::string> servers;
    for (const json& server : value) {
      // Non-text entries are dropped; an array with no texts still stores the name with an empty
      // list, which means automatic.
      if (server.is_string()) servers.push_back(server.get<std::string>());
    }
    backup[name] = std::move(servers);
  }
  return backup;
}

Result<DNSBackup> loadBackup(SettingsAccess& store) {
  Result<std::optional<std::string>> stored = store.Setting(kBackupSetting);
  BV_RETURN_IF_ERROR(stored);
  // An absent setting is an empty backup, not an error.
  if (!stored->has_value()) return DNSBackup{};
  return DecodeBackup(**stored);
}

Result<void> saveBackup(SettingsAccess& store, const DNSBackup& backup) {
  return store.SetSetting(kBackupSetting, EncodeBackup(backup));
}

Result<std::vector<Adapter>> SavedOriginals(SettingsAccess& store) {
  Result<DNSBackup> backup = loadBackup(store);
  BV_RETURN_IF_ERROR(backup);
  std::vector<Adapter> saved;
  for (const auto& [name, servers] : *backup) {  // the map is already in byte order
    // An unsafe name drops the whole member; a safe one whose servers are all non-addresses stays
    // with an empty list, meaning automatic.
    if (!safeServiceName(name)) continue;
    saved.push_back(Adapter{name, addressesOnly(servers)});
  }
  return saved;
}

std::string shQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, writes an escaped quote, reopens: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

std::string applescriptEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The command is escaped twice: each argument shell-quoted by the caller, then the whole line
// escaped for the AppleScript literal.
std::string adminAppleScript(std::string_view command, std::string_view prompt) {
  return "do shell script \"" + applescriptEscape(command) + "\" with prompt \"" +
         applescriptEscape(prompt) + "\" with administrator privileges";
}

std::vector<std::string> macSetArgs(const std::string& name,
                                    const std::vector<std::string>& servers) {
  std::vector<std::string> args = {"-setdnsservers", name};
  if (servers.empty()) {
    // With no servers, networksetup is given the word "empty", which clears the list so the
    // service uses what its network gives it.
    args.push_back("empty");
  } else {
    args.insert(args.end(), servers.begin(), servers.end());
  }
  return args;
}

std::string macAdminScript(const std::vector<Adapter>& adapters) {
  std::string command;
  for (const Adapter& adapter : adapters) {
    // Joining with " ; " runs each service's command in the one shell under one prompt, even when
    // an earlier command fails.
    if (!command.empty()) command += " ; ";
    command += std::string(kNetworksetup) + " ";
    std::vector<std::string> args = macSetArgs(adapter.Name, adapter.DNS);
    for (size_t i = 0; i < args.size(); i++) {
      if (i > 0) command += " ";
      command += shQuote(args[i]);
    }
  }
  return adminAppleScript(command, kDNSPrompt);
}

std::vector<std::string> macParseServices(std::string_view listing) {
  std::vector<std::string> services;
  std::vector<std::string_view> lines = SplitLines(listing);
  // Starts at index 1 to skip the listing's first line; names keep their spaces exactly, trimming
  // is used only to find blank lines.
  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view line = lines[i];
    if (TrimSpace(line).empty() || line.starts_with("*")) continue;
    services.emplace_back(line);
  }
  return services;
}

std::vector<std::string> macParseDNS(std::string_view output) {
  std::vector<std::string> servers;
  // Lines that are not addresses are dropped, so output naming no server gives an empty list, read
  // as automatic.
  for (std::string_view line : SplitLines(output)) {
    std::string_view trimmed = TrimSpace(line);
    if (isAddress(trimmed)) servers.emplace_back(trimmed);
  }
  return servers;
}

namespace {

// DnsSetup over networksetup; it ignores the extras and SetAsAdmin's endSafetyNet flag.
class NetworksetupSetup final : public DnsSetup {
 public:
  explicit NetworksetupSetup(Runner& runner) : runner_(runner) {}

  ResolverSetup Kind() const override { return ResolverSetup::Networksetup; }

  Result<std::vector<Adapter>> List() override {
    Result<std::string> listing = runner_.Run(kNetworksetup, {"-listallnetworkservices"});
    BV_RETURN_IF_ERROR(listing);
    std::vector<Adapter> adapters;
    for (const std::string& name : macParseServices(*listing)) {
      Result<std::string> servers = runner_.Run(kNetworksetup, {"-getdnsservers", name});
      if (!servers) continue;  // a service that cannot be read is neither saved nor changed
      adapters.push_back(Adapter{name, macParseDNS(*servers)});
    }
    return adapters;
  }

  Result<void> SetPlain(const Adapter& want, const DnsExtras&) override {
    // The tool's output is discarded; only the Runner's failure counts.
    Result<std::string> ran = runner_.Run(kNetworksetup, macSetArgs(want.Name, want.DNS));
    BV_RETURN_IF_ERROR(ran);
    return Ok();
  }

  Result<void> SetAsAdmin(const std::vector<Adapter>& wants, const DnsExtras&, bool) override {
    // All the wanted services go into one osascript run, so a single prompt covers every one.
    Result<std::string> prompted =
        runner_.Run(std::string(kOsascript), {"-e", macAdminScript(wants)});
    BV_RETURN_IF_ERROR(prompted);
    return Ok();
  }

 private:
  Runner& runner_;
};

}  // namespace

std::unique_ptr<DnsSetup> NewNetworksetupSetup(Runner& runner) {
  return std::make_unique<NetworksetupSetup>(runner);
}

SysDnsTools NativeSysDnsTools() {
#if defined(__APPLE__)
  return SysDnsTools::Networksetup;
#else
  return SysDnsTools::Linux;
#endif
}

SysDnsOptions NativeSysDnsOptions() {
  SysDnsOptions options;
  options.tools = NativeSysDnsTools();
  return options;
}

SysDns::SysDns(Runner& runner, Clock& clock, SysDnsOptions options)
    : runner_(runner), clock_(clock), options_(std::move(options)) {}

std::unique_ptr<DnsSetup> SysDns::detect() const {
  // Run on each call; the Linux detection may give null, which every caller treats as unsupported.
  if (options_.tools == SysDnsTools::Networksetup) return NewNetworksetupSetup(runner_);
  return DetectLinuxSetup(runner_, options_.linuxPaths, options_.dnsPort);
}

DnsSupport SysDns::Support() const {
  std::unique_ptr<DnsSetup> setup = detect();
  if (setup == nullptr) return DnsSupport{};
  return DnsSupport{setup->Kind(), true, setup->NeedsPort53()};
}

Result<std::vector<Adapter>> SysDns::List() {
  std::unique_ptr<DnsSetup> setup = detect();
  if (setup == nullptr) return Fail(ErrorKind::Unsupported, kUnsupportedError);
  return setup->List();
}

Result<void> SysDns::set(const std::vector<Adapter>& wants, bool promptAllowed) {
  std::unique_ptr<DnsSetup> setup = detect();
  if (setup == nullptr) return Fail(ErrorKind::Unsupported, kUnsupportedError);
  return set(*setup, wants, DnsExtras{}, promptAllowed);
}

Result<void> SysDns::set(DnsSetup& setup, const std::vector<Adapter>& wants,
                         const DnsExtras& extras, bool promptAllowed, bool endSafetyNet) {
  std::vector<Adapter> failed;
  Error firstFailure;
  for (const Adapter& want : wants) {
    // Each service is tried without privileges first; failures are collected in order and the
    // first one's error kept.
    if (Result<void> done = setup.SetPlain(want, extras); !done) {
      if (failed.empty()) firstFailure = done.failure();
      failed.push_back(want);
    }
  }
  if (failed.empty()) return Ok();
  // As root on Linux the first plain failure is returned as is, with no administrator step.
  if (options_.asRoot && options_.tools == SysDnsTools::Linux) return firstFailure;
  // Services whose plain change succeeded stay changed; only the rest are left undone.
  if (!promptAllowed) return Fail(ErrorKind::NeedsApproval, kPermissionNeededError);
  return setup.SetAsAdmin(failed, extras, endSafetyNet);
}

Result<void> SysDns::Apply(SettingsAccess& store, const std::vector<std::string>& ownAddresses,
                           bool promptAllowed) {
  std::unique_ptr<DnsSetup> setup = detect();
  if (setup == nullptr) return Fail(ErrorKind::Unsupported, kUnsupportedError);
  // Refused before anything is read or written when the setup carries no port and the local server
  // is not on 53.
  if (setup->NeedsPort53() && options_.dnsPort != 53)
    return Fail(ErrorKind::NeedsPort53, kPort53Error);
  Result<std::vector<Adapter>> adapters = setup->List();
  BV_RETURN_IF_ERROR(adapters);
  // An empty listing saves nothing.
  if (adapters->empty()) return Fail(ErrorKind::NotFound, kNoNetworkError);
  Result<DNSBackup> backup = loadBackup(store);
  BV_RETURN_IF_ERROR(backup);
  Result<DnsExtras> extras = LoadDnsExtras(store);
  BV_RETURN_IF_ERROR(extras);

  bool changed = false;
  std::vector<Adapter> queued;
  std::vector<Adapter> notOurs;
  for (const Adapter& adapter : *adapters) {
    if (adapter.isOurs()) {
      // What it had before it first pointed here is already saved (or it is new to us: automatic).
      if (backup->emplace(adapter.Name, std::vector<std::string>{}).second) changed = true;
    } else {
      (*backup)[adapter.Name] = serversToSave(adapter.DNS, ownAddresses);
      // A service not pointing here always overwrites its backup entry with its current servers
      // less loopback and own addresses, and is handed to KeepOriginals.
      notOurs.push_back(adapter);
      changed = true;
    }
    if (!adapter.isExactlyOurs()) queued.push_back(Adapter{adapter.Name, {kOwnDNSServer}});
  }
  // The backup is written before any server changes, so Restore and the safety net find the
  // originals even if the change then fails partway.
  if (changed) {
    Result<void> saved = saveBackup(store, *backup);
    if (!saved) return saved;
  }
  // The extras as loaded, handed to SaveDnsExtras together with what KeepOriginals may have
  // changed.
  const DnsExtras before = *extras;
  setup->KeepOriginals(notOurs, *extras);
  if (Result<void> saved = SaveDnsExtras(store, *extras, before); !saved) return saved;
  if (queued.empty()) return Ok();

  Result<void> setResult = set(*setup, queued, *extras, promptAllowed);
  if (!setResult) return setResult;
  Result<std::vector<Adapter>> after = setup->List();
  // A relisting that fails is reported as the setting not having changed.
  if (!after) return Fail(ErrorKind::ToolFailed, kNotChangedError);
  logUnchanged(queued, *after);
  // Success needs only one service pointing here; services that did not change are only logged.
  if (!anyOurs(*after)) return Fail(ErrorKind::ToolFailed, kNotChangedError);
  return Ok();
}

Result<void> SysDns::Restore(SettingsAccess& store, bool promptAllowed, bool endSafetyNet) {
  std::unique_ptr<DnsSetup> setup = detect();
  if (setup == nullptr) return Fail(ErrorKind::Unsupported, kUnsupportedError);
  Result<DNSBackup> backup = loadBackup(store);
  BV_RETURN_IF_ERROR(backup);
  Result<DnsExtras> extras = LoadDnsExtras(store);
  BV_RETURN_IF_ERROR(extras);
  Result<std::vector<Adapter>> adapters = setup->List();
  BV_RETURN_IF_ERROR(adapters);

  // Saved services the listing leaves out (a connection no longer active) still get their
  // servers back while they point here.
  std::vector<std::string> unlisted;
  // Backup names missing from the current listing.
  for (const auto& [name, servers] : *backup) {
    if (std::none_of(adapters->begin(), adapters->end(),
                     // Named anew: clang 14 cannot capture a structured binding.
                     [&saved = name](const Adapter& adapter) { return adapter.Name == saved; })) {
      unlisted.push_back(name);
    }
  }
  if (!unlisted.empty()) {
    // ListDormant is asked only about those names; what it returns joins the listing and is
    // restored if it points here.
    for (Adapter& dormant : setup->ListDormant(unlisted)) adapters->push_back(std::move(dormant));
  }
  // A saved service whose servers could not be read may still point here: it keeps its place in
  // the backup for the next put-back (or the safety net's), and this one reports it.
  std::map<std::string, std::string> unread = setup->Unread();
  // Only unread services the backup names are kept; others are neither saved again nor reported.
  std::erase_if(unread, [&](const auto& entry) { return !backup->contains(entry.first); });

  std::vector<Adapter> wants;
  for (const Adapter& adapter : *adapters) {
    // Services not pointing here are left untouched, whatever the backup holds for them.
    if (!adapter.isOurs()) continue;
    auto saved = backup->find(adapter.Name);
    std::vector<std::string> servers =
        saved == backup->end() ? std::vector<std::string>{} : addressesOnly(saved->second);
    wants.push_back(Adapter{adapter.Name, std::move(servers)});
  }
  // With no service pointing here, wants is empty and set returns Ok without changing anything.
  Result<void> setResult = set(*setup, wants, *extras, promptAllowed, endSafetyNet);
  if (!setResult) return setResult;
  Result<std::vector<Adapter>> after = setup->List();
  // Any service still pointing here, or a failed relisting, leaves the backup and extras as they
  // were.
  if (!after || anyOurs(*after)) return Fail(ErrorKind::ToolFailed, kNotChangedError);
  DNSBackup kept;
  DnsExtras keptExtras;
  std::string why;
  for (const auto& [name, error] : unread) {
    // The name is known to be in the backup from the filter above, so this lookup never adds a
    // member.
    kept[name] = (*backup)[name];
    if (auto flags = extras->Flags.find(name); flags != extras->Flags.end()) {
      keptExtras.Flags.insert(*flags);
    }
    if (!why.empty()) why += "; ";
    why += "the DNS servers of \"" + name + "\" could not be read: " + error;
  }
  // Replaces the whole backup: with nothing unread it ends up empty; e.g. {Wi-Fi, VPN} with VPN
  // unread keeps only {VPN}.
  if (Result<void> saved = saveBackup(store, kept); !saved) return saved;
  if (Result<void> saved = SaveDnsExtras(store, keptExtras, *extras); !saved) return saved;
  // Reported only after both saves, one reason per unread service joined by "; ".
  if (!why.empty()) return Fail(ErrorKind::ToolFailed, why);
  return Ok();
}

Result<void> SysDns::Nudge() {
  std::unique_ptr<DnsSetup> setup = detect();
  // No usable setup means nothing to flush, which counts as success.
  if (setup == nullptr) return Ok();
  Result<std::vector<Adapter>> adapters = setup->List();
  BV_RETURN_IF_ERROR(adapters);
  std::vector<Adapter> remembered;
  std::vector<Adapter> nudged;
  const std::vector<std::string> withLoopback6 = {kOwnDNSServer, "::1"};
  for (const Adapter& adapter : *adapters) {
    if (!adapter.isOurs()) continue;
    remembered.push_back(adapter);
    if (adapter.DNS == withLoopback6) {
      nudged.push_back(Adapter{adapter.Name, {kOwnDNSServer}});
    } else {
      nudged.push_back(Adapter{adapter.Name, withLoopback6});
    }
  }
  if (remembered.empty()) return Ok();
  // The toggle runs only when FlushCaches gives no result, and only when something points here; a
  // result from the flush is returned instead.
  if (std::optional<Result<void>> flushed = setup->FlushCaches()) return *flushed;
  // No prompt is allowed, so a service needing the administrator step fails with NeedsApproval.
  Result<void> first = set(*setup, nudged, DnsExtras{}, false);
  if (!first) return first;
  // A default stop_token never asks to stop, so the pause always runs in full.
  clock_.Sleep(std::stop_token{}, kNudgePauseMS);
  // Each service gets back exactly the servers it was listed with.
  return set(*setup, remembered, DnsExtras{}, false);
}

bool SysDns::IsActive() {
  std::unique_ptr<DnsSetup> setup = detect();
  if (setup == nullptr) return false;
  Result<std::vector<Adapter>> adapters = setup->List();
  // A failed listing reads as not active.
  return adapters.ok() && anyOurs(*adapters);
}

}  // namespace brelvane
