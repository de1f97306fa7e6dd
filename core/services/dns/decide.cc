#include "core/services/dns/decide.h"

#include <chrono>
#include <limits>

#include "core/base/clock.h"
#include "core/engine/engine.h"
#include "core/system/netinfo.h"
#include "core/system/rescue.h"
#include "core/upstream/doh.h"
#include "core/upstream/upstream.h"

namespace brelvane {
namespace {

// clang-format off
constexpr std::string_view kLocalSuffixes[] = {
    ".local",         ".lan",           ".home",           ".internal",       ".intranet",
    ".localdomain",   ".home.arpa",     ".localhost",      ".invalid",        ".d.f.ip6.arpa",
    ".c.f.ip6.arpa",  ".8.e.f.ip6.arpa", ".9.e.f.ip6.arpa", ".a.e.f.ip6.arpa", ".b.e.f.ip6.arpa",
};
// clang-format on

constexpr std::string_view kReverseV4Suffix = ".in-addr.arpa";

bool isFixedName(std::string_view name) {
  return name == kCanaryName || name == kHealthProbeName || name == kHealthProbeInvalidName;
}

// A decimal octet: digits only (leading zeros allowed), 0 to 255.
std::optional<int> octet(std::string_view label) {
  if (label.empty()) return std::nullopt;
  int value = 0;
  for (char c : label) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

bool isLocalReverseV4(std::string_view name) {
  std::string_view rest = name.substr(0, name.size() - kReverseV4Suffix.size());
  size_t lastDot = rest.rfind('.');
  std::string_view lastLabel = lastDot == std::string_view::npos ? rest : rest.substr(lastDot + 1);
  auto first = octet(lastLabel);
  if (!first) return false;
  if (*first == 10 || *first == 127) return true;
  if (lastDot == std::string_view::npos) return false;
  std::string_view before = rest.substr(0, lastDot);
  size_t prevDot = before.rfind('.');
  auto second = octet(prevDot == std::string_view::npos ? before : before.substr(prevDot + 1));
  if (!second) return false;
  return (*first == 192 && *second == 168) || (*first == 169 && *second == 254) ||
         (*first == 172 && *second >= 16 && *second <= 31);
}

Decision answerLocalName(Engine& engine, std::span<const uint8_t> message, const Question& question,
                         bool tcp, std::vector<uint8_t>& reply, int upstreamWaitMS) {
  if (auto router = engine.LocalResolver()) {
    if (auto answer = forward(message, question, std::span(&*router, 1), tcp, upstreamWaitMS)) {
      reply = std::move(*answer);
      return {LogAction::Local, std::nullopt};
    }
  }
  ErrorReply(message, &question, kRcodeNameError, reply);
  return {LogAction::Local, std::nullopt};
}

Decision answerBlocked(Engine& engine, std::span<const uint8_t> message, const Question& question,
                       const IPAddr& client, const Verdict& verdict, bool security,
                       std::vector<uint8_t>& reply) {
  std::optional<std::string> source = verdict.Source;
  if (verdict.State == kVerdictBlockedByRule) source = kRuleSourcePrefix + verdict.Source;
  if (security) engine.SecurityAlert(question.Name);
  if (auto sink = engine.SinkFor(client)) {
    PageReply(message, question, *sink, reply);
  } else {
    BlockedReply(message, question, reply);
  }
  return {LogAction::Blocked, std::move(source)};
}

Decision answerForwarded(Engine& engine, std::span<const uint8_t> message, const Question& question,
                         const IPAddr& client, bool tcp, bool blockedButPaused,
                         std::vector<uint8_t>& reply, int upstreamWaitMS) {
  std::vector<Resolver> upstreams = engine.Upstreams();
  std::optional<std::vector<uint8_t>> answer;
  if (engine.EncryptedEnabled()) {
    const int64_t budget = kDohBudgetPerUpstreamMS * std::max<int64_t>(1, upstreams.size());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget);
    std::vector<IPAddr> addresses;
    addresses.reserve(upstreams.size());
    for (const Resolver& r : upstreams) addresses.push_back(r.ip);
    answer = engine.Doh().Query(std::stop_token{}, deadline, message, addresses);
    if (answer && !ReplyMatches(message, question, *answer)) answer.reset();
  }
  if (!answer) answer = forward(message, question, upstreams, tcp, upstreamWaitMS);
  if (!answer) {
    ErrorReply(message, &question, kRcodeServerFailure, reply);
    return {LogAction::Forwarded, std::string(kNoUpstreamAnswer)};
  }
  reply = std::move(*answer);
  CapTTLs(reply, blockedButPaused ? kPausedBlockTTLCap : kForwardedTTLCap);
  engine.RememberAnswers(client, question.Name, reply);
  return {LogAction::Forwarded, std::nullopt};
}

// Only a block by a list can be a security block; rules and passes never ask the engine.
bool isSecurityBlock(Engine& engine, const Question& question, const Verdict& verdict) {
  return verdict.State == kVerdictBlockedByList && engine.IsSecurityBlock(question.Name);
}

uint32_t latencyMS(std::chrono::steady_clock::duration elapsed) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 0) return 0;
  if (ms > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(ms);
}

}  // namespace

