/*
 * Turns the command line and the environment into the settings a launch starts with.
 * ParseCommandLine first checks every argument against the known options, then takes the flags
 * from ParseLaunchFlags. UsageText lays out the help tables with usageTable. The three port
 * readers share ParsePortText and badPortText, and differ only in what 0 means. The DNS port's
 * default depends on MayBindPort53, which on Linux reads two /proc files and hands their text to
 * MayBindPort53From. ConfigFolder and DataDir find the data folder from XDG_CONFIG_HOME or the
 * home folder.
 */
#include "app/launch.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/base/host_os.h"
#include "core/base/port_text.h"
#include "core/system/runner.h"
#include "core/update/config.h"

namespace brelvane {
namespace {

// A variable set to the empty string counts as unset, so BRELVANE_DEBUG= behaves like no
// BRELVANE_DEBUG at all.
bool isSet(const EnvironmentReader& environment, const char* name) {
  auto value = environment(name);
  return value && !value->empty();
}

// A non-empty HOME wins; otherwise the password database entry of the real user id is used, and
// nullopt comes only when neither gives a folder.
std::optional<std::string> homeFolder(const EnvironmentReader& environment) {
  if (auto home = environment("HOME"); home && !home->empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::string(pw->pw_dir);
  }
  return std::nullopt;
}

// `zero` says what 0 means for the variable; empty when 0 is refused.
std::string badPortText(const char* variable, const std::string& value, std::string_view zero) {
  // Example: ("BRELVANE_PAGE_PORT", "x", "for none") gives "… set it to a whole number from 0 to
  // 65535 (0 for none), or unset it."; an empty `zero` gives "from 1 to 65535" with no
  // parenthesis.
  return std::string(variable) + " is “" + value + "”, which is not a port: set it to a whole " +
         "number from " + (zero.empty() ? "1" : "0") + " to 65535" +
         (zero.empty() ? std::string() : " (0 " + std::string(zero) + ")") + ", or unset it.";
}

// One line of the usage's tables: the option or variable, and what it does.
struct UsageEntry {
  std::string name;
  std::string text;
};

// The entries as "--help" prints them: names in a column of `width`, texts wrapped at 80
// characters, each continuation line indented to the text's column.
std::string usageTable(const std::vector<UsageEntry>& entries, size_t width) {
  constexpr size_t kLineWidth = 80;
  // Two spaces of indent, the name column, then two spaces of gap: with width 19 every text starts
  // at character 23.
  const size_t column = 2 + width + 2;
  std::string out;
  for (const UsageEntry& entry : entries) {
    std::string line = "  " + entry.name;
    // A name too long to leave the two-space gap goes on a line of its own, and its text starts on
    // the next line at the column. The callers' widths, 19 and 21, are exactly the lengths of
    // "--remove-login-item" and "BRELVANE_NO_AUTOSETUP", so no name overflows.
    if (line.size() + 2 > column) {
      out += line + "\n";
      line.clear();
    }
    line.resize(column, ' ');
    bool lineEmpty = true;
    size_t at = 0;
    while (at < entry.text.size()) {
      size_t end = entry.text.find(' ', at);
      if (end == std::string::npos) end = entry.text.size();
      const std::string_view word = std::string_view(entry.text).substr(at, end - at);
      // A word moves to a new line only when the line already holds a word. A single word longer
      // than the space left stays and overflows, rather than looping forever.
      if (!lineEmpty && line.size() + 1 + word.size() > kLineWidth) {
        out += line + "\n";
        line.assign(column, ' ');
        lineEmpty = true;
      }
      if (!lineEmpty) line += ' ';
      line += word;
      lineEmpty = false;
      // Skips the separating space; after the last word `at` passes the text's end, and the loop
      // stops.
      at = end + 1;
    }
    out += line + "\n";
  }
  return out;
}

constexpr const char* kUpdateOption = "--install-update";

}  // namespace

// Only exact, whole-argument matches count, repeats are harmless and anything else is ignored
// here; ParseCommandLine refuses unknown arguments before calling this.
LaunchFlags ParseLaunchFlags(std::span<const std::string> args) {
  LaunchFlags flags;
  for (const std::string& arg : args) {
    if (arg == "--background") flags.background = true;
    if (arg == "--quit") flags.quit = true;
    if (arg == "--remove-login-item") flags.removeLoginItem = true;
    if (arg == "--install-update") flags.installUpdate = true;
  }
  return flags;
}

Result<CommandLine> ParseCommandLine(std::span<const std::string> args, UsageBuild build) {
  // These must stay the same flags ParseLaunchFlags recognises; any argument outside them and
  // help/version is refused.
  static constexpr std::string_view kFlags[] = {"--background", "--quit", "--remove-login-item",
                                                kUpdateOption};
  CommandLine line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A final "--" is accepted and simply ends the scan; any argument after it fails, named in the
    // text.
    if (arg == "--") {
      // The end of the options; this program takes no other arguments.
      if (i + 1 < args.size()) {
        return Fail(ErrorKind::Invalid,
                    "unexpected argument “" + args[i + 1] + "”. Try “brelvane --help”.");
      }
      break;
    }
    if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (std::find(std::begin(kFlags), std::end(kFlags), arg) == std::end(kFlags)) {
      // Example: "-x" gives "unknown option “-x”", "foo" gives "unexpected argument “foo”".
      const bool option = arg.starts_with("-");
      return Fail(ErrorKind::Invalid,
                  std::string(option ? "unknown option " : "unexpected argument ") + "“" + arg +
                      "”. Try “brelvane --help”.");
    }
  }
  // Reached only when every argument has passed, so the flags come from a fully valid list.
  line.flags = ParseLaunchFlags(args);
  // With "--help" or "--version" nothing starts, so the update flag is let through even in a build
  // without updates.
  if (line.flags.installUpdate && !build.updatesOffered && !line.help && !line.version) {
    return Fail(ErrorKind::Invalid, std::string("“") + kUpdateOption +
                                        "” can’t be used: updates aren’t set up in this version.");
  }
  return line;
}

