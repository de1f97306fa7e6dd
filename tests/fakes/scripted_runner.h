// A Runner that records every call and answers from a script: a reply per command line (the
// tool's base name and its arguments joined by single blanks), or from a function. Tests compare
// Lines() with the exact commands they expect, in order.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/system/runner.h"

namespace brelvane::fakes {

struct ScriptedReply {
  int Status = 0;
  std::string Out;
  std::string Err;
};

class ScriptedRunner : public Runner {
 public:
  // The command line as Lines() shows it.
  static std::string LineOf(const ToolCall& call) {
    std::string line = call.Tool.substr(call.Tool.rfind('/') + 1);
    for (const std::string& arg : call.Args) line += " " + arg;
    return line;
  }

  ToolRun Exec(const ToolCall& call) override {
    ScriptedReply reply = Unscripted;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    std::optional<ScriptedReply> answered;
    if (Handler) answered = Handler(call);
    if (!answered) {
      std::lock_guard lock(mu_);
      auto found = replies_.find(LineOf(call));
      if (found != replies_.end()) answered = found->second;
    }
    if (answered) reply = *answered;
    ToolRun run;
    run.Started = true;
    run.ExitStatus = reply.Status;
    run.Out = reply.Out;
    run.Err = reply.Err;
    if (reply.Status != 0) run.RunError = "exit status " + std::to_string(reply.Status);
    return run;
  }

  void On(const std::string& line, ScriptedReply reply) {
    std::lock_guard lock(mu_);
    replies_[line] = std::move(reply);
  }

  std::vector<ToolCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const ToolCall& call : Calls()) lines.push_back(LineOf(call));
    return lines;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  // Consulted first; nullopt falls through to the replies given with On.
  std::function<std::optional<ScriptedReply>(const ToolCall&)> Handler;
  // The reply to a command nobody scripted.
  ScriptedReply Unscripted{127, "", "not scripted"};

 private:
  std::mutex mu_;
  std::map<std::string, ScriptedReply> replies_;
  std::vector<ToolCall> calls_;
};

}  // namespace brelvane::fakes
