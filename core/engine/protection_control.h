// The protection part of the engine: pointing the computer's DNS settings at this computer,
// keeping them there while protection is active, putting the previous settings back, and the
// safety nets that put them back when the program stops answering (launchd jobs on macOS; on
// Linux the user's systemd timer or crontab and root's script), with Linux's port-53 step.
//
// It touches only the platform's tools and folders, the settings in the store, the DNS port and
// its own two locks. What else it needs from the engine (whether the DNS listener is up, this
// computer's LAN address) comes through the hooks it is built with, called with no lock of this
// part held.
//
// Locks: changeMu_ serialises every change of the system's DNS settings, across its tool runs
// (which may wait for an administrator). It is the outermost lock of the program: nothing takes
// it while holding another. Inside it the part takes state_ briefly and the store's own lock.
// state_ (the Protection record) is taken alone. "Busy" and "enabled" are set before a change
// waits for changeMu_, and an apply reads the wish again once it holds it, so a turn-off that ran
// meanwhile wins. A quit wins over an apply under way: it raises quitting_ without the lock, stops
// the apply's tool runs (an administrator step waiting at its prompt), then waits for changeMu_
// and puts back whatever the apply had changed; an apply that sees quitting_ installs no net.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/guarded.h"
#include "core/base/json_or_null.h"
#include "core/base/mutex.h"
#include "core/base/netaddr.h"
#include "core/base/result.h"
#include "core/base/settings_access.h"
#include "core/engine/platform.h"
#include "core/system/dns_setup.h"
#include "core/system/sysdns.h"

namespace brelvane {

// The protection state the interface shows: {"supported","enabled","active","busy","error"}, and
// "noSafetyNet": true when that holds.
struct Protection {
  bool Supported = true;
  bool Enabled = false;              // the user's wish (setting "protect")
  bool Active = false;               // after the last change, the system points here
  bool Busy = false;                 // a change is under way (it may wait for an administrator)
  std::optional<std::string> Error;  // the permission text after a failed change
  // Linux: protection is active but no safety net watches it (neither a systemd user manager nor
  // cron to run one), so only quitting, turning it off or SIGTERM puts the settings back.
  bool NoSafetyNet = false;