std::string UsageText(UsageBuild build) {
  // On macOS the program lives in the menu bar; on Linux in the desktop's tray.
  const std::string item = build.os == HostOS::MacOS ? "the menu-bar item" : "the tray icon";
  std::vector<UsageEntry> options = {
      {"--background", "start without showing the window (" + item + " only)"},
      {"--quit", "quit the running Brelvane; it puts the DNS settings back first"},
      {"--remove-login-item", "stop Brelvane from starting at login"},
  };
  // Offered only where ParseCommandLine would accept it, so the help never lists a refused option.
  if (build.updatesOffered) {
    options.push_back({kUpdateOption, "have the running Brelvane install a downloaded update"});
  }
  options.insert(options.end(), {
                                    {"-h, --help", "show this help and exit"},
                                    {"--version", "show the version and exit"},
                                    {"--", "end of the options; nothing may follow it"},
                                });
  const std::vector<UsageEntry> variables = {
      {"BRELVANE_PORT",
       "the DNS port, 1 to 65535 (default 53, or 5553 where this user may not use port 53)"},
      {"BRELVANE_KIT",
       "\"gtk\" insists on the window; \"web\" serves the interface on 127.0.0.1 instead (the "
       "default without a display)"},
      {"BRELVANE_UI_PORT",
       "the web interface's port, 0 for any free one (default: the last run's)"},
      {"BRELVANE_PAGE_PORT", "the block page's port, 0 for none (default 80 on port 53)"},
      {"BRELVANE_NO_AUTOSETUP",
       "when set, protection and start at login are never changed by themselves"},
      {"BRELVANE_DEBUG", "when set, debug lines are logged"},
      {"XDG_CONFIG_HOME",
       std::string("the folder that holds the data folder ") + kAppId + " (default ~/.config)"},
  };
  return "Usage: brelvane [OPTION]...\n"
         "Blocks ads, trackers and malware for this computer by answering its DNS queries,\n"
         "and shows what it does in a window (or, without a display, on a local web page).\n"
         "\n"
         "Options:\n" +
         usageTable(options, 19) +
         "\n"
         "Environment:\n" +
         usageTable(variables, 21) +
         "\n"
         "Report problems to: " +
         kReportAddress + "\n";
}

std::string VersionText() {
  return std::string("brelvane ") + kAppVersion +
         "\n"
         "Copyright (C) 2026 Brelvane. All rights reserved.\n"
         "License: proprietary (LicenseRef-proprietary); no other licence is granted.\n"
         "The data and the typeface built into it carry their own licences, listed in\n"
         "the copyright file that comes with it.\n";
}

