// Port 53 for a normal user on Linux, and what the port-53 step of turning protection on does.
//
// The program itself never carries a file capability: that would start it in secure-execution
// mode (AT_SECURE), where GLib refuses the session bus (no menu-bar item, no notifications). A
// small launcher installed beside the root helper, brelvane-port53, alone carries
// cap_net_bind_service; the helper's "grant-port-53" sets it on the installed, root-owned
// launcher only. The launcher hands the capability on as an ambient one and executes the
// installed program (a path fixed at build time), which so starts as a normal process that may
// bind port 53; it opens its DNS and block-page sockets at once and then gives the capability up
// (app/port53_start.h). The installed program, started any other way, executes itself through the
// launcher once at start when it wants port 53, the launcher holds the capability and it has not
// got it yet (an environment mark stops a second round).
//
// The step, when the computer's resolver setup needs port 53 and this copy runs on another:
//   BRELVANE_PORT chose another port   say so (no prompt can help)
//   not the installed copy             say which copy to install and open (or run as root)
//   launcher missing                   say so (install again)
//   launcher holds the capability      quit and open again (or: the system ignored it, when this
//                                      process came through the launcher and still lacks it)
//   asked before and not approved      no prompt at start; say how to approve
//   otherwise                          ask (pkexec); approved: quit and open again
// Turning protection on by hand clears the remembered answer, so the request is shown again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelvane {

// The setting that remembers an unanswered or declined request ("asked"; empty: never asked).
inline constexpr const char* kPort53AnswerSetting = "port53";
inline constexpr const char* kPort53Asked = "asked";
// Set in the environment by the program before it executes the launcher; the program started
// through the launcher never goes round again.
inline constexpr const char* kPort53LaunchedMark = "BRELVANE_PORT53_LAUNCHED";

// The installed pieces (fixed at build time).
struct Port53Paths {
  std::string program;   // the installed program
  std::string launcher;  // brelvane-port53 beside the root helper
  std::string helper;    // the root helper
};
Port53Paths InstalledPort53Paths();

// Whether a security.capability attribute's bytes (any revision of the kernel's layout) give
// cap_net_bind_service in the permitted set.
bool CapabilityGivesBindService(std::string_view attribute);
// Whether the file carries that capability.
bool FileGivesBindService(const std::string& path);

// Whether the program, just started, should execute itself through the launcher.
struct Port53StartFacts {
  bool linux = true;
  bool root = false;
  bool mayBind = false;                    // already holds the right to bind port 53
  std::optional<std::string> portSetting;  // BRELVANE_PORT as given
  bool marked = false;                     // kPort53LaunchedMark is set: it came through already
  std::string exe;                         // the running program's path
  bool launcherGivesBindService = false;
};
bool ShouldStartThroughLauncher(const Port53StartFacts& facts, const Port53Paths& paths);

// The port-53 step.
enum class Port53Advice {
  ChosenPort,    // BRELVANE_PORT names another port
  NotInstalled,  // this copy is not the installed program
  NoLauncher,    // the installed launcher is missing
  Reopen,        // the launcher holds the capability: quit and open again
  Ignored,       // came through the launcher and still may not bind: the system ignores it
  NotApproved,   // not approved (declined, no approval agent, or not asked): how to approve
};
struct Port53Facts {
  std::optional<std::string> portSetting;  // BRELVANE_PORT as given
  uint16_t port = 0;                       // the port this copy runs on
  bool runningInstalled = false;
  bool launcherPresent = false;
  bool launcherGivesBindService = false;
  bool marked = false;
  bool askedBefore = false;  // kPort53AnswerSetting holds kPort53Asked
};
struct Port53Plan {
  bool ask = false;                                 // show the administrator request now
  Port53Advice advice = Port53Advice::NotApproved;  // what to say when no request is shown
};
Port53Plan PlanPort53(const Port53Facts& facts, bool promptAllowed);

// The text shown in the protection status for an advice.
std::string Port53AdviceText(Port53Advice advice, uint16_t port, const Port53Paths& paths);

}  // namespace brelvane
