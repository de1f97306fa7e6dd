// The arguments of one bridge call, decoded strictly.
//
// The argument text must be a JSON object (the text null, or no text, is the empty object). Its
// members stay as parsed JSON until a command's key asks for them. A key that is absent or null
// leaves its target at the default; any other value must have exactly the target's type:
// integers are JSON integers within the type's range (a fraction, an exponent or quotes are
// refused, decided by the number's text as parsed, never through a double), texts are strings,
// lists are arrays of strings. Failures are descriptions ("expected ..., got ...") that the
// caller wraps with the key and the command.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/store/store_stats.h"

namespace brelvane {

class BridgeArgs {
 public:
  // The argument object of the text, or a description of why it is not one.
  static Result<BridgeArgs> Parse(std::string_view text);

  Result<void> get(std::string_view key, uint32_t& target) const;
  Result<void> get(std::string_view key, int64_t& target) const;
  Result<void> get(std::string_view key, bool& target) const;
  Result<void> get(std::string_view key, std::string& target) const;
  Result<void> get(std::string_view key, std::optional<std::string>& target) const;
  Result<void> get(std::string_view key, std::optional<std::vector<std::string>>& target) const;

  // The value of a key, or null when the key is absent or null.
  const nlohmann::json* find(std::string_view key) const;

 private:
  explicit BridgeArgs(nlohmann::json object) : object_(std::move(object)) {}
  nlohmann::json object_;
};

// The typed arguments that every call decodes before its command is looked up.
struct TypedArgs {
  uint32_t hours = 0;
  uint32_t minutes = 0;
  int64_t id = 0;
  int64_t since = 0;
  std::string name;  // also filled by "app"
  std::string url;
  std::string domain;
  std::string key;
  std::string client;
  std::string category;
  std::optional<std::string> search;
  bool enabled = false;
  std::optional<std::vector<std::string>> values;
  std::optional<std::vector<std::string>> domains;
};

// Every typed key; the first bad one fails with "bad <key> for <command>: <description>".
Result<TypedArgs> DecodeTypedArgs(const BridgeArgs& args, std::string_view command);

// "filter" of "query_log": an object whose member names match without regard to case; members
// it does not know are ignored. Absent or null is the empty filter.
Result<LogFilter> DecodeLogFilter(const BridgeArgs& args);

// "kind" of "set_rule": a text; absent or null is the empty kind.
Result<std::string> DecodeRuleKind(const BridgeArgs& args);

}  // namespace brelvane
