/*
 * Carries out the query decision. screen checks the client and parses the question, PlanQuery
 * picks a route, and answer sends it to the route's helper, which writes the reply and returns
 * what to log. logOutcome then queues one entry with its latency. Handle does all of this on the
 * calling thread. HandleAtOnce does it at once only for plans that wait for nothing, and otherwise
 * packs the client, question, plan and start time into a callback for a worker.
 */
#include "core/services/dns/decide.h"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/dns/wire.h"
#include "core/system/netinfo.h"

namespace brelvane {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// What a carried-out plan logs beside the question.
struct Outcome {
  LogAction action = LogAction::Forwarded;
  std::optional<std::string> source;
};

Outcome answerLocalName(DecisionHost& host, std::span<const uint8_t> message,
                        const Question& question, bool tcp, std::vector<uint8_t>& reply,
                        int upstreamWaitMS) {
  if (auto router = host.LocalResolver()) {
    // The router is tried alone, as a one-element span of upstreams.
    if (auto answer = forward(message, question, std::span(&*router, 1), tcp, upstreamWaitMS)) {
      reply = std::move(*answer);
      return {LogAction::Local, std::nullopt};
    }
  }
  // With no router, or no answer from it, the client gets a name error, still logged as Local.
  ErrorReply(message, &question, kRcodeNameError, reply);
  return {LogAction::Local, std::nullopt};
}

Outcome answerBlocked(DecisionHost& host, std::span<const uint8_t> message,
                      const Question& question, const IPAddr& client, const Verdict& verdict,
                      std::vector<uint8_t>& reply) {
  if (auto sink = host.SinkFor(client)) {
    PageReply(message, question, *sink, reply);
  } else {
    BlockedReply(message, question, reply);
  }
  if (verdict.State == kVerdictBlockedByRule)
    return {LogAction::Blocked, kRuleSourcePrefix + verdict.Source};
  return {LogAction::Blocked, verdict.Source};
}

Outcome answerForwarded(DecisionHost& host, std::span<const uint8_t> message,
                        const Question& question, const IPAddr& client, bool tcp,
                        bool blockedButPaused, std::vector<uint8_t>& reply, int upstreamWaitMS) {
  std::vector<Resolver> upstreams = host.Upstreams();
  std::optional<std::vector<uint8_t>> answer;
  if (host.EncryptedEnabled()) {
    // The budget grows with the upstream count, 1800 ms each: three upstreams allow 5400 ms, and
    // an empty list still allows 1800 ms.
    const int64_t budget = kDohBudgetPerUpstreamMS * std::max<int64_t>(1, upstreams.size());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget);
    std::vector<IPAddr> addresses;
    addresses.reserve(upstreams.size());
    for (const Resolver& r : upstreams) addresses.push_back(r.ip);
    answer = host.QueryEncrypted(deadline, message, addresses);
    // An encrypted reply that does not match the question is thrown away, so plain DNS is tried
    // instead.
    if (answer && !ReplyMatches(message, question, *answer)) answer.reset();
  }
  if (!answer) answer = forward(message, question, upstreams, tcp, upstreamWaitMS);
  if (!answer) {
    ErrorReply(message, &question, kRcodeServerFailure, reply);
    return {LogAction::Forwarded, std::string(kNoUpstreamAnswer)};
  }
  reply = std::move(*answer);
  // The shorter cap applies when the verdict is blocked. A cached answer let through for a blocked
  // name then expires within 10 s.
  CapTTLs(reply, blockedButPaused ? kPausedBlockTTLCap : kForwardedTTLCap);
  // Only real upstream answers are remembered, never the server-failure reply.
  host.RememberAnswers(client, question.Name, reply);
  return {LogAction::Forwarded, std::nullopt};
}

// Carries out a plan for a parsed query from an (unmapped) local client.
Outcome answer(DecisionHost& host, const QueryPlan& plan, std::span<const uint8_t> message,
               const Question& question, const IPAddr& client, bool tcp,
               std::vector<uint8_t>& reply, int upstreamWaitMS) {
  switch (plan.route) {
    case Route::Fixed:
      ErrorReply(message, &question, kRcodeNameError, reply);
      return {LogAction::Local, std::nullopt};
    case Route::Local:
      return answerLocalName(host, message, question, tcp, reply, upstreamWaitMS);
    case Route::SecurityBlocked:
      host.RaiseSecurityAlert(question.Name, client);
      return answerBlocked(host, message, question, client, plan.verdict, reply);
    case Route::Blocked:
      return answerBlocked(host, message, question, client, plan.verdict, reply);
    case Route::Forward:
      break;
  }
  // A Forward route leaves the switch and lands here.
  return answerForwarded(host, message, question, client, tcp, plan.verdict.IsBlocked(), reply,
                         upstreamWaitMS);
}

