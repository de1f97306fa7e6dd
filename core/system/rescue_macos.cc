/*
 * Builds the macOS safety-net texts: the user agent's script, the system daemon's script, the
 * launchd property list that runs a script every 30 s, and the AppleScript that installs the
 * daemon as root. Both scripts probe the local server with dig for the health name and exit on any
 * reply. Otherwise they wait, probe again, put each saved service's servers back with
 * networksetup, then set to automatic any enabled service still pointing at the program's own
 * server, and remove their files once the executable is gone. Only the user script relaunches the
 * executable between its two probes. SystemRescueInstall embeds the system script and its
 * generated plist as base64 in a single root command.
 */
#include "core/system/rescue_macos.h"

#include "core/base/files.h"
#include "core/base/text.h"

namespace brelvane {

namespace {

constexpr const char* kProduct = "Brelvane";

std::string probeLine(uint16_t port) {
  // "+time=2 +tries=1" holds each probe to a single attempt of about two seconds, so the two
  // probes and the wait fit within the 30 s interval.
  return "healthy() { /usr/bin/dig @127.0.0.1 -p " + std::to_string(port) + " " + kHealthProbeName +
         " +time=2 +tries=1 >/dev/null 2>&1; }\n";
}

}  // namespace

// Each service's servers are quoted and joined with spaces. With none saved, networksetup's
// literal "empty" is passed, which resets the service to automatic. The guard acts only while the
// service's first server is still kOwnDNSServer, so a service the user has changed since is left
// alone.
std::string restoreLines(std::string_view quotedTool, const std::vector<Adapter>& saved) {
  const std::string tool(quotedTool);
  std::string text;
  for (const Adapter& service : saved) {
    const std::string name = shQuote(service.Name);
    std::string servers;
    for (const std::string& server : service.DNS) {
      if (!servers.empty()) servers += " ";
      servers += shQuote(server);
    }
    if (servers.empty()) servers = "empty";
    text += "[ \"$(" + tool + " -getdnsservers " + name + " | /usr/bin/head -n 1)\" = \"" +
            kOwnDNSServer + "\" ] && " + tool + " -setdnsservers " + name + " " + servers + "\n";
  }
  return text;
}

std::string fallbackRestore(std::string_view quotedTool) {
  const std::string tool(quotedTool);
  // "tail -n +2" drops networksetup's header line, and the grep skips services it lists with a
  // leading "*" (disabled). Because this runs after restoreLines, it only catches services that
  // still point here, including ones missing from the saved list.
  return tool +
         " -listallnetworkservices | /usr/bin/tail -n +2 | /usr/bin/grep -v '^\\*' | while IFS= "
         "read -r service; do\n"
         "  [ \"$(" +
         tool + " -getdnsservers \"$service\" | /usr/bin/head -n 1)\" = \"" + kOwnDNSServer +
         "\" ] && " + tool +
         " -setdnsservers \"$service\" empty\n"
         "done\n";
}

std::string RescueScript(const RescueConfig& config, const std::vector<Adapter>& saved) {
  const std::string tool = shQuote(config.Networksetup);
  const std::string exe = shQuote(config.Exe);
  // The login item is the file named in this call, placed in the same folder as the agent's
  // property list; it is deleted along with the agent's files.
  const std::string loginItem = shQuote(SiblingPath(config.Plist, "Brelvane.plist"));
  std::string s;
  s += "#!/bin/sh\n";
  s += std::string("# ") + kProduct + " safety net. Keeps this computer online if " + kProduct +
       " stops answering.\n";
  s += probeLine(config.Port);
  s += "healthy && exit 0\n";
  // The relaunch comes before the wait, so a restarted copy has WaitSeconds to answer the second
  // probe. "pgrep -x" matches the exact process name, so a copy that is running but silent is not
  // started twice.
  s += "if [ -x " + exe + " ] && ! /usr/bin/pgrep -x " + shQuote(config.Process) +
       " >/dev/null 2>&1; then\n";
  s += "  " + exe + " --background >/dev/null 2>&1 &\n";
  s += "fi\n";
  s += "sleep " + std::to_string(config.WaitSeconds) + "\n";
  s += "healthy && exit 0\n";
  // Unlike the system script's "-e", cleanup here starts once the path is no longer executable.
  s += restoreLines(tool, saved) + fallbackRestore(tool) + "if [ ! -x " + exe + " ]; then\n";
  s += "  /bin/rm -f " + shQuote(config.Script) + " " + shQuote(config.Plist) + " " + loginItem +
       "\n";
  s += "  " + shQuote(config.Launchctl) + " bootout \"gui/$(/usr/bin/id -u)/" + kRescueLabel +
       "\"\n";
  s += "fi\n";
  s += "exit 0\n";
  return s;
}

// Same flow as RescueScript without the relaunch; the files it removes and the job it boots out
// are the fixed system constants, not caller values.
std::string SystemRescueScript(std::string_view exe, std::string_view tool, uint16_t port,
                               uint32_t waitSeconds, const std::vector<Adapter>& saved) {
  const std::string quotedTool = shQuote(tool);
  std::string s;
  s += "#!/bin/sh\n";
  s += std::string("# ") + kProduct + " system safety net. Keeps this computer online if " +
       kProduct + " stops answering.\n";
  s += probeLine(port);
  s += "healthy && exit 0\n";
  s += "sleep " + std::to_string(waitSeconds) + "\n";
  s += "healthy && exit 0\n";
  s += restoreLines(quotedTool, saved) + fallbackRestore(quotedTool) + "if [ ! -e " + shQuote(exe) +
       " ]; then\n";
  s += "  /bin/rm -f " + shQuote(kSystemRescueScriptPath) + " " + shQuote(kSystemRescuePlistPath) +
       "\n";
  s += std::string("  /bin/launchctl bootout system/") + kSystemRescueLabel + "\n";
  s += "fi\n";
  s += "exit 0\n";
  return s;
}

// Label and path are XML-escaped. AbandonProcessGroup keeps launchd from killing processes the
// script left behind, such as the copy started with "--background", when the script exits.
std::string labelledPlist(std::string_view label, std::string_view scriptPath) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key><string>" +
         EscapeXmlText(label) +
         "</string>\n"
         "  <key>ProgramArguments</key><array><string>/bin/sh</string><string>" +
         EscapeXmlText(scriptPath) +
         "</string></array>\n"
         "  <key>StartInterval</key><integer>30</integer>\n"
         "  <key>AbandonProcessGroup</key><true/>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string RescuePlist(std::string_view scriptPath) {
  return labelledPlist(kRescueLabel, scriptPath);
}

