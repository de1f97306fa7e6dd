/*
 * Decides whether the program should restart through the port-53 launcher, and what to tell the
 * user when port 53 cannot be had. The launcher's file capability is read from its
 * "security.capability" attribute and checked for the bind-service bit. ShouldStartThroughLauncher
 * and PlanPort53 combine that result with other facts gathered elsewhere and the BRELVANE_PORT
 * setting. Port53AdviceText turns the plan's advice into a message naming the installed paths,
 * which a build may override through the three macros.
 */
#include "core/system/port53_linux.h"

#include <sys/xattr.h>

#include "core/base/port_text.h"

#ifndef BRELVANE_PROGRAM_PATH
// A build may define these paths to match its own install prefix; the launcher is only trusted at
// the path InstalledPort53Paths reports.
#define BRELVANE_PROGRAM_PATH "/usr/local/bin/brelvane"
#endif
#ifndef BRELVANE_PORT53_PATH
#define BRELVANE_PORT53_PATH "/usr/local/libexec/brelvane/brelvane-port53"
#endif
#ifndef BRELVANE_HELPER_PATH
#define BRELVANE_HELPER_PATH "/usr/local/libexec/brelvane/brelvane-helper"
#endif

namespace brelvane {

namespace {

constexpr int kNetBindService = 10;  // CAP_NET_BIND_SERVICE
// The top byte of the revision word holds the revision; the low bits are flags and are masked off
// before the switch.
constexpr uint32_t kRevisionMask = 0xFF000000;

// Reads bytes at to at+3 as a little-endian word; the caller must have checked that the attribute
// is long enough.
uint32_t littleEndian32(std::string_view bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
         uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

// An unset, unreadable or 53 BRELVANE_PORT leaves the program on port 53 when it may bind it.
bool wantsPort53(const std::optional<std::string>& portSetting) {
  // Examples: no setting gives true, "53" gives true, "abc" (unreadable) gives true, and "5353"
  // gives false.
  if (!portSetting) return true;
  std::optional<uint16_t> port = ParsePortText(*portSetting);
  return !port || *port == 53;
}

const char* const kNeeds53 = "This computer’s DNS setup only works with Brelvane on port 53";

}  // namespace

Port53Paths InstalledPort53Paths() {
  return Port53Paths{BRELVANE_PROGRAM_PATH, BRELVANE_PORT53_PATH, BRELVANE_HELPER_PATH};
}

bool CapabilityGivesBindService(std::string_view attribute) {
  // The kernel's vfs_cap_data: a revision word, then permitted and inheritable words (one pair in
  // revision 1, two in 2 and 3; revision 3 adds the owner id of its user namespace).
  if (attribute.size() < 4) return false;
  // The least length that the revision needs, for example 4 + 4 × 4 = 20 bytes for revision 2; a
  // shorter attribute is rejected as malformed.
  size_t size = 0;
  switch (littleEndian32(attribute, 0) & kRevisionMask) {
    case 0x01000000:
      size = 12;
      break;
    case 0x02000000:
      size = 20;
      break;
    case 0x03000000:
      size = 24;
      break;
    default:
      return false;
  }
  if (attribute.size() < size) return false;
  // Only the first permitted word is tested, since the bind-service bit (10) lies in the low 32
  // capabilities.
  return ((littleEndian32(attribute, 4) >> kNetBindService) & 1) != 0;
}

bool FileGivesBindService(const std::string& path) {
  // 64 bytes is more than the 24-byte largest form; a larger attribute makes getxattr fail, and
  // that reads as no capability.
  char buffer[64];
  const ssize_t n = ::getxattr(path.c_str(), "security.capability", buffer, sizeof buffer);
  return n > 0 && CapabilityGivesBindService(std::string_view(buffer, size_t(n)));
}

bool ShouldStartThroughLauncher(const Port53StartFacts& facts, const Port53Paths& paths) {
  // Only a non-root Linux run that cannot bind yet and is not marked is a candidate, and only when
  // it is the installed program itself, so other copies never relaunch.
  if (!facts.linux || facts.root || facts.mayBind || facts.marked) return false;
  if (facts.exe.empty() || facts.exe != paths.program) return false;
  return wantsPort53(facts.portSetting) && facts.launcherGivesBindService;
}

// The checks run in order and the first that matches decides; the flag is true only in the last
// case, when prompting is allowed and no request was made before.
Port53Plan PlanPort53(const Port53Facts& facts, bool promptAllowed) {
  if (!wantsPort53(facts.portSetting)) return {false, Port53Advice::ChosenPort};
  if (!facts.runningInstalled) return {false, Port53Advice::NotInstalled};
  if (!facts.launcherPresent) return {false, Port53Advice::NoLauncher};
  // The launcher already grants the port: marked means the grant was lost on the way in (Ignored),
  // otherwise a restart will use it (Reopen).
  if (facts.launcherGivesBindService) {
    return {false, facts.marked ? Port53Advice::Ignored : Port53Advice::Reopen};
  }
  // Asked once: a declined or unanswerable request is not shown again at every start.
  if (facts.askedBefore || !promptAllowed) return {false, Port53Advice::NotApproved};
  return {true, Port53Advice::Reopen};
}

// port is used only in the ChosenPort text; paths fill in the program, launcher and helper names.
std::string Port53AdviceText(Port53Advice advice, uint16_t port, const Port53Paths& paths) {
  const std::string needs = kNeeds53;
  switch (advice) {
    case Port53Advice::ChosenPort:
      return needs + ", but BRELVANE_PORT sets port " + std::to_string(port) +
             ". Open Brelvane without BRELVANE_PORT to use port 53.";
    case Port53Advice::NotInstalled:
      return needs + ", which only the installed Brelvane (" + paths.program +
             ") can be allowed to use. Install Brelvane and open that copy, or run this one as "
             "root.";
    case Port53Advice::NoLauncher:
      return needs + ", but " + paths.launcher +
             ", which gives Brelvane that port, is missing. Install Brelvane again.";
    case Port53Advice::Reopen:
      return "Brelvane may now use port 53. Quit Brelvane and open it again to turn on "
             "protection.";
    case Port53Advice::Ignored:
      return needs +
             ". Brelvane may use it, but the way it was opened takes that away (a "
             "sandbox or a file system mounted nosuid does this). Open the installed Brelvane "
             "directly.";
    // NotApproved breaks out to the text below, which is also what any value outside the enum
    // gets.
    case Port53Advice::NotApproved:
      break;
  }
  return needs +
         ", which it may use only once an administrator approves. Choose Turn on "
         "protection and approve the request, or have an administrator run “sudo " +
         paths.helper + " dns grant-port-53”; then quit Brelvane and open it again.";
}

}  // namespace brelvane
