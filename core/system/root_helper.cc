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

#include <cstdio>
#include <functional>

#include "core/base/netaddr.h"
#include "core/system/rescue.h"
#include "core/system/rescue_linux.h"
#include "core/system/resolv_conf.h"

namespace brelvane {

namespace {

constexpr size_t kMaxServersPerFamily = 16;
constexpr int kProbeTimeoutMS = 2000;
constexpr const char* kScriptStart = "#!/bin/sh\n";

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

// "none" or comma-separated addresses of one family.
std::optional<std::vector<std::string>> serverListArg(std::string_view text, bool v4) {
  std::vector<std::string> servers;
  if (text == "none") return servers;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(start, end - start);
    std::optional<IPAddr> address = IPAddr::Parse(entry);
    if (!address || address->Is4() != v4 || address->Is4In6()) return std::nullopt;
    servers.emplace_back(entry);
    if (servers.size() > kMaxServersPerFamily) return std::nullopt;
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
  std::optional<std::vector<std::string>> v4 = serverListArg(a[2], true);
  if (!v4) return std::nullopt;
  NmChange change{a[0], a[1], *v4, std::nullopt, a[4], a[5]};
  if (a[3] != "keep") {
    change.Ipv6 = serverListArg(a[3], false);
    if (!change.Ipv6) return std::nullopt;
  }
  return change;
}

std::optional<std::string> resolvConfArg(std::string_view text) {
  std::optional<std::string> content = FromBase64(text);
  if (!content || !ValidResolvConf(*content)) return std::nullopt;
  return content;
}

std::optional<std::string> scriptArg(std::string_view text) {
  std::optional<std::string> script = FromBase64(text);
  if (!script || script->size() > kMaxSafetyNetScriptBytes || !script->starts_with(kScriptStart) ||
      script->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return script;
}

struct VerbRule {
  const char* Verb;
  HelperGroup Group;
  size_t Arity;
  std::function<bool(const std::vector<std::string>&)> Check;
};

const std::vector<VerbRule>& verbRules() {
  static const std::vector<VerbRule> rules = {
      {"resolved-set", HelperGroup::Dns, 1,
       [](const auto& a) { return portArg(a[0]).has_value(); }},
      {"resolved-clear", HelperGroup::Dns, 0, [](const auto&) { return true; }},
      {"nm-set", HelperGroup::Dns, 6, [](const auto& a) { return nmChangeOf(a).has_value(); }},
      {"resolv-conf-write", HelperGroup::Dns, 1,
       [](const auto& a) { return resolvConfArg(a[0]).has_value(); }},
      {"grant-port-53", HelperGroup::Dns, 0, [](const auto&) { return true; }},
      {"safety-net-install", HelperGroup::SafetyNet, 1,
       [](const auto& a) { return scriptArg(a[0]).has_value(); }},
      {"safety-net-remove", HelperGroup::SafetyNet, 0, [](const auto&) { return true; }},
      {"probe", HelperGroup::Probe, 1, [](const auto& a) { return portArg(a[0]).has_value(); }},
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

Result<void> makeFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(ErrorKind::Io, folder + ": " + strerror(errno));
  }
  return Ok();
}

std::string folderOf(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

Result<void> removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(ErrorKind::Io, path + ": " + strerror(errno));
  }
  return Ok();
}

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

std::string timerName(const HelperEnv& env) {
  std::string timer = env.rescueTimer.substr(env.rescueTimer.rfind('/') + 1);
  return timer;
}

Result<void> installSafetyNet(const HelperEnv& env, const std::string& script) {
  BV_RETURN_IF_ERROR(makeFolder(folderOf(env.rescueScript)));
  BV_RETURN_IF_ERROR(ReplaceFileContent(env.rescueScript, script, 0755));
  if (chmod(env.rescueScript.c_str(), 0755) != 0) {
    return Fail(ErrorKind::Io, env.rescueScript + ": " + strerror(errno));
  }
  if (!systemdRuns(env))
    return ReplaceFileContent(env.rescueCron, RescueCronLines(env.rescueScript, "root"), 0644);
  BV_RETURN_IF_ERROR(ReplaceFileContent(env.rescueUnit, RescueServiceUnit(env.rescueScript), 0644));
  BV_RETURN_IF_ERROR(ReplaceFileContent(env.rescueTimer, RescueTimerUnit(), 0644));
  BV_RETURN_IF_ERROR(runTool(env, env.dns.systemctl, {"daemon-reload"}));
  return runTool(env, env.dns.systemctl, {"enable", "--now", timerName(env)});
}

Result<void> removeSafetyNet(const HelperEnv& env) {
  if (systemdRuns(env)) {
    (void)runTool(env, env.dns.systemctl, {"disable", "--now", timerName(env)});
  }
  BV_RETURN_IF_ERROR(removeFile(env.rescueTimer));
  BV_RETURN_IF_ERROR(removeFile(env.rescueUnit));
  BV_RETURN_IF_ERROR(removeFile(env.rescueCron));
  BV_RETURN_IF_ERROR(removeFile(env.rescueScript));
  if (systemdRuns(env)) return runTool(env, env.dns.systemctl, {"daemon-reload"});
  return Ok();
}

Result<void> writeResolvConf(const HelperEnv& env, const std::string& content) {
  std::optional<std::string> target = ResolvConfTarget(env.dns.resolvConf);
  if (!target) return Fail(ErrorKind::NotFound, env.dns.resolvConf + ": not found");
  struct stat st {};
  if (target->starts_with(env.dns.resolvedRunDir) || stat(target->c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return Fail(ErrorKind::Invalid, *target + ": not a resolv.conf this helper writes");
  }
  return ReplaceFileContent(*target, content);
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
  if (!env.program.empty() &&
      lgetxattr(env.program.c_str(), "security.capability", nullptr, 0) > 0) {
    (void)runTool(env, env.setcap, {"-r", env.program});
  }
  return Ok();
}

// One DNS query for the health-probe name; any reply from the server counts.
Result<void> probe(uint16_t port) {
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

Result<void> runStep(const HelperStep& step, const HelperEnv& env) {
  const std::vector<std::string>& a = step.Args;
  if (step.Verb == "resolved-set") return SetResolvedDropIn(*env.runner, env.dns, portArg(a[0]));
  if (step.Verb == "resolved-clear") return SetResolvedDropIn(*env.runner, env.dns, std::nullopt);
  if (step.Verb == "nm-set") {
    NmChange change = *nmChangeOf(a);
    BV_RETURN_IF_ERROR(runTool(env, env.dns.nmcli, NmModifyArgs(change)));
    return runTool(env, env.dns.nmcli, {"device", "reapply", change.Device});
  }
  if (step.Verb == "resolv-conf-write") return writeResolvConf(env, *resolvConfArg(a[0]));
  if (step.Verb == "grant-port-53") return grantPort53(env);
  if (step.Verb == "safety-net-install") return installSafetyNet(env, *scriptArg(a[0]));
  if (step.Verb == "safety-net-remove") return removeSafetyNet(env);
  if (step.Verb == "probe") return probe(*portArg(a[0]));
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
    if (args.size() != 2 || !portArg(args[1]))
      return Fail(ErrorKind::Invalid, "probe needs a port");
    request.Steps.push_back(HelperStep{"probe", {args[1]}});
    return request;
  }
  while (at < args.size()) {
    const std::string& verb = args[at];
    const VerbRule* rule = nullptr;
    for (const VerbRule& r : verbRules()) {
      if (verb == r.Verb && r.Group == *group) rule = &r;
    }
    if (rule == nullptr) {
      return Fail(ErrorKind::Invalid, "\"" + verb + "\" is not a " + args[0] + " step");
    }
    if (args.size() - at - 1 < rule->Arity) {
      return Fail(ErrorKind::Invalid,
                  verb + " needs " + std::to_string(rule->Arity) + " arguments");
    }
    std::vector<std::string> stepArgs(args.begin() + long(at) + 1,
                                      args.begin() + long(at + 1 + rule->Arity));
    if (!rule->Check(stepArgs)) return Fail(ErrorKind::Invalid, verb + ": refused arguments");
    request.Steps.push_back(HelperStep{verb, std::move(stepArgs)});
    at += 1 + rule->Arity;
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

HelperStep ResolvConfWriteStep(std::string_view content) {
  return {"resolv-conf-write", {Base64(content)}};
}

HelperStep GrantPort53Step() {
  return {"grant-port-53", {}};
}

HelperStep SafetyNetInstallStep(std::string_view script) {
  return {"safety-net-install", {Base64(script)}};
}

HelperStep SafetyNetRemoveStep() {
  return {"safety-net-remove", {}};
}

Result<void> RunAdminStep(Runner& runner, const LinuxDnsPaths& paths, HelperGroup group,
                          const std::vector<HelperStep>& steps) {
  ToolCall call;
  call.Tool = paths.pkexec;
  // Without a terminal pkexec's own text agent could never be answered: ask the desktop's only.
  call.Args = {"--disable-internal-agent",
               paths.helper.empty() ? DefaultHelperPath() : paths.helper};
  std::vector<std::string> argv = HelperArgv(group, steps);
  call.Args.insert(call.Args.end(), argv.begin(), argv.end());
  call.TimeLimitMS = kAdminStepTimeLimitMS;
  call.NewSession = true;
  ToolRun run = runner.Exec(call);
  if (run.ok()) return Ok();
  std::string_view err = TrimSpace(run.Err);
  std::string text = !err.empty()           ? std::string(err)
                     : run.RunError.empty() ? paths.pkexec + ": failed"
                                            : run.RunError;
  return Fail(ErrorKind::Denied, std::move(text));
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