bool IsLocalName(std::string_view name) {
  if (name.find('.') == std::string_view::npos) return true;
  for (std::string_view suffix : kLocalSuffixes) {
    if (name.ends_with(suffix)) return true;
  }
  if (name.ends_with(kReverseV4Suffix)) return isLocalReverseV4(name);
  return false;
}

Decision decideAndAnswer(Engine& engine, std::span<const uint8_t> message, const Question& question,
                         const IPAddr& client, bool tcp, std::vector<uint8_t>& reply,
                         int upstreamWaitMS) {
  if (isFixedName(question.Name)) {
    ErrorReply(message, &question, kRcodeNameError, reply);
    return {LogAction::Local, std::nullopt};
  }
  if (IsLocalName(question.Name)) {
    return answerLocalName(engine, message, question, tcp, reply, upstreamWaitMS);
  }

  Verdict verdict = engine.filter().Check(question.Name);
  const bool blocked = verdict.IsBlocked();
  if (blocked && !engine.IsPaused()) {
    return answerBlocked(engine, message, question, client, verdict,
                         isSecurityBlock(engine, question, verdict), reply);
  }
  return answerForwarded(engine, message, question, client, tcp, blocked, reply, upstreamWaitMS);
}

namespace {

enum class Screened { Query, NoReply, Reply };

// Handle's checks before the decision. For a query, client is the unmapped client and question
// the parsed question.
Screened screen(std::span<const uint8_t> message, const IPAddr& rawClient, IPAddr& client,
                Question& question, std::vector<uint8_t>& reply) {
  client = CanonicalIP(rawClient);
  if (!IsLanClient(client) || message.size() < kHeaderSize) return Screened::NoReply;
  if (!ParseQuery(message, question)) {
    if (message[2] & 0x80) return Screened::NoReply;  // a stray response is never answered
    ErrorReply(message, nullptr, kRcodeFormatError, reply);
    return Screened::Reply;
  }
  return Screened::Query;
}

void logDecision(Engine& engine, const IPAddr& client, const Question& question,
                 Decision&& decision, std::chrono::steady_clock::duration elapsed) {
  LogEntry entry;
  entry.TS = engine.clock().NowMS();
  entry.Client = client.String();
  entry.Domain = question.Name.empty() ? "." : question.Name;
  entry.Qtype = question.Qtype;
  entry.Action = decision.Action;
  entry.Source = std::move(decision.Source);
  entry.LatencyMS = latencyMS(elapsed);
  engine.store().Log(std::move(entry));
}

// The decisions that wait for nothing: the fixed names and blocks that raise no alert. None for
// every other query, before anything was answered, alerted or logged.
std::optional<Decision> decideAtOnce(Engine& engine, std::span<const uint8_t> message,
                                     const Question& question, const IPAddr& client,
                                     std::vector<uint8_t>& reply) {
  if (isFixedName(question.Name)) {
    ErrorReply(message, &question, kRcodeNameError, reply);
    return Decision{LogAction::Local, std::nullopt};
  }
  if (IsLocalName(question.Name)) return std::nullopt;
  Verdict verdict = engine.filter().Check(question.Name);
  if (!verdict.IsBlocked() || engine.IsPaused()) return std::nullopt;
  if (isSecurityBlock(engine, question, verdict)) return std::nullopt;
  return answerBlocked(engine, message, question, client, verdict, /*security=*/false, reply);
}

}  // namespace

bool Handle(Engine& engine, std::span<const uint8_t> message, const IPAddr& rawClient, bool tcp,
            std::vector<uint8_t>& reply, int upstreamWaitMS) {
  IPAddr client;
  thread_local Question question;
  switch (screen(message, rawClient, client, question, reply)) {
    case Screened::NoReply:
      return false;
    case Screened::Reply:
      return true;
    case Screened::Query:
      break;
  }
  auto start = std::chrono::steady_clock::now();
  Decision decision =
      decideAndAnswer(engine, message, question, client, tcp, reply, upstreamWaitMS);
  logDecision(engine, client, question, std::move(decision),
              std::chrono::steady_clock::now() - start);
  return true;
}

QuickAnswer HandleAtOnce(Engine& engine, std::span<const uint8_t> message, const IPAddr& rawClient,
                         std::vector<uint8_t>& reply) {
  IPAddr client;
  thread_local Question question;
  switch (screen(message, rawClient, client, question, reply)) {
    case Screened::NoReply:
      return QuickAnswer::NoReply;
    case Screened::Reply:
      return QuickAnswer::Reply;
    case Screened::Query:
      break;
  }
  auto start = std::chrono::steady_clock::now();
  std::optional<Decision> decision = decideAtOnce(engine, message, question, client, reply);
  if (!decision) return QuickAnswer::Later;
  logDecision(engine, client, question, std::move(*decision),
              std::chrono::steady_clock::now() - start);
  return QuickAnswer::Reply;
}

}  // namespace brelvane