  friend bool operator==(const Protection&, const Protection&) = default;
};

template <class Json>
void to_json(Json& j, const Protection& p) {
  j = Json::object();
  j["supported"] = p.Supported;
  j["enabled"] = p.Enabled;
  j["active"] = p.Active;
  j["busy"] = p.Busy;
  j["error"] = OrNull<Json>(p.Error);
  // Only where it is true (Linux without any scheduler): the record keeps its five members
  // everywhere else.
  if (p.NoSafetyNet) j["noSafetyNet"] = true;
}

// The user-visible texts of a failed change.
inline constexpr const char* kProtectionPermissionError =
    "Brelvane needs permission to protect this computer. Choose Turn on protection and approve "
    "the request, or sign in with an administrator account.";
// The same on Linux, where approving means typing an administrator's password into the system's
// prompt (signing in as another account changes nothing there).
inline constexpr const char* kProtectionPermissionErrorLinux =
    "Brelvane needs permission to protect this computer. Choose Turn on protection and enter an "
    "administrator’s password when your computer asks.";
// Shown on Linux where no administrator's password can be asked for (pkexec found no
// authentication agent, or is missing): the command an administrator can run instead follows
// "run “", then the ending for turning protection on or off.
inline constexpr const char* kProtectionNoPromptError =
    "Brelvane needs permission to protect this computer, but nothing here can ask for an "
    "administrator’s password. Have an administrator run “";
inline constexpr const char* kProtectionNoPromptEndOn = "”, then choose Turn on protection again.";
inline constexpr const char* kRestoreNoPromptError =
    "Brelvane needs permission to put this computer’s DNS settings back, but nothing here can ask "
    "for an administrator’s password. Have an administrator run “";
inline constexpr const char* kRestoreNoPromptEnd = "”.";
// Shown instead when the computer's resolver setup needs a DNS server on port 53 and this copy
// runs on another port (it may not bind 53).
inline constexpr const char* kProtectionPort53Error =
    "This computer’s DNS setup only works with Brelvane on port 53, which it can’t use yet. "
    "Choose Turn on protection and approve the request, then quit Brelvane and open it again.";
// Linux, run as root: no permission is missing, so the change's own failure follows (a
// read-only /etc/resolv.conf, a tool that failed).
inline constexpr const char* kRootApplyError =
    "Brelvane could not change this computer’s DNS settings: ";
inline constexpr const char* kRootRestoreError =
    "Brelvane could not put this computer’s DNS settings back: ";
// Linux, another user's copy whose package was removed while it ran: the helper is gone, so no
// password helps. Turning off says who puts the settings back instead: the system safety net,
// which runs from its own copy of the helper once Brelvane stops answering.
inline constexpr const char* kHelperGoneApplyError =
    "Brelvane was uninstalled while it ran: its administrator helper is gone, so it can’t protect "
    "this computer. Install Brelvane again to turn protection on.";
inline constexpr const char* kHelperGoneRestoreError =
    "Brelvane was uninstalled while it ran: its administrator helper is gone, so it can’t put this "
    "computer’s DNS settings back itself. Quit Brelvane from its menu-bar item: the system safety "
    "net then puts them back within about a minute.";

// The user safety net's two files on macOS.
struct RescuePaths {
  std::string Script;  // "rescue.sh" in the data folder
  std::string Plist;   // ~/Library/LaunchAgents/app.brelvane.rescue.plist
};

class ProtectionControl {
 public:
  struct Hooks {
    std::function<bool()> listening;  // the DNS listener is up
    std::function<IPAddr()> lan;      // this computer's LAN address; invalid when there is none
  };

  // Nothing is owned; each must outlive the part. The DNS port is the one the safety nets and
  // the port-53 step speak of.
  ProtectionControl(const Platform& platform, SettingsAccess& settings, std::string dataDir,
                    uint16_t port, Hooks hooks);
  ProtectionControl(const ProtectionControl&) = delete;
  ProtectionControl& operator=(const ProtectionControl&) = delete;

  // Reads the user's wish (setting "protect": anything but exactly "0" is on).
  Result<void> LoadWish();

  // The record; its "supported" is Supported() only in the status.
  brelvane::Protection State() const;
  // Whether this computer has a resolver setup protection can manage, found afresh (it runs the
  // platform's tools).
  bool Supported() const;
  bool Enabled() const;
  void SetBusy(bool busy);
  // Points the system's DNS settings here and installs the safety net, when wished, supported
  // and the DNS listener is up.
  void Apply(bool promptAllowed);
  // Every maintenance pass, and soon after the settings were seen to change: apply again without
  // prompt while protection is active, or was made active in this run and lost since (another
  // program, a safety net or a removed helper undid it): the outcome shows in the record.
  void Tick();
  // Linux: until stop is requested, applies again (as Tick does) soon after the platform's
  // watcher saw the DNS settings change; returns at once where there is no watcher.
  void WatchSettings(std::stop_token stop);
  // Stores the wish and turns protection on or off; only the store's error is returned, a failed
  // change shows in the record.
  Result<void> Set(bool on);
  // Puts the previous DNS settings back before a quit or an update; a failure is logged with its
  // cause and leaves the settings to the safety net. From its first step on nothing points the
  // settings here again on its own (a tick, the start's apply, the nudge) until the user turns
  // protection on: one already waiting for the lock would otherwise undo the restore just before
  // the exit. An apply under way is stopped (its administrator step ended) or, past that point,
  // waited for, and what it changed is put back as well.
  void RestoreForQuit(bool promptAllowed);
  // Asks the system to drop the answers it remembers (it only has ours while it points here).
  void ForgetCachedAnswers();

