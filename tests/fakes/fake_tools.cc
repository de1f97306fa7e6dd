/*
 * Simulates a set of macOS command-line tools against a FakeWorld held in memory. Each tool
 * function appends a FakeCall to the world, reads or changes its state, and returns the output and
 * exit status the real tool would give. There are two ways in. FakeToolMain runs one tool as its
 * own process, loading world.json under an exclusive flock and saving it back. FakeToolRunner runs
 * tools in-process on a world guarded by its mutex. osascript accepts only the
 * administrator-script form and replays its shell command as admin networksetup calls.
 */
#include "tests/fakes/fake_tools.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/base/netaddr.h"

namespace brelvane::fakes {

namespace {

using json = nlohmann::json;

// FakeToolRunner refuses any base name outside this set with ENOENT.
const std::set<std::string>& knownTools() {
  static const std::set<std::string> tools = {
      "networksetup", "osascript", "launchctl", "id", "route", "arp", "ndp", "system_profiler"};
  return tools;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  // For example, "/usr/sbin/route" gives "route"; a name with no slash is returned whole.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

FakeOutput fail(int status, std::string err) {
  return FakeOutput{"", std::move(err), status};
}

// --- networksetup ---

FakeOutput listServices(const FakeWorld& world) {
  if (world.ListFails) return fail(1, "** Error: Unable to read the network configuration.\n");
  std::string out = "An asterisk (*) denotes that a network service is disabled.\n";
  // Disabled services are prefixed with "*", so a disabled "Wi-Fi" prints as "*Wi-Fi".
  for (const FakeService& s : world.Services) out += (s.Enabled ? "" : "*") + s.Name + "\n";
  return FakeOutput{out, "", 0};
}

FakeOutput getServers(FakeWorld& world, const std::vector<std::string>& args) {
  // Exactly two arguments are required: the command itself and the service name.
  if (args.size() != 2) return fail(4, "** Error: The parameters were not valid.\n");
  FakeService* s = world.Find(args[1]);
  if (s == nullptr) return FakeOutput{args[1] + " is not a recognized network service.\n", "", 4};
  if (!s->Readable) return fail(1, "** Error: Unable to read the DNS servers.\n");
  if (s->DNS.empty())
    return FakeOutput{"There aren't any DNS Servers set on " + s->Name + ".\n", "", 0};
  std::string out;
  for (const std::string& server : s->DNS) out += server + "\n";
  return FakeOutput{out, "", 0};
}

FakeOutput setServers(FakeWorld& world, const std::vector<std::string>& args, bool admin) {
  if (args.size() < 3) return fail(4, "** Error: The parameters were not valid.\n");
  FakeService* s = world.Find(args[1]);
  if (s == nullptr) return FakeOutput{args[1] + " is not a recognized network service.\n", "", 4};
  std::vector<std::string> servers;
  // A lone "empty" clears the list. Otherwise every argument from index 2 must parse as an IP
  // address, and the first bad one fails with status 4 before anything changes.
  if (!(args.size() == 3 && args[2] == "empty")) {
    for (size_t i = 2; i < args.size(); i++) {
      if (!IPAddr::Parse(args[i])) return fail(4, args[i] + " is not a valid IP address.\n");
      servers.push_back(args[i]);
    }
  }
  // The mode is chosen per service by the admin flag. Unchanged reports success but leaves DNS as
  // it was.
  SetMode mode = admin ? s->AdminSet : s->PlainSet;
  if (mode == SetMode::Refused) {
    return fail(14,
                "You need administrator privileges to change the DNS servers.\n** Error: "
                "Command requires admin privileges.\n");
  }
  if (mode == SetMode::Works) s->DNS = servers;
  return FakeOutput{};
}

FakeOutput networksetup(FakeWorld& world, const std::vector<std::string>& args, bool admin) {
  // The call is recorded before any validation, so malformed calls are counted too.
  world.Calls.push_back(FakeCall{"networksetup", args, admin});
  if (args.empty()) return fail(4, "Usage: networksetup -<command>\n");
  if (args[0] == "-listallnetworkservices") return listServices(world);
  if (args[0] == "-getdnsservers") return getServers(world, args);
  if (args[0] == "-setdnsservers") return setServers(world, args, admin);
  return fail(4, "** Error: Unknown command " + args[0] + ".\n");
}

// --- osascript ---

FakeOutput runAdminCommand(FakeWorld& world, const std::string& command) {
  std::vector<std::vector<std::string>> commands = SplitShellCommands(command);
  // An empty command list does not count as all-networksetup. Any other program in the command
  // makes the whole line go to AdminCommands unrun.
  bool allNetworksetup = !commands.empty();
  for (const auto& words : commands) {
    if (words.empty() || baseName(words[0]) != "networksetup") allNetworksetup = false;
  }
  if (!allNetworksetup) {
    world.AdminCommands.push_back(command);
    if (world.AdminCommandFails) return fail(1, "0:100: execution error: command failed (1)\n");
    return FakeOutput{};
  }
  // Lines joined by ";" each run; the last one decides the status, as in sh.
  FakeOutput last;
  std::string out;
  for (const auto& words : commands) {
    // words[0] is the program path and is dropped, so the arguments start at the subcommand; every
    // call runs with admin set.
    last = networksetup(world, std::vector<std::string>(words.begin() + 1, words.end()), true);
    out += last.Out;
  }
  if (last.Status != 0) {
    return fail(1, "0:" + std::to_string(command.size()) +
                       ": execution error: " + std::string(last.Err.empty() ? last.Out : last.Err) +
                       " (" + std::to_string(last.Status) + ")\n");
  }
  return FakeOutput{out, "", 0};
}

FakeOutput osascript(FakeWorld& world, const std::vector<std::string>& args) {
  world.Calls.push_back(FakeCall{"osascript", args, false});
  std::string command, prompt;
  if (args.size() != 2 || args[0] != "-e" || !ParseAdminAppleScript(args[1], &command, &prompt)) {
    return fail(1,
                "0:0: syntax error: The fake runner only knows administrator commands. (-2741)\n");
  }
  // The prompt is recorded before the cancel check, so a cancelled request still appears in
  // Prompts, while its command never runs.
  world.Prompts.push_back(prompt);
  if (world.Prompt == PromptAnswer::Cancel) {
    return fail(
        1, "0:" + std::to_string(args[1].size()) + ": execution error: User canceled. (-128)\n");
  }
  return runAdminCommand(world, command);
}

// --- launchctl ---

std::string plistLabel(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as empty text and yields an empty label. Only the first Label key counts,
  // and it must be written with no space between the tags.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = "<key>Label</key><string>";
  size_t start = text.find(key);
  if (start == std::string::npos) return "";
  start += key.size();
  size_t end = text.find("</string>", start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

FakeOutput launchctl(FakeWorld& world, const std::vector<std::string>& args) {
  world.Calls.push_back(FakeCall{"launchctl", args, false});
  if (args.empty()) return fail(64, "Usage: launchctl <subcommand> ...\n");
  if (args[0] == "bootstrap" && args.size() == 3) {
    std::string label = plistLabel(args[2]);
    // The target is "<domain>/<label>", the same string bootout and print take as their single
    // argument.
    std::string target = args[1] + "/" + label;
    // Loading a target that is already loaded fails, just like an empty label or a world-wide
    // BootstrapFails.
    if (world.BootstrapFails || label.empty() || world.Loaded.count(target) != 0) {
      return fail(5, "Bootstrap failed: 5: Input/output error\n");
    }
    world.Loaded.insert(target);
    return FakeOutput{};
  }
  if (args[0] == "bootout" && args.size() == 2) {
    if (world.Loaded.erase(args[1]) == 0) return fail(3, "Boot-out failed: 3: No such process\n");
    return FakeOutput{};
  }
  if (args[0] == "print" && args.size() == 2) {
    if (world.Loaded.count(args[1]) == 0) {
      return fail(113, "Could not find service \"" + args[1] + "\" in domain\n");
    }
    return FakeOutput{args[1] + " = {\n}\n", "", 0};
  }
  // Other subcommands and argument counts succeed silently with no effect.
  return FakeOutput{};
}

// --- id, route, arp, ndp, system_profiler ---

FakeOutput id(FakeWorld& world, const std::vector<std::string>& args) {
  world.Calls.push_back(FakeCall{"id", args, false});
  if (world.IdFails) return fail(1, "id: cannot read the groups\n");
  if (args.size() == 1 && args[0] == "-Gn") return FakeOutput{world.Groups + "\n", "", 0};
  if (args.size() == 1 && args[0] == "-u")
    return FakeOutput{std::to_string(world.Uid) + "\n", "", 0};
  return fail(1, "usage: id [-Gnu]\n");
}

FakeOutput optionalText(FakeWorld& world, const std::string& tool,
                        const std::vector<std::string>& args,
                        const std::optional<std::string>& text) {
  world.Calls.push_back(FakeCall{tool, args, false});
  // A missing text means the tool is unavailable, which gives status 1.
  if (!text) return fail(1, tool + ": not available\n");
  return FakeOutput{*text, "", 0};
}

FakeOutput statusText(FakeWorld& world, const std::string& tool,
                      const std::vector<std::string>& args, const std::string& text, int status) {
  world.Calls.push_back(FakeCall{tool, args, false});
  // The text is printed whatever the status; a nonzero status also adds one stderr line.
  return FakeOutput{text, status != 0 ? tool + ": some entries failed\n" : "", status};
}

// --- JSON form of the world ---

const char* setModeName(SetMode m) {
  switch (m) {
    case SetMode::Works:
      return "works";
    case SetMode::Refused:
      return "refused";
    case SetMode::Unchanged:
      return "unchanged";
  }
  // Reached only for values outside the three enumerators.
  return "works";
}

SetMode setModeFrom(const json& j) {
  // A missing field, a non-string or an unknown name all map to Works.
  std::string s = j.is_string() ? j.get<std::string>() : "works";
  if (s == "refused") return SetMode::Refused;
  if (s == "unchanged") return SetMode::Unchanged;
  return SetMode::Works;
}

json optionalJson(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

std::optional<std::string> optionalFrom(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  return std::nullopt;
}

template <class T>
T member(const json& j, const char* key, T fallback) {
  // A missing key or a value of the wrong type yields the fallback, so a malformed field never
  // throws while loading.
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    return fallback;
  }
}

}  // namespace

// The pointer points into Services and must not be kept across a change to that vector.
FakeService* FakeWorld::Find(const std::string& name) {
  for (FakeService& s : Services) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

std::vector<std::string> FakeWorld::DNSOf(const std::string& name) const {
  for (const FakeService& s : Services) {
    if (s.Name == name) return s.DNS;
  }
  // An unknown service gives the same empty list as a service with no servers.
  return {};
}

int FakeWorld::CountCalls(const std::string& tool, const std::string& firstArg) const {
  int n = 0;
  for (const FakeCall& c : Calls) {
    if (c.Tool != tool) continue;
    // An empty firstArg counts every call of the tool; CountCalls("networksetup",
    // "-setdnsservers") counts only the set calls.
    if (!firstArg.empty() && (c.Args.empty() || c.Args[0] != firstArg)) continue;
    n++;
  }
  return n;
}

FakeOutput RunFakeTool(FakeWorld& world, const std::string& tool,
                       const std::vector<std::string>& args) {
  if (tool == "networksetup") return networksetup(world, args, false);
  if (tool == "osascript") return osascript(world, args);
  if (tool == "launchctl") return launchctl(world, args);
  if (tool == "id") return id(world, args);
  if (tool == "route") return optionalText(world, tool, args, world.Route);
  if (tool == "arp") return statusText(world, tool, args, world.Arp, world.ArpStatus);
  if (tool == "ndp") return statusText(world, tool, args, world.Ndp, world.NdpStatus);
  if (tool == "system_profiler") return optionalText(world, tool, args, world.Profiler);
  // 127 matches a shell's status for a missing command.
  return fail(127, tool + ": command not found\n");
}

std::string FakeWorldJson(const FakeWorld& w) {
  json services = json::array();
  for (const FakeService& s : w.Services) {
    services.push_back(json{{"name", s.Name},
                            {"enabled", s.Enabled},
                            {"dns", s.DNS},
                            {"readable", s.Readable},
                            {"plainSet", setModeName(s.PlainSet)},
                            {"adminSet", setModeName(s.AdminSet)}});
  }
  json calls = json::array();
  for (const FakeCall& c : w.Calls) {
    calls.push_back(json{{"tool", c.Tool}, {"args", c.Args}, {"admin", c.Admin}});
  }
  json j = {{"services", services},
            {"listFails", w.ListFails},
            {"prompt", w.Prompt == PromptAnswer::Cancel ? "cancel" : "accept"},
            {"adminCommandFails", w.AdminCommandFails},
            {"prompts", w.Prompts},
            {"adminCommands", w.AdminCommands},
            {"loaded", w.Loaded},
            {"bootstrapFails", w.BootstrapFails},
            {"uid", w.Uid},
            {"groups", w.Groups},
            {"idFails", w.IdFails},
            {"route", optionalJson(w.Route)},
            {"arp", w.Arp},
            {"arpStatus", w.ArpStatus},
            {"ndp", w.Ndp},
            {"ndpStatus", w.NdpStatus},
            {"profiler", optionalJson(w.Profiler)},
            {"calls", calls}};
  // Indented by one space; invalid UTF-8 is replaced rather than thrown.
  return j.dump(1, ' ', false, json::error_handler_t::replace);
}

FakeWorld FakeWorldFromJson(const std::string& text) {
  FakeWorld w;
  // Parsing without exceptions means unreadable text gives a default world, for example uid 501
  // with groups "staff everyone".
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return w;
  for (const json& s : member(j, "services", json::array())) {
    if (!s.is_object()) continue;
    FakeService service;
    service.Name = member<std::string>(s, "name", "");
    service.Enabled = member(s, "enabled", true);
    service.DNS = member(s, "dns", std::vector<std::string>{});
    service.Readable = member(s, "readable", true);
    service.PlainSet = setModeFrom(member(s, "plainSet", json()));
    service.AdminSet = setModeFrom(member(s, "adminSet", json()));
    w.Services.push_back(service);
  }
  w.ListFails = member(j, "listFails", false);
  w.Prompt = member<std::string>(j, "prompt", "accept") == "cancel" ? PromptAnswer::Cancel
                                                                    : PromptAnswer::Accept;
  w.AdminCommandFails = member(j, "adminCommandFails", false);
  w.Prompts = member(j, "prompts", std::vector<std::string>{});
  w.AdminCommands = member(j, "adminCommands", std::vector<std::string>{});
  w.Loaded = member(j, "loaded", std::set<std::string>{});
  w.BootstrapFails = member(j, "bootstrapFails", false);
  w.Uid = member(j, "uid", 501);
  w.Groups = member<std::string>(j, "groups", "staff everyone");
  w.IdFails = member(j, "idFails", false);
  w.Route = optionalFrom(member(j, "route", json()));
  w.Arp = member<std::string>(j, "arp", "");
  w.ArpStatus = member(j, "arpStatus", 0);
  w.Ndp = member<std::string>(j, "ndp", "");
  w.NdpStatus = member(j, "ndpStatus", 0);
  w.Profiler = optionalFrom(member(j, "profiler", json()));
  for (const json& c : member(j, "calls", json::array())) {
    if (!c.is_object()) continue;
    w.Calls.push_back(FakeCall{member<std::string>(c, "tool", ""),
                               member(c, "args", std::vector<std::string>{}),
                               member(c, "admin", false)});
  }
  return w;
}

bool SaveFakeWorld(const std::string& folder, const FakeWorld& world) {
  std::string path = folder + "/world.json";
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << FakeWorldJson(world);
    if (!out) return false;
  }
  // Writing to a temp file and renaming means a reader never sees a half-written world. False if
  // the write or the rename fails.
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

FakeWorld LoadFakeWorld(const std::string& folder) {
  // A missing file reads as empty text, which yields the default world.
  std::ifstream in(folder + "/world.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return FakeWorldFromJson(text);
}

int FakeToolMain(const std::string& tool, int argc, char** argv) {
  const char* folder = std::getenv(kFakeToolsDirEnv);
  if (folder == nullptr || *folder == '\0') {
    std::fprintf(stderr, "fake %s: %s is not set\n", tool.c_str(), kFakeToolsDirEnv);
    return 127;
  }
  // The lock is held across load, run and save, so concurrent fake tool processes update the world
  // one at a time. The close below releases it.
  int lock = open((std::string(folder) + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    std::fprintf(stderr, "fake %s: cannot lock %s\n", tool.c_str(), folder);
    return 127;
  }
  FakeWorld world = LoadFakeWorld(folder);
  std::vector<std::string> args(argv + 1, argv + argc);
  FakeOutput result = RunFakeTool(world, tool, args);
  SaveFakeWorld(folder, world);
  close(lock);
  // Output is written only after the world is saved and unlocked.
  std::fwrite(result.Out.data(), 1, result.Out.size(), stdout);
  std::fwrite(result.Err.data(), 1, result.Err.size(), stderr);
  return result.Status;
}

ToolRun FakeToolRunner::Exec(const ToolCall& call) {
  // The hook sees every call, including ones refused below.
  if (BeforeRun) BeforeRun(call);
  ToolRun run;
  std::string tool = baseName(call.Tool);
  // Only an absolute path with a known base name "starts"; anything else looks like a missing
  // executable.
  if (call.Tool.empty() || call.Tool[0] != '/' || knownTools().count(tool) == 0) {
    run.RunError = call.Tool + ": No such file or directory";
    run.StartErrno = ENOENT;
    return run;
  }
  FakeOutput out;
  {
    std::lock_guard lock(mu_);
    out = RunFakeTool(world_, tool, call.Args);
  }
  run.Started = true;
  run.ExitStatus = out.Status;
  if (call.CombineOutput) {
    // Combined output is stdout followed by stderr, not interleaved.
    run.Out = out.Out + out.Err;
  } else {
    run.Out = std::move(out.Out);
    run.Err = std::move(out.Err);
  }
  if (out.Status != 0) run.RunError = "exit status " + std::to_string(out.Status);
  return run;
}

std::vector<std::vector<std::string>> SplitShellCommands(const std::string& text) {
  std::vector<std::vector<std::string>> commands(1);
  std::string word;
  bool inWord = false;
  auto endWord = [&] {
    if (inWord) commands.back().push_back(word);
    word.clear();
    inWord = false;
  };
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\'') {
      size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) close = text.size();
      word.append(text, i + 1, close - i - 1);
      inWord = true;
      // i lands on the closing quote, and the loop's i++ steps past it; an unclosed quote runs to
      // the end.
      i = close;
    } else if (c == '"') {
      inWord = true;
      // This stops on the closing quote, which the outer i++ then skips.
      for (i++; i < text.size() && text[i] != '"'; i++) {
        if (text[i] == '\\' && i + 1 < text.size() &&
            std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos) {
          i++;
        }
        word += text[i];
      }
    } else if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      endWord();
    } else if (c == ';') {
      endWord();
      commands.emplace_back();
    } else {
      word += c;
      inWord = true;
    }
  }
  endWord();
  std::vector<std::vector<std::string>> nonEmpty;
  // Empty commands, such as the one left by a trailing ";", are removed.
  for (auto& words : commands) {
    if (!words.empty()) nonEmpty.push_back(std::move(words));
  }
  return nonEmpty;
}

namespace {

// Reads an AppleScript string literal starting at the opening quote; pos ends after the closing
// quote. False when the literal does not close.
bool readLiteral(const std::string& text, size_t& pos, std::string* value) {
  if (pos >= text.size() || text[pos] != '"') return false;
  value->clear();
  for (pos++; pos < text.size(); pos++) {
    char c = text[pos];
    if (c == '"') {
      pos++;
      return true;
    }
    if (c == '\\') {
      if (++pos >= text.size()) return false;
      c = text[pos];
      // Any other escape makes the literal invalid.
      if (c != '\\' && c != '"') return false;  // the only escapes the system writes
    }
    *value += c;
  }
  return false;
}

bool expect(const std::string& text, size_t& pos, std::string_view word) {
  // An exact match at pos is required; on a mismatch pos is left where it was.
  if (text.compare(pos, word.size(), word) != 0) return false;
  pos += word.size();
  return true;
}

}  // namespace

bool ParseAdminAppleScript(const std::string& script, std::string* command, std::string* prompt) {
  size_t pos = 0;
  // Accepts only do shell script "<command>" with prompt "<prompt>" with administrator privileges,
  // and nothing after it.
  return expect(script, pos, "do shell script ") && readLiteral(script, pos, command) &&
         expect(script, pos, " with prompt ") && readLiteral(script, pos, prompt) &&
         expect(script, pos, " with administrator privileges") && pos == script.size();
}

}  // namespace brelvane::fakes