std::optional<std::string> SystemEnvironment(const char* name) {
  // A variable set to the empty string comes back as an empty string, not nullopt; the callers
  // treat both alike.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<uint16_t> DnsPortFrom(const EnvironmentReader& environment, bool mayBindPort53) {
  auto text = environment("BRELVANE_PORT");
  // Example: BRELVANE_PORT unset and port 53 not bindable gives 5553.
  if (!text || text->empty()) return mayBindPort53 ? kDefaultDnsPort : kUnprivilegedDnsPort;
  std::optional<uint16_t> port = ParsePortText(*text);
  // Unlike the interface and page ports, 0 is refused here with the same text as a non-number.
  if (!port || *port == 0) return Fail(ErrorKind::Invalid, badPortText("BRELVANE_PORT", *text, ""));
  return *port;
}

Result<std::optional<uint16_t>> InterfacePortFrom(const EnvironmentReader& environment) {
  auto text = environment("BRELVANE_UI_PORT");
  // An unset variable is success holding an empty optional, not a failure; callers tell it apart
  // from a set port.
  if (!text || text->empty()) return std::optional<uint16_t>();
  std::optional<uint16_t> port = ParsePortText(*text);
  if (!port) {
    return Fail(ErrorKind::Invalid, badPortText("BRELVANE_UI_PORT", *text, "for any free port"));
  }
  return port;
}

Result<std::optional<uint16_t>> PagePortFrom(const EnvironmentReader& environment) {
  auto text = environment("BRELVANE_PAGE_PORT");
  if (!text || text->empty()) return std::optional<uint16_t>();
  std::optional<uint16_t> port = ParsePortText(*text);
  if (!port) return Fail(ErrorKind::Invalid, badPortText("BRELVANE_PAGE_PORT", *text, "for none"));
  return port;
}

bool MayBindPort53From(std::string_view processStatus,
                       const std::optional<std::string>& unprivilegedPortStart) {
  // CAP_NET_BIND_SERVICE is Linux capability number 10. The "\n" anchors the key to the start of a
  // line of the status text.
  constexpr int kNetBindService = 10;
  constexpr std::string_view kEffective = "\nCapEff:";
  if (size_t at = processStatus.find(kEffective); at != std::string_view::npos) {
    std::string_view rest = TrimSpace(processStatus.substr(at + kEffective.size()));
    rest = rest.substr(0, rest.find('\n'));
    uint64_t bits = 0;
    // The effective set is a hexadecimal mask; from_chars stops at the first non-hex character. A
    // mask that fails to parse falls through to the sysctl test.
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), bits, 16);
    if (error == std::errc() && ((bits >> kNetBindService) & 1) != 0) return true;
  }
  if (unprivilegedPortStart) {
    std::string_view text = TrimSpace(*unprivilegedPortStart);
    unsigned start = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), start);
    // The whole trimmed text must be a number: "0" or "53" allows port 53, "1024" or "abc" does
    // not.
    if (error == std::errc() && end == text.data() + text.size() && start <= 53) return true;
  }
  return false;
}

bool MayBindPort53() {
  // On macOS no file is read.
  if constexpr (kHostOS == HostOS::MacOS) return true;
  auto read = [](const char* path) -> std::optional<std::string> {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // A missing status file reads as empty text, so then only ip_unprivileged_port_start decides.
  return MayBindPort53From(read("/proc/self/status").value_or(""),
                           read("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
}

Result<std::string> ConfigFolder(const EnvironmentReader& environment, bool make) {
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored as if unset, and the home folder is used instead.
  if (auto xdg = environment("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    base = *xdg;
  } else {
    auto home = homeFolder(environment);
    if (!home) return Fail(ErrorKind::NotFound, "No home folder");
    base = *home + "/.config";
  }
  // Only the last folder level is made, with mode 0700 less the umask. mkdir's result is not
  // checked, so an existing folder is fine.
  if (make) ::mkdir(base.c_str(), 0700);
  return base;
}

// The app's own folder under the configuration folder is not made here, only named.
Result<std::string> DataDir(const EnvironmentReader& environment, bool make) {
  auto base = ConfigFolder(environment, make);
  if (!base.ok()) return base;
  return *base + "/" + kAppId;
}

// Any non-empty value turns automatic setup off, whatever its text, "0" included.
bool AutomaticSetupAllowed(const EnvironmentReader& environment) {
  return !isSet(environment, "BRELVANE_NO_AUTOSETUP");
}

bool DebugEnabled(const EnvironmentReader& environment) {
  return isSet(environment, "BRELVANE_DEBUG");
}

}  // namespace brelvane
