// The protection part: its state, applying and restoring the DNS settings, and the macOS safety
// nets (launchd jobs); the Linux nets and port-53 step are in the protection_*_linux.cc files.
#include "core/engine/protection_control.h"

#include <unistd.h>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/system/rescue_macos.h"

namespace brelvane {

namespace {

constexpr const char* kLaunchctl = "/bin/launchctl";
constexpr const char* kIdTool = "/usr/bin/id";
constexpr const char* kDomainPlaceholder = "{domain}";
constexpr uint32_t kRescueWaitSeconds = 15;
constexpr mode_t kRescueFileMode = 0644;
// Root's safety net runs every 30 s (a timer, or cron twice a minute): a rewritten resolv.conf
// still not pointing here after this long is not being corrected.
constexpr int64_t kSystemNetCorrectsWithinMS = 45'000;
// After a change of the settings was seen, the wait before they are looked at.
constexpr int64_t kSettingsSettleMS = 300;

std::string temporaryPathFor(const std::string& path) {
  return path + ".tmp";
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

SysDnsOptions withPort(SysDnsOptions options, uint16_t dnsPort) {
  options.dnsPort = dnsPort;
  return options;
}

}  // namespace

ProtectionControl::ProtectionControl(const Platform& platform, SettingsAccess& settings,
                                     std::string dataDir, uint16_t port, Hooks hooks)
    : platform_(platform),
      settings_(settings),
      dataDir_(std::move(dataDir)),
      port_(port),
      hooks_(std::move(hooks)),
      runner_(*platform_.runner),
      sysdns_(runner_, *platform_.clock, withPort(platform_.sysDns, port)) {}

Result<void> ProtectionControl::LoadWish() {
  Result<std::optional<std::string>> protect = settings_.Setting("protect");
  BV_RETURN_IF_ERROR(protect);
  *Locked(state_) = brelvane::Protection{.Enabled = protect->value_or("") != "0"};
  return Ok();
}

// ---- State ----

brelvane::Protection ProtectionControl::State() const {
  return *Locked(state_);
}

bool ProtectionControl::Supported() const {
  return sysdns_.Support().Supported;
}

void ProtectionControl::update(const std::function<void(brelvane::Protection&)>& change) {
  change(*Locked(state_));
}

// The user sees one text whatever the cause (the cause goes to the log), except when the setup
// needs port 53 that this copy does not have (no permission alone would help there), and where
// no prompt can be shown at all: then the text gives the command an administrator can run.
void ProtectionControl::noteChange(bool active, const Result<void>& changed, bool turningOn) {
  const bool noPrompt = changed.kind() == ErrorKind::NoPrompt;
  if (noPrompt) {
    Logf(
        "could not change DNS settings: no administrator prompt can be shown; an administrator "
        "can run: %s",
        changed.error().c_str());
  } else if (!changed.ok()) {
    Logf("could not change DNS settings: %s", changed.error().c_str());
  }
  Locked state(state_);
  state->Active = active;
  if (!active) state->NoSafetyNet = false;
  state->Error.reset();
  if (noPrompt) {
    state->Error = turningOn ? kProtectionNoPromptError + changed.error() + kProtectionNoPromptEndOn
                             : kRestoreNoPromptError + changed.error() + kRestoreNoPromptEnd;
  } else if (changed.kind() == ErrorKind::NotFound &&
             platform_.sysDns.tools == SysDnsTools::Linux &&
             access(HelperPath(platform_.sysDns.linuxPaths).c_str(), X_OK) != 0) {
    // The package was removed under this copy: no password would bring the helper back.
    state->Error = turningOn ? kHelperGoneApplyError : kHelperGoneRestoreError;
  } else if (!changed.ok() && changed.kind() != ErrorKind::NeedsPort53 &&
             platform_.sysDns.tools == SysDnsTools::Linux && platform_.sysDns.asRoot) {
    state->Error = (turningOn ? kRootApplyError : kRootRestoreError) + changed.error();
  } else if (!changed.ok()) {
    const char* permission = platform_.os == HostOS::Linux ? kProtectionPermissionErrorLinux
                                                           : kProtectionPermissionError;
    state->Error = changed.kind() == ErrorKind::NeedsPort53 ? kProtectionPort53Error : permission;
  }
}

bool ProtectionControl::Enabled() const {
  return State().Enabled;
}

void ProtectionControl::SetBusy(bool busy) {
  update([busy](brelvane::Protection& p) { p.Busy = busy; });
}

// ---- Changes ----

void ProtectionControl::Apply(bool promptAllowed) {
  const brelvane::Protection wish = State();
  if (!wish.Enabled || !wish.Supported || !hooks_.listening()) return;
  if (!sysdns_.Support().Supported) return;  // nothing is ever written where nothing is usable
  std::vector<std::string> own;
  if (IPAddr lanAddress = hooks_.lan(); lanAddress.valid()) own.push_back(lanAddress.String());

  MutexLock change(changeMu_);
  if (!State().Enabled) return;  // turned off while this waited
  if (quitting_) return;         // the quit's restore came first

  Result<void> applied = sysdns_.Apply(settings_, own, promptAllowed);
  // The quit stopped this change (or came while it ran): it installs no net, since one would
  // start the program again, and the quit puts back whatever the backup holds. A listing now
  // would be stopped too, so the state is left to the quit's restore.
  if (quitting_) return;
  if (applied.kind() == ErrorKind::NeedsPort53) {
    // The settings can name only port 53, where this copy does not serve. Left pointing here by
    // an earlier run of this copy (one that ended without putting them back), they lead nowhere:
    // put back. Either way nothing here serves them, so protection is not active.
    if (sysdns_.IsActive() && hasBackup()) (void)putBack(promptAllowed, "for another DNS port");
    noteChange(false, applied, /*turningOn=*/true);
    holding_ = false;
    update([advice = port53Step(promptAllowed)](brelvane::Protection& p) { p.Error = advice; });
    return;
  }
  const bool active = sysdns_.IsActive();
  // A quit that came during that listing stopped it: "nothing points here" would only be the
  // stopped tool's answer.
  if (quitting_) return;
  // On Linux a resolv.conf that another program rewrote is pointed here again by the system
  // safety net (as root) within its period: without a prompt this copy only shows that the
  // settings do not point here for now. Once the net has had its time, the failure is reported.
  if (!applied.ok() && !active && !promptAllowed && applied.kind() == ErrorKind::NeedsApproval &&
      linuxSystemNetCorrects()) {
    const int64_t now = platform_.clock->NowMS();
    if (leftToNetSinceMS_ == 0) leftToNetSinceMS_ = now;
    if (now - leftToNetSinceMS_ < kSystemNetCorrectsWithinMS) {
      Logf("the DNS settings changed; the system safety net points them here again");
      noteChange(false, Ok(), /*turningOn=*/true);
      return;
    }
    Logf("the system safety net did not point the DNS settings here again");
  }
  if (active) leftToNetSinceMS_ = 0;
  bool noSafetyNet = false;
  // A failed change may leave the settings pointing at another port than this copy's (a
  // resolver setup that names the port, changed by an earlier run): the nets, which probe this
  // copy's port, are written only once the settings are known to point there.
  const bool pointsAtOurPort = applied.ok() || sysdns_.Support().NeedsPort53;
  if (active && pointsAtOurPort) {
    Result<void> userNet = installRescue();
    if (!userNet) Logf("could not install the safety net: %s", userNet.error().c_str());
    if (promptAllowed) {
      if (Result<void> installed = installSystemRescue(); !installed) {
        Logf("could not install the system safety net: %s", installed.error().c_str());
      }
    }
    noSafetyNet = safetyNetMissing(userNet);
  }
  if (active) holding_ = true;
  noteChange(active, applied, /*turningOn=*/true);
  update([&](brelvane::Protection& p) { p.NoSafetyNet = noSafetyNet; });
}

void ProtectionControl::Tick() {
  if (State().Active || holding_) Apply(false);
}

void ProtectionControl::WatchSettings(std::stop_token stop) {
  if (platform_.sysDns.tools != SysDnsTools::Linux || !platform_.dnsWatcher) return;
  std::unique_ptr<DnsSettingsWatcher> watcher = platform_.dnsWatcher(platform_.sysDns.linuxPaths);
  if (!watcher) {
    Logf("cannot watch the DNS settings for changes; they are looked at once a minute");
    return;
  }
  while (watcher->Wait(stop)) {
    // A rewrite often comes in steps (a DHCP client writes, then renames): look once it settled.
    if (!platform_.clock->Sleep(stop, kSettingsSettleMS)) return;
    Tick();
  }
}

Result<void> ProtectionControl::Set(bool on) {
  return setWith(on, true);
}

Result<void> ProtectionControl::setWith(bool on, bool restorePromptAllowed) {
  if (Result<void> saved = settings_.SetSetting("protect", on ? "1" : "0"); !saved) return saved;
  update([on](brelvane::Protection& p) {
    p.Enabled = on;
    p.Busy = true;
  });
  // Turning protection on by hand asks again for what was declined before (Linux's port 53).
  if (on) (void)settings_.SetSetting(kPort53AnswerSetting, "");

  if (on) {
    // The user's own turn-on after an update's restore (an install that failed) applies again.
    quitting_ = false;
    Apply(true);
  } else {
    MutexLock change(changeMu_);
    holding_ = false;
    // On Linux the system safety net goes with protection: removed in the restore's own
    // administrator step where there is one, else on its own below.
    const bool linuxNet = platform_.sysDns.tools == SysDnsTools::Linux;
    Result<void> restored =
        sysdns_.Restore(settings_, restorePromptAllowed, linuxNet && linuxSystemNetInstalled());
    const bool active = sysdns_.IsActive();
    // The safety net stays while any service still points here.
    if (!active) removeRescue();
    if (!active && linuxNet) {
      if (Result<void> removed = removeLinuxSystemRescue(restorePromptAllowed); !removed) {
        Logf("could not remove the system safety net: %s", removed.error().c_str());
      }
    }
    noteChange(active, restored, /*turningOn=*/false);
  }

  SetBusy(false);
  return Ok();
}

bool ProtectionControl::hasBackup() {
  Result<DNSBackup> backup = loadBackup(settings_);
  return backup.ok() && !backup->empty();
}

bool ProtectionControl::putBack(bool promptAllowed, const char* why) {
  // On failure the installed safety net puts the servers back once the DNS server stops.
  if (Result<void> restored = sysdns_.Restore(settings_, promptAllowed); !restored) {
    Logf("could not put the DNS settings back %s: %s", why, restored.error().c_str());
    return false;
  }
  removeRescue();
  holding_ = false;
  update([](brelvane::Protection& p) {
    p.Active = false;
    p.NoSafetyNet = false;
  });
  return true;
}

void ProtectionControl::RestoreForQuit(bool promptAllowed) {
  // First, without the lock: an apply waiting for it, or holding it at an administrator's prompt,
  // must not point the settings here once the program is gone.
  quitting_ = true;
  runner_.StopRunning();
  MutexLock change(changeMu_);
  runner_.Resume();  // the restore's own runs (and prompt) go ahead
  // The backup, not the state, says whether anything may still point here: an apply the quit
  // stopped may have changed settings it could no longer list.
  if (!State().Active && !hasBackup()) return;
  (void)putBack(promptAllowed, "before quitting");
}

void ProtectionControl::ForgetCachedAnswers() {
  if (!State().Active || quitting_) return;
  MutexLock change(changeMu_);
  if (quitting_) return;
  if (Result<void> nudged = sysdns_.Nudge(); !nudged) {
    Logf("could not refresh remembered lookups: %s", nudged.error().c_str());
  }
}

// ---- The safety net ----

std::optional<RescuePaths> ProtectionControl::rescuePaths() const {
  std::optional<std::string> home = platform_.homeDir();
  if (!home) return std::nullopt;
  return RescuePaths{
      JoinPath(dataDir_, "rescue.sh"),
      JoinPath(JoinPath(*home, "Library/LaunchAgents"), std::string(kRescueLabel) + ".plist")};
}

Result<void> ProtectionControl::launchctl(std::vector<std::string> args) {
  const std::string domain = "gui/" + std::to_string(platform_.userId());
  for (std::string& arg : args) arg = replaceAll(std::move(arg), kDomainPlaceholder, domain);
  Result<std::string> ran = RunCombined(*platform_.runner, kLaunchctl, args);
  BV_RETURN_IF_ERROR(ran);
  return Ok();
}

Result<void> ProtectionControl::installRescue() {
  if (platform_.sysDns.tools == SysDnsTools::Linux) return installLinuxRescue();
  std::optional<RescuePaths> paths = rescuePaths();
  if (!paths) return Fail(ErrorKind::NotFound, kNoHomeFolderError);
  Result<std::string> exe = platform_.executablePath();
  BV_RETURN_IF_ERROR(exe);
  Result<std::vector<Adapter>> saved = SavedOriginals(settings_);
  BV_RETURN_IF_ERROR(saved);

  RescueConfig config;
  config.Exe = *exe;
  config.Networksetup = kNetworksetup;
  config.Launchctl = kLaunchctl;
  config.Port = port_;
  config.WaitSeconds = kRescueWaitSeconds;
  config.Script = paths->Script;
  config.Plist = paths->Plist;
  config.Process = kProcessName;
  const std::string script = RescueScript(config, *saved);
  const std::string plist = RescuePlist(paths->Script);

  // An apply that changes nothing only reads the files: launchd is not touched.
  if (FileHolds(paths->Script, script) && FileHolds(paths->Plist, plist)) return Ok();

  if (Result<void> written = WriteFileAtomically(paths->Script, temporaryPathFor(paths->Script),
                                                 script, kRescueFileMode);
      !written) {
    return written;
  }
  const std::string agents = FolderOf(paths->Plist);
  if (Result<void> made = MakeFolders(agents, 0755); !made) return made;
  if (Result<void> written =
          WriteFileAtomically(paths->Plist, temporaryPathFor(paths->Plist), plist, kRescueFileMode);
      !written) {
    return written;
  }

  // Unloading fails when the agent is not loaded; that is fine.
  (void)launchctl({"bootout", std::string(kDomainPlaceholder) + "/" + kRescueLabel});
  return launchctl({"bootstrap", kDomainPlaceholder, paths->Plist});
}

// A failing group tool counts as an administrator, so no second prompt is shown for nothing. On
// Linux the administrators are the members of "sudo" (Debian) or "wheel".
bool ProtectionControl::isAdmin() {
  const bool linuxTools = platform_.sysDns.tools == SysDnsTools::Linux;
  Result<std::string> groups = RunTool(*platform_.runner, kIdTool, {"-Gn"});
  if (!groups) return true;
  std::string_view rest = *groups;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t\n\r\v\f");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t\n\r\v\f");
    const std::string_view group = rest.substr(0, end);
    if (linuxTools ? (group == "sudo" || group == "wheel") : group == "admin") return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return false;
}

Result<void> ProtectionControl::installSystemRescue() {
  if (platform_.sysDns.tools == SysDnsTools::Linux) return installLinuxSystemRescue();
  if (isAdmin()) return Ok();
  Result<std::string> exe = platform_.executablePath();
  BV_RETURN_IF_ERROR(exe);
  Result<std::vector<Adapter>> saved = SavedOriginals(settings_);
  BV_RETURN_IF_ERROR(saved);

  const std::string script =
      SystemRescueScript(*exe, kNetworksetup, port_, kSystemRescueWaitSeconds, *saved);
  if (FileHolds(platform_.systemScriptPath, script)) return Ok();

  Result<std::string> ran =
      RunCombined(*platform_.runner, std::string(kOsascript), {"-e", SystemRescueInstall(script)});
  BV_RETURN_IF_ERROR(ran);
  return Ok();
}

void ProtectionControl::removeRescue() {
  if (platform_.sysDns.tools == SysDnsTools::Linux) return removeLinuxRescue();
  (void)launchctl({"bootout", std::string(kDomainPlaceholder) + "/" + kRescueLabel});
  if (std::optional<RescuePaths> paths = rescuePaths()) {
    unlink(paths->Script.c_str());
    unlink(paths->Plist.c_str());
  }
}

}  // namespace brelvane