std::string SystemRescueInstall(std::string_view systemScript) {
  const std::string folder = shQuote(kSystemRescueFolder);
  const std::string script = shQuote(kSystemRescueScriptPath);
  const std::string plist = shQuote(kSystemRescuePlistPath);
  const std::string scriptData = Base64(systemScript);
  // Base64 carries the script and plist through the shell and AppleScript layers without quoting
  // their content.
  const std::string plistData = Base64(labelledPlist(kSystemRescueLabel, kSystemRescueScriptPath));
  // Each file is written under a temporary name and moved into place whole, so launchd never
  // runs a half-written script.
  const std::string scriptTemp = shQuote(std::string(kSystemRescueScriptPath) + ".tmp");
  const std::string plistTemp = shQuote(std::string(kSystemRescuePlistPath) + ".tmp");
  // Each step is joined by "&&", so the daemon is reloaded only after both files are in place. The
  // bootout is followed by ";" with its errors hidden, so bootstrap still runs when nothing was
  // loaded before.
  const std::string command =
      "/bin/mkdir -p " + folder + " && /bin/echo " + scriptData + " | /usr/bin/base64 -D -o " +
      scriptTemp + " && /usr/sbin/chown root:wheel " + scriptTemp + " && /bin/chmod 755 " +
      scriptTemp + " && /bin/mv -f " + scriptTemp + " " + script + " && /bin/echo " + plistData +
      " | /usr/bin/base64 -D -o " + plistTemp + " && /usr/sbin/chown root:wheel " + plistTemp +
      " && /bin/chmod 644 " + plistTemp + " && /bin/mv -f " + plistTemp + " " + plist +
      " && (/bin/launchctl bootout system/" + kSystemRescueLabel +
      " 2>/dev/null; /bin/launchctl bootstrap system " + plist + ")";
  return adminAppleScript(command, kSystemInstallPrompt);
}

}  // namespace brelvane