 private:
  // Tests reach the inner steps below through it (tests/fakes/engine_test_peer.h).
  friend class EngineTestPeer;

  // The name the safety nets look for among running processes.
  static constexpr const char* kProcessName = "brelvane";

  void update(const std::function<void(brelvane::Protection&)>& change);
  // Records a change's outcome: active, and the permission text when it failed.
  void noteChange(bool active, const Result<void>& changed, bool turningOn);
  // Puts the settings back and removes the user net (which would start the program again), for
  // a quit or a copy that cannot serve where they point; false when the put-back failed (logged
  // with `why`).
  bool putBack(bool promptAllowed, const char* why) BV_REQUIRES(changeMu_);
  // The store keeps servers to put back: an apply of this copy's pointed the settings here and
  // no put-back followed.
  bool hasBackup();
  Result<void> setWith(bool on, bool restorePromptAllowed);

  // The macOS safety nets (protection_control.cc).
  std::optional<RescuePaths> rescuePaths() const;
  // Runs /bin/launchctl with "{domain}" replaced by "gui/<uid>" in every argument.
  Result<void> launchctl(std::vector<std::string> args);
  bool isAdmin();
  Result<void> installRescue() BV_REQUIRES(changeMu_);
  Result<void> installSystemRescue() BV_REQUIRES(changeMu_);
  void removeRescue() BV_REQUIRES(changeMu_);

  // The Linux safety nets, systemd units with timers, else cron: the user's
  // (protection_user_net_linux.cc) and the system's (protection_system_net_linux.cc).
  Result<void> installLinuxRescue() BV_REQUIRES(changeMu_);
  Result<void> installLinuxSystemRescue() BV_REQUIRES(changeMu_);
  void removeLinuxRescue() BV_REQUIRES(changeMu_);
  // Linux: true when nothing watches the settings just applied: the user net could not be put in
  // place (userNet) and no system net is there with something to run it. Elsewhere false.
  bool safetyNetMissing(const Result<void>& userNet) const BV_REQUIRES(changeMu_);
  // The system net's script is in place (Linux).
  bool linuxSystemNetInstalled() const BV_REQUIRES(changeMu_);
  // Removes the system net (a turn-off): directly as root, else through the administrator step
  // when a prompt is allowed.
  Result<void> removeLinuxSystemRescue(bool promptAllowed) BV_REQUIRES(changeMu_);
  // The system net points a rewritten resolv.conf here again by itself, so the minute's
  // correction may leave it to the net when it cannot write the file without a prompt.
  bool linuxSystemNetCorrects() const BV_REQUIRES(changeMu_);
  // The port-53 step on Linux, for a setup that needs port 53 this copy cannot bind
  // (protection_port53_linux.cc): asks for it when that can help, and returns what to tell the
  // user.
  std::string port53Step(bool promptAllowed) BV_REQUIRES(changeMu_);

  const Platform& platform_;
  SettingsAccess& settings_;
  const std::string dataDir_;
  const uint16_t port_;
  const Hooks hooks_;

  // The settings' tool runs and administrator steps: a quit stops those under way.
  StoppableRunner runner_;
  Mutex changeMu_;
  // Set at the start of RestoreForQuit, cleared by the user's own turn-on.
  std::atomic<bool> quitting_{false};
  // Protection was made active in this run and neither turned off nor put back since: the ticks
  // keep at it after the settings stopped pointing here.
  std::atomic<bool> holding_{false};
  // When an apply first left a rewritten resolv.conf to root's safety net, 0 when none did: the
  // net corrects within its period, after which the failure is reported.
  int64_t leftToNetSinceMS_ BV_GUARDED_BY(changeMu_) = 0;
  // Its changes run under changeMu_; Support(), a fresh look at the setup, needs no lock.
  SysDns sysdns_;
  Guarded<brelvane::Protection> state_;
};

}  // namespace brelvane
