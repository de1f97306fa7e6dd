#include "core/system/root_helper.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "core/base/files.h"
#include "core/base/netaddr.h"
#include "core/system/rescue.h"
#include "core/system/rescue_linux.h"
#include "core/system/resolv_conf.h"
#include "core/system/root_files.h"
#include "core/system/socket_owner.h"

namespace brelvane {

namespace {

constexpr size_t kMaxServersPerFamily = 16;
constexpr int kProbeTimeoutMS = 2000;
constexpr size_t kMaxProgramPathBytes = 4096;
constexpr size_t kMaxNetEntries = 32;
constexpr size_t kMaxHelperBytes = 64 * 1024 * 1024;

// ---- Argument checks ----

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<uint16_t> portArg(std::string_view text) {
  if (!allDigits(text) || text.size() > 5 || text[0] == '0') return std::nullopt;
  unsigned long value = std::stoul(std::string(text));
  if (value < 1 || value > 65535) return std::nullopt;
  return uint16_t(value);
}

// A user id: decimal, no leading zero, below the "no user" value (uint32_t(-1)).
std::optional<uint32_t> uidArg(std::string_view text) {
  if (!allDigits(text) || text.size() > 10 || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  const unsigned long long value = std::stoull(std::string(text));
  if (value >= 0xffffffffULL) return std::nullopt;
  return uint32_t(value);
}

bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && !isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool isDevice(std::string_view text) {
  if (text.empty() || text.size() > 15 || text[0] == '-' || text == "." || text == "..") {
    return false;
  }
  for (char c : text) {
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) return false;
  }
  return true;
}

// Which addresses a server list may hold.
enum class Family { V4, V6, Either };

// "none" or comma-separated addresses of the family: at most kMaxServersPerFamily of one family,
// twice that of either (resolv.conf's servers).
std::optional<std::vector<std::string>> serverListArg(std::string_view text, Family family) {
  const size_t most = family == Family::Either ? 2 * kMaxServersPerFamily : kMaxServersPerFamily;
  std::vector<std::string> servers;
  if (text == "none") return servers;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(start, end - start);
    std::optional<IPAddr> address = IPAddr::Parse(entry);
    if (!address || address->Is4In6()) return std::nullopt;
    if (family != Family::Either && address->Is4() != (family == Family::V4)) return std::nullopt;
    servers.emplace_back(entry);
    if (servers.size() > most) return std::nullopt;
    start = end + 1;
  }
  return servers;
}

bool isFlag(std::string_view text) {
  return text == "yes" || text == "no";
}

std::string serverListText(const std::vector<std::string>& servers) {
  if (servers.empty()) return "none";
  std::string out;
  for (const std::string& server : servers) out += (out.empty() ? "" : ",") + server;
  return out;
}

std::optional<NmChange> nmChangeOf(const std::vector<std::string>& a) {
  if (a.size() != 6 || !isUuid(a[0]) || !isDevice(a[1]) || !isFlag(a[4]) || !isFlag(a[5])) {
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> v4 = serverListArg(a[2], Family::V4);
  if (!v4) return std::nullopt;
  NmChange change{a[0], a[1], *v4, std::nullopt, a[4], a[5]};
  if (a[3] != "keep") {
    change.Ipv6 = serverListArg(a[3], Family::V6);
    if (!change.Ipv6) return std::nullopt;
  }
  return change;
}

// The watched program's path: absolute, printable, no longer than a path may be. It only ever
// stands quoted in a file test.
bool isProgramPath(std::string_view text) {
  if (text.empty() || text.front() != '/' || text.size() > kMaxProgramPathBytes) return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

std::optional<ResolverSetup> setupArg(std::string_view text) {
  for (ResolverSetup setup :
       {ResolverSetup::Resolved, ResolverSetup::ResolvConf, ResolverSetup::NetworkManager}) {
    if (text == ResolverSetupName(setup)) return setup;
  }
  return std::nullopt;
}

size_t entryWidth(ResolverSetup setup) {
  if (setup == ResolverSetup::NetworkManager) return 5;
  return setup == ResolverSetup::ResolvConf ? 1 : 0;
}

// The user an install step names as the owner (its OWNER, after PROGRAM), when it names one: an
// older program's request has none. A SETUP word is never a number, so the two cannot be mixed up.
std::optional<uint32_t> namedOwner(const std::vector<std::string>& args, size_t from) {
  return args.size() > from + 2 ? uidArg(args[from + 2]) : std::nullopt;
}

// The install step's length (PORT PROGRAM [OWNER] SETUP COUNT and the entries), read from its own
// SETUP and COUNT; nullopt when those are not what it takes.
std::optional<size_t> installArity(const std::vector<std::string>& args, size_t from) {
  const size_t head = namedOwner(args, from) ? 5 : 4;
  if (args.size() < from + head) return std::nullopt;
  std::optional<ResolverSetup> setup = setupArg(args[from + head - 2]);
  const std::string& count = args[from + head - 1];
  if (!setup || !allDigits(count) || count.size() > 2 || (count.size() > 1 && count[0] == '0')) {
    return std::nullopt;
  }
  const size_t entries = std::stoul(count);
  if (entries > kMaxNetEntries) return std::nullopt;
  if (*setup != ResolverSetup::NetworkManager && entries > (entryWidth(*setup) == 0 ? 0 : 1)) {
    return std::nullopt;
  }
  return head + entries * entryWidth(*setup);
}

struct VerbRule {
  const char* Verb;
  std::vector<HelperGroup> Groups;
  size_t Arity;  // kVariableArity: read by installArity
  std::function<bool(const std::vector<std::string>&)> Check;
};

constexpr size_t kVariableArity = size_t(-1);

const std::vector<VerbRule>& verbRules() {
  static const std::vector<VerbRule> rules = {
      {"resolved-set",
       {HelperGroup::Dns},
       1,
       [](const auto& a) { return portArg(a[0]).has_value(); }},
      {"resolved-clear", {HelperGroup::Dns}, 0, [](const auto&) { return true; }},
      {"nm-set", {HelperGroup::Dns}, 6, [](const auto& a) { return nmChangeOf(a).has_value(); }},
      {"resolv-conf-point", {HelperGroup::Dns}, 0, [](const auto&) { return true; }},
      {"resolv-conf-repoint", {HelperGroup::Dns}, 0, [](const auto&) { return true; }},
      {"resolv-conf-restore",
       {HelperGroup::Dns},
       1,
       [](const auto& a) { return serverListArg(a[0], Family::Either).has_value(); }},
      {"grant-port-53", {HelperGroup::Dns}, 0, [](const auto&) { return true; }},
      {"safety-net-install",
       {HelperGroup::SafetyNet},
       kVariableArity,
       [](const auto& a) { return SafetyNetPlanOf(a).has_value(); }},
      {"safety-net-remove",
       {HelperGroup::SafetyNet, HelperGroup::Dns},
       0,
       [](const auto&) { return true; }},
      {"probe", {HelperGroup::Probe}, 1, [](const auto& a) { return portArg(a[0]).has_value(); }},
  };
  return rules;
}

std::optional<HelperGroup> groupOf(std::string_view word) {
  for (HelperGroup group : {HelperGroup::Dns, HelperGroup::SafetyNet, HelperGroup::Probe}) {
    if (word == HelperGroupWord(group)) return group;
  }
  return std::nullopt;
}

// ---- The steps, as root ----

Result<void> runTool(const HelperEnv& env, const std::string& tool,
                     const std::vector<std::string>& args) {
  Result<std::string> ran = env.runner->Run(tool, args);
  BV_RETURN_IF_ERROR(ran);
  return Ok();
}

bool systemdRuns(const HelperEnv& env) {
  struct stat st {};
  return stat(env.systemdRunDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

SystemNetPaths netPaths(const HelperEnv& env) {
  SystemNetPaths paths = env.net;
  paths.Systemd = systemdRuns(env);
  return paths;
}

std::string timerName(const SystemNetPaths& paths) {
  return paths.Timer.substr(paths.Timer.rfind('/') + 1);
}

// The helper's own executable (reached through a link such as /proc/self/exe, so not through
// ReadOwnFile), copied for the system net's probes into root's folder.
Result<void> copySelf(const HelperEnv& env, const std::string& to) {
  FILE* f = fopen(env.self.c_str(), "rbe");
  if (f == nullptr) return Fail(ErrorKind::Io, env.self + ": " + strerror(errno));
  std::string bytes;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0 && bytes.size() <= kMaxHelperBytes) {
    bytes.append(buffer, n);
  }
  const bool failed = ferror(f) != 0 || bytes.size() > kMaxHelperBytes || bytes.empty();
  fclose(f);
  if (failed) return Fail(ErrorKind::Io, env.self + ": could not be read");
  return WriteOwnFile(to, bytes, 0755);
}

Result<void> installSafetyNet(const HelperEnv& env, const SystemNetPlan& plan) {
  const SystemNetPaths paths = netPaths(env);
  // A net no scheduler runs is no net: refused before anything is written, so the program's
  // status says there is none.
  if (!paths.Systemd && access(env.cronDaemon.c_str(), X_OK) != 0) {
    return Fail(ErrorKind::Unsupported, "no safety net can run here: neither systemd nor cron");
  }
  BV_RETURN_IF_ERROR(MakeOwnFolder(FolderOf(paths.Script)));
  BV_RETURN_IF_ERROR(MakeOwnFolder(FolderOf(paths.HelperCopy)));
  BV_RETURN_IF_ERROR(copySelf(env, paths.HelperCopy));
  BV_RETURN_IF_ERROR(WriteOwnFile(paths.Script, SystemNetScript(plan, paths, env.dns), 0755));
  if (!paths.Systemd) {
    return WriteOwnFile(paths.Cron, RescueCronLines(paths.Script, "root"), 0644);
  }
  BV_RETURN_IF_ERROR(WriteOwnFile(paths.Service, RescueServiceUnit(paths.Script), 0644));
  BV_RETURN_IF_ERROR(WriteOwnFile(paths.Timer, RescueTimerUnit(), 0644));
  BV_RETURN_IF_ERROR(runTool(env, env.dns.systemctl, {"daemon-reload"}));
  return runTool(env, env.dns.systemctl, {"enable", "--now", timerName(paths)});
}

// The schedule first, then the files; the bytes root keeps for resolv.conf stay for the restore
// that follows in the same request.
Result<void> removeSafetyNet(const HelperEnv& env) {
  const SystemNetPaths paths = netPaths(env);
  if (paths.Systemd) (void)runTool(env, env.dns.systemctl, {"disable", "--now", timerName(paths)});
  BV_RETURN_IF_ERROR(RemoveOwnFile(paths.Cron));
  BV_RETURN_IF_ERROR(RemoveOwnFile(paths.Timer));
  BV_RETURN_IF_ERROR(RemoveOwnFile(paths.Service));
  BV_RETURN_IF_ERROR(RemoveOwnFile(paths.Script));
  BV_RETURN_IF_ERROR(RemoveOwnFile(paths.HelperCopy));
  if (paths.Systemd) return runTool(env, env.dns.systemctl, {"daemon-reload"});
  return Ok();
}

Result<void> pointResolvConf(const HelperEnv& env, bool onlyWhileKept) {
  Result<std::string> file = RootResolverFile(env.dns);
  BV_RETURN_IF_ERROR(file);
  Result<bool> pointed = PointResolvConfHere(*file, env.dns.resolvConfKept, onlyWhileKept);
  BV_RETURN_IF_ERROR(pointed);
  return Ok();
}

Result<void> restoreResolvConf(const HelperEnv& env, const std::vector<std::string>& servers) {
  Result<std::string> file = RootResolverFile(env.dns);
  BV_RETURN_IF_ERROR(file);
  return PutResolvConfBack(*file, env.dns.resolvConfKept, servers);
}

// Whether only root can change what the path names: each component, the file included, is a real
// folder or file (no link), owned by root and writable by no one else. A sticky folder such as
// /tmp may be writable by all: no one else can rename or remove root's entries there.
Result<void> onlyRootCanChange(const std::string& path) {
  if (path.empty() || path[0] != '/') return Fail(ErrorKind::Invalid, path + ": not absolute");
  for (size_t end = path.size(); end > 0; end = path.rfind('/', end - 1)) {
    const std::string part = path.substr(0, end);
    struct stat st {};
    if (lstat(part.c_str(), &st) != 0) return Fail(ErrorKind::NotFound, part + " is not there");
    const bool file = end == path.size();
    if (file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) {
      return Fail(ErrorKind::Invalid, part + (file ? " is not a file" : " is not a folder"));
    }
    const bool sticky = !file && (st.st_mode & S_ISVTX) != 0;
    const bool othersWrite =
        !sticky && ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0));
    if (st.st_uid != 0 || othersWrite) {
      return Fail(ErrorKind::Denied, part + " may be changed by someone other than root");
    }
  }
  return Ok();
}

// cap_net_bind_service goes on the installed port-53 launcher only (core/system/port53_linux.h),
// never on the program: a file capability there would start it in secure-execution mode, where
// GLib refuses the session bus. An older grant on the program is taken back.
Result<void> grantPort53(const HelperEnv& env) {
  BV_RETURN_IF_ERROR(onlyRootCanChange(env.port53Launcher));
  BV_RETURN_IF_ERROR(runTool(env, env.setcap, {"cap_net_bind_service=+ep", env.port53Launcher}));
  // An upgrade replaces the launcher and its capability with it: the package puts it back while
  // this record says an administrator approved.
  if (!env.port53Record.empty()) {
    BV_RETURN_IF_ERROR(MakeOwnFolder(FolderOf(env.port53Record)));
    BV_RETURN_IF_ERROR(WriteOwnFile(env.port53Record, "cap_net_bind_service\n", 0644));
  }
  if (!env.program.empty() &&
      lgetxattr(env.program.c_str(), "security.capability", nullptr, 0) > 0) {
    (void)runTool(env, env.setcap, {"-r", env.program});
  }
  return Ok();
}

}  // namespace

// One DNS query for the health-probe name; any reply from the server counts.
Result<void> AskLocalServer(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrorKind::Io, strerror(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string query = {char(getpid() >> 8), char(getpid()), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string_view name = kHealthProbeName;
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    query += char(label.size());
    query += label;
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  query += std::string("\0\0\1\0\1", 5);
  bool answered = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, query.data(), query.size(), 0) == ssize_t(query.size())) {
    pollfd p{fd, POLLIN, 0};
    char reply[512];
    answered = poll(&p, 1, kProbeTimeoutMS) == 1 && recv(fd, reply, sizeof reply, 0) >= 12 &&
               reply[0] == query[0] && reply[1] == query[1];
  }
  close(fd);
  if (!answered) return Fail(ErrorKind::Upstream, "no answer on port " + std::to_string(port));
  return Ok();
}

namespace {

// The probe: an answer on the port, and, when the owner is named, only the owner's sockets
// there, so that another user's server never passes for the protecting user's.
Result<void> probe(const HelperEnv& env, uint16_t port, std::optional<uint32_t> owner) {
  BV_RETURN_IF_ERROR(env.ask(port));
  if (!owner) return Ok();
  Result<std::vector<OwnedSocket>> sockets = env.udpSockets();
  BV_RETURN_IF_ERROR(sockets);
  if (!OnlyUserServesLoopbackPort(*sockets, port, *owner)) {
    return Fail(ErrorKind::Denied, "port " + std::to_string(port) + " is not served by user " +
                                       std::to_string(*owner));
  }
  return Ok();
}

Result<void> runStep(const HelperStep& step, const HelperEnv& env) {
  const std::vector<std::string>& a = step.Args;
  if (step.Verb == "resolved-set") return SetResolvedDropIn(*env.runner, env.dns, portArg(a[0]));
  if (step.Verb == "resolved-clear") return SetResolvedDropIn(*env.runner, env.dns, std::nullopt);
  if (step.Verb == "nm-set") {
    NmChange change = *nmChangeOf(a);
    BV_RETURN_IF_ERROR(runTool(env, env.dns.nmcli, NmModifyArgs(change)));
    return runTool(env, env.dns.nmcli, {"device", "reapply", change.Device});
  }
  if (step.Verb == "resolv-conf-point") return pointResolvConf(env, false);
  if (step.Verb == "resolv-conf-repoint") return pointResolvConf(env, true);
  if (step.Verb == "resolv-conf-restore")
    return restoreResolvConf(env, *serverListArg(a[0], Family::Either));
  if (step.Verb == "grant-port-53") return grantPort53(env);
  if (step.Verb == "safety-net-install") {
    // Whose Brelvane the net protects: the user who asked for it, however the helper was run.
    SystemNetPlan plan = *SafetyNetPlanOf(a);
    Result<uint32_t> owner = HelperOwner(env.caller, namedOwner(a, 0));
    BV_RETURN_IF_ERROR(owner);
    plan.Owner = *owner;
    return installSafetyNet(env, plan);
  }
  if (step.Verb == "safety-net-remove") return removeSafetyNet(env);
  if (step.Verb == "probe") {
    return probe(env, *portArg(a[0]), a.size() > 1 ? uidArg(a[1]) : std::nullopt);
  }
  return Fail(ErrorKind::Invalid, "unknown verb " + step.Verb);
}

}  // namespace

const char* HelperGroupWord(HelperGroup group) {
  switch (group) {
    case HelperGroup::Dns:
      return "dns";
    case HelperGroup::SafetyNet:
      return "safety-net";
    case HelperGroup::Probe:
      return "probe";
  }
  return "dns";
}

std::vector<std::string> HelperArgv(HelperGroup group, const std::vector<HelperStep>& steps) {
  std::vector<std::string> argv = {HelperGroupWord(group)};
  for (const HelperStep& step : steps) {
    if (group != HelperGroup::Probe) argv.push_back(step.Verb);
    argv.insert(argv.end(), step.Args.begin(), step.Args.end());
  }
  return argv;
}

Result<HelperRequest> ParseHelperArgs(const std::vector<std::string>& args) {
  if (args.empty()) return Fail(ErrorKind::Invalid, "no request");
  std::optional<HelperGroup> group = groupOf(args[0]);
  if (!group) return Fail(ErrorKind::Invalid, "unknown request " + args[0]);
  HelperRequest request{*group, {}};
  size_t at = 1;
  if (*group == HelperGroup::Probe) {
    if (args.size() < 2 || args.size() > 3 || !portArg(args[1]) ||
        (args.size() == 3 && !uidArg(args[2]))) {
      return Fail(ErrorKind::Invalid, "probe needs a port (and a user id)");
    }
    request.Steps.push_back(HelperStep{"probe", {args.begin() + 1, args.end()}});
    return request;
  }
  while (at < args.size()) {
    const std::string& verb = args[at];
    const VerbRule* rule = nullptr;
    for (const VerbRule& r : verbRules()) {
      if (verb == r.Verb && std::find(r.Groups.begin(), r.Groups.end(), *group) != r.Groups.end()) {
        rule = &r;
      }
    }
    if (rule == nullptr) {
      return Fail(ErrorKind::Invalid, "\"" + verb + "\" is not a " + args[0] + " step");
    }
    std::optional<size_t> arity = rule->Arity;
    if (rule->Arity == kVariableArity) arity = installArity(args, at + 1);
    if (!arity) return Fail(ErrorKind::Invalid, verb + ": refused arguments");
    if (args.size() - at - 1 < *arity) {
      return Fail(ErrorKind::Invalid, verb + " needs " + std::to_string(*arity) + " arguments");
    }
    std::vector<std::string> stepArgs(args.begin() + long(at) + 1,
                                      args.begin() + long(at + 1 + *arity));
    if (!rule->Check(stepArgs)) return Fail(ErrorKind::Invalid, verb + ": refused arguments");
    request.Steps.push_back(HelperStep{verb, std::move(stepArgs)});
    at += 1 + *arity;
  }
  if (request.Steps.empty()) return Fail(ErrorKind::Invalid, "no step");
  return request;
}

HelperStep ResolvedSetStep(uint16_t dnsPort) {
  return {"resolved-set", {std::to_string(dnsPort)}};
}

HelperStep ResolvedClearStep() {
  return {"resolved-clear", {}};
}

HelperStep NmSetStep(const NmChange& change) {
  return {"nm-set",
          {change.Uuid, change.Device, serverListText(change.Ipv4),
           change.Ipv6 ? serverListText(*change.Ipv6) : "keep", change.IgnoreAuto4,
           change.IgnoreAuto6}};
}

HelperStep ResolvConfPointStep() {
  return {"resolv-conf-point", {}};
}

HelperStep ResolvConfRestoreStep(const std::vector<std::string>& servers) {
  std::vector<std::string> taken;
  for (const std::string& server : servers) {
    std::optional<IPAddr> address = IPAddr::Parse(server);
    if (address && !address->Is4In6() && taken.size() < 2 * kMaxServersPerFamily) {
      taken.push_back(server);
    }
  }
  return {"resolv-conf-restore", {serverListText(taken)}};
}

HelperStep GrantPort53Step() {
  return {"grant-port-53", {}};
}

HelperStep SafetyNetInstallStep(const SystemNetPlan& plan) {
  std::vector<std::string> args = {std::to_string(plan.Port), plan.Program,
                                   std::to_string(plan.Owner), ResolverSetupName(plan.Setup)};
  std::vector<std::string> entries;
  size_t count = 0;
  auto family = [](const std::vector<std::string>& servers, bool v4) {
    std::vector<std::string> out;
    for (const std::string& server : servers) {
      std::optional<IPAddr> address = IPAddr::Parse(server);
      if (address && !address->Is4In6() && address->Is4() == v4 &&
          out.size() < kMaxServersPerFamily) {
        out.push_back(server);
      }
    }
    return out;
  };
  if (plan.Setup == ResolverSetup::ResolvConf) {
    for (const Adapter& adapter : plan.Saved) {
      if (adapter.Name != kResolvConfService) continue;
      entries.push_back(ResolvConfRestoreStep(adapter.DNS).Args[0]);
      count = 1;
      break;
    }
  } else if (plan.Setup == ResolverSetup::NetworkManager) {
    for (const Adapter& adapter : plan.Saved) {
      if (!isUuid(adapter.Name) || count == kMaxNetEntries) continue;
      NmFlags flags;
      if (auto found = plan.Flags.find(adapter.Name); found != plan.Flags.end()) {
        flags = found->second;
      }
      entries.insert(entries.end(), {adapter.Name, serverListText(family(adapter.DNS, true)),
                                     serverListText(family(adapter.DNS, false)),
                                     isFlag(flags.Ipv4) ? flags.Ipv4 : "no",
                                     isFlag(flags.Ipv6) ? flags.Ipv6 : "no"});
      count++;
    }
  }
  args.push_back(std::to_string(count));
  args.insert(args.end(), entries.begin(), entries.end());
  return {"safety-net-install", std::move(args)};
}

std::optional<SystemNetPlan> SafetyNetPlanOf(const std::vector<std::string>& args) {
  std::optional<size_t> arity = installArity(args, 0);
  if (!arity || args.size() != *arity) return std::nullopt;
  std::optional<uint16_t> port = portArg(args[0]);
  if (!port || !isProgramPath(args[1])) return std::nullopt;
  SystemNetPlan plan;
  plan.Port = *port;
  plan.Program = args[1];
  const std::optional<uint32_t> owner = namedOwner(args, 0);
  const size_t head = owner ? 5 : 4;
  plan.Owner = owner.value_or(0);
  plan.Setup = *setupArg(args[head - 2]);
  for (size_t at = head; at < args.size(); at += entryWidth(plan.Setup)) {
    if (plan.Setup == ResolverSetup::ResolvConf) {
      std::optional<std::vector<std::string>> servers = serverListArg(args[at], Family::Either);
      if (!servers) return std::nullopt;
      plan.Saved.push_back(Adapter{kResolvConfService, *servers});
      continue;
    }
    const std::string& uuid = args[at];
    std::optional<std::vector<std::string>> v4 = serverListArg(args[at + 1], Family::V4);
    std::optional<std::vector<std::string>> v6 = serverListArg(args[at + 2], Family::V6);
    if (!isUuid(uuid) || !v4 || !v6 || !isFlag(args[at + 3]) || !isFlag(args[at + 4]) ||
        plan.Flags.contains(uuid)) {
      return std::nullopt;
    }
    v4->insert(v4->end(), v6->begin(), v6->end());
    plan.Saved.push_back(Adapter{uuid, *v4});
    plan.Flags[uuid] = NmFlags{args[at + 3], args[at + 4]};
  }
  return plan;
}

namespace {

// pkexec could not ask anyone: it is not installed, or it found no authentication agent (a
// minimal session, a remote desktop); it tells the latter only in its own words, exit status 127.
bool noPromptPossible(const ToolRun& run) {
  if (!run.Started) return run.StartErrno == ENOENT;
  return run.ExitStatus == 127 &&
         run.Err.find("No authentication agent found") != std::string::npos;
}

}  // namespace

HelperStep SafetyNetRemoveStep() {
  return {"safety-net-remove", {}};
}

std::string AdminCommand(const std::string& helper, const std::vector<std::string>& argv) {
  auto word = [](const std::string& text) {
    const bool plain = !text.empty() && text.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_./:,=+-") == std::string::npos;
    return plain ? text : shQuote(text);
  };
  // Appended piece by piece: GCC 12 warns (-Wrestrict) of `" " + word(arg)`, the literal put in
  // front of a temporary, in the optimised build.
  std::string command = "sudo ";
  command += word(helper);
  for (const std::string& arg : argv) {
    command += ' ';
    command += word(arg);
  }
  return command;
}

Result<void> RunAdminStep(Runner& runner, const LinuxDnsPaths& paths, HelperGroup group,
                          const std::vector<HelperStep>& steps) {
  ToolCall call;
  call.Tool = paths.pkexec;
  // Without a terminal pkexec's own text agent could never be answered: ask the desktop's only.
  call.Args = {"--disable-internal-agent", HelperPath(paths)};
  std::vector<std::string> argv = HelperArgv(group, steps);
  call.Args.insert(call.Args.end(), argv.begin(), argv.end());
  call.TimeLimitMS = kAdminStepTimeLimitMS;
  call.NewSession = true;
  ToolRun run = runner.Exec(call);
  if (run.ok()) return Ok();
  if (noPromptPossible(run)) {
    return Fail(ErrorKind::NoPrompt, AdminCommand(HelperPath(paths), argv));
  }
  // The package was removed under a running copy: pkexec cannot start the helper (its own 127),
  // and no password would change that.
  if (const std::string helper = HelperPath(paths);
      run.Started && run.ExitStatus == 127 && access(helper.c_str(), X_OK) != 0) {
    return Fail(ErrorKind::NotFound, helper + " was removed");
  }
  std::string_view err = TrimSpace(run.Err);
  std::string text = !err.empty()           ? std::string(err)
                     : run.RunError.empty() ? paths.pkexec + ": failed"
                                            : run.RunError;
  // pkexec's own refusals: 126 the prompt was dismissed, 127 no authorisation was obtained.
  const bool refused = run.Started && (run.ExitStatus == 126 || run.ExitStatus == 127);
  return Fail(refused ? ErrorKind::Denied : ToolRunKind(run), std::move(text));
}

int RunHelperRequest(const HelperRequest& request, const HelperEnv& env, std::string& errors) {
  int status = 0;
  for (const HelperStep& step : request.Steps) {
    if (Result<void> done = runStep(step, env); !done) {
      errors += step.Verb + ": " + done.error() + "\n";
      status = 1;
    }
  }
  return status;
}

HelperCaller HelperCallerOf(const char* pkexecUid, const char* sudoUid, uint32_t realUid) {
  HelperCaller caller;
  if (pkexecUid != nullptr) caller.PkexecUid = pkexecUid;
  if (sudoUid != nullptr) caller.SudoUid = sudoUid;
  caller.RealUid = realUid;
  return caller;
}

Result<uint32_t> HelperOwner(const HelperCaller& caller, std::optional<uint32_t> named) {
  const std::optional<uint32_t> sudo = caller.SudoUid ? uidArg(*caller.SudoUid) : std::nullopt;
  const std::optional<uint32_t> pkexec =
      caller.PkexecUid ? uidArg(*caller.PkexecUid) : std::nullopt;
  // pkexec clears the environment, so a SUDO_UID means sudo ran last: any PKEXEC_UID beside it
  // was inherited from an earlier pkexec. sudo's caller is an administrator, often not the user
  // whose Brelvane asked: the request's own owner goes first.
  if (sudo) return named.value_or(*sudo);
  // Through pkexec the caller is a user, who may name no one but themself.
  if (pkexec) {
    if (named && *named != *pkexec) {
      return Fail(ErrorKind::Denied, "the request names user " + std::to_string(*named) +
                                         ", but it came from user " + std::to_string(*pkexec));
    }
    return *pkexec;
  }
  // Root itself (the program run as root runs the helper directly, without either variable).
  return named.value_or(caller.RealUid);
}

int HelperMain(const std::vector<std::string>& args, const HelperEnv& env) {
  Result<HelperRequest> request = ParseHelperArgs(args);
  if (!request) {
    fprintf(stderr, "brelvane-helper: %s\n", request.error().c_str());
    return 2;
  }
  std::string errors;
  int status = RunHelperRequest(*request, env, errors);
  if (!errors.empty()) fputs(errors.c_str(), stderr);
  return status;
}

}  // namespace brelvane