uint32_t latencyMS(std::chrono::steady_clock::duration elapsed) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A negative duration clamps to 0, and one past the uint32 range saturates at its maximum.
  if (ms < 0) return 0;
  if (ms > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(ms);
}

void logOutcome(DecisionHost& host, const IPAddr& client, const Question& question,
                Outcome&& outcome, SteadyTime start) {
  LogEntry entry;
  entry.TS = host.NowMS();
  entry.Client = client.String();
  // The root name parses as empty and is logged as ".".
  entry.Domain = question.Name.empty() ? "." : question.Name;
  entry.Qtype = question.Qtype;
  entry.Action = outcome.action;
  entry.Source = std::move(outcome.source);
  entry.LatencyMS = latencyMS(std::chrono::steady_clock::now() - start);
  host.Log(std::move(entry));
}

enum class Screened { Query, NoReply, Reply };

// The checks before the plan. For a query, client is the unmapped client and question the parsed
// question.
Screened screen(std::span<const uint8_t> message, const IPAddr& rawClient, IPAddr& client,
                Question& question, std::vector<uint8_t>& reply) {
  // The address is made canonical before the local-network check, so an IPv4-mapped client is
  // judged as IPv4.
  client = CanonicalIP(rawClient);
  // Clients outside the local network, and messages shorter than a header, get no reply at all.
  if (!IsLanClient(client) || message.size() < kHeaderSize) return Screened::NoReply;
  if (!ParseQuery(message, question)) {
    // The high bit of byte 2 is the QR flag, which marks a message that is itself a response.
    if (message[2] & 0x80) return Screened::NoReply;  // a stray response is never answered
    // With no question passed, the format-error reply carries only the header.
    ErrorReply(message, nullptr, kRcodeFormatError, reply);
    return Screened::Reply;
  }
  return Screened::Query;
}

}  // namespace

bool Handle(DecisionHost& host, std::span<const uint8_t> message, const IPAddr& rawClient, bool tcp,
            std::vector<uint8_t>& reply, int upstreamWaitMS) {
  IPAddr client;
  // Each thread reuses its own parsed question from call to call, so nothing may keep a reference
  // to it after the call returns.
  thread_local Question question;
  switch (screen(message, rawClient, client, question, reply)) {
    case Screened::NoReply:
      return false;
    case Screened::Reply:
      return true;
    case Screened::Query:
      break;
  }
  // The clock starts after screening, so the logged latency covers planning and answering only.
  const SteadyTime start = std::chrono::steady_clock::now();
  const QueryPlan plan = PlanQuery(host, question.Name);
  logOutcome(host, client, question,
             answer(host, plan, message, question, client, tcp, reply, upstreamWaitMS), start);
  return true;
}

QuickAnswer HandleAtOnce(DecisionHost& host, std::span<const uint8_t> message,
                         const IPAddr& rawClient, std::vector<uint8_t>& reply, LaterAnswer& later,
                         int upstreamWaitMS) {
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
  const SteadyTime start = std::chrono::steady_clock::now();
  QueryPlan plan = PlanQuery(host, question.Name);
  // Plans that wait for nothing are answered on the receive loop, always as UDP (tcp false).
  if (plan.AtOnce()) {
    logOutcome(host, client, question,
               answer(host, plan, message, question, client, false, reply, upstreamWaitMS), start);
    return QuickAnswer::Reply;
  }
  // The thread-local question is copied into the callback, because the loop's next datagram
  // overwrites it. host is held by reference and must outlive the callback. The message comes in
  // as an argument when the callback runs, so the caller must pass the same query bytes.
  later = [&host, client, question = question, plan = std::move(plan), start, upstreamWaitMS](
              std::span<const uint8_t> message, std::vector<uint8_t>& reply) {
    logOutcome(host, client, question,
               answer(host, plan, message, question, client, false, reply, upstreamWaitMS), start);
    return true;
  };
  return QuickAnswer::Later;
}

}  // namespace brelvane
