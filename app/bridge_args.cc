/*
 * Turns the argument text of a bridge call into a JSON object and hands typed values out of it
 * when asked. Parse takes blank text or the text null as the empty object and refuses anything
 * else that is not an object. find treats a null member as absent, so every get overload leaves
 * its target untouched for it. The overloads go through integer, text and texts, whose failures
 * come from mismatch as "expected X, got Y". DecodeTypedArgs reads every typed key in a fixed
 * order and stops at the first failure, while DecodeLogFilter and DecodeRuleKind read keys that
 * only some commands use.
 */
#include "app/bridge_args.h"

#include <limits>
#include <string_view>

namespace brelvane {
namespace {

using nlohmann::json;

// How a value that did not fit is described: its JSON type, or the integer itself.
std::string describe(const json& value) {
  // Booleans and integers are shown by value, so the message names the number that did not fit:
  // 4294967296 for a uint32 key gives "expected an unsigned 32-bit integer, got 4294967296".
  // Strings and containers are named only by their type.
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return value.dump();
    case json::value_t::number_float:
      // The parser keeps a number as an integer only when its text is one that fits 64 bits.
      return "a number with a fraction or an exponent, or too large";
    default:
      return "an unreadable value";
  }
}

// Always an Invalid failure; the key and the command are added later by the caller through
// WithContext.
Error mismatch(std::string_view expected, const json& value) {
  return Fail(ErrorKind::Invalid, "expected " + std::string(expected) + ", got " + describe(value));
}

// The unsigned branch compares in uint64_t, so with Int = int64_t a value of 9223372036854775808
// is refused, and with Int = uint8_t so is 300. The signed branch is skipped for unsigned Int, so
// -1 for a uint32 key fails.
template <class Int>
Result<Int> integer(const json& value, std::string_view expected) {
  // Non-negative integer texts parse as unsigned, negative ones as signed; a fraction, an
  // exponent or more digits than 64 bits hold make a float.
  if (value.is_number_unsigned()) {
    uint64_t n = value.get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(n);
  } else if (value.is_number_integer() && std::numeric_limits<Int>::is_signed) {
    int64_t n = value.get<int64_t>();
    // n is negative here, because non-negative texts took the unsigned branch, so only the lower
    // bound can fail; with Int = int64_t it never does.
    if (n >= static_cast<int64_t>(std::numeric_limits<Int>::min())) return static_cast<Int>(n);
  }
  // Reached for an integer out of range, a float, or any non-number: "5" gives "expected ..., got
  // a string".
  return mismatch(expected, value);
}

Result<std::string> text(const json& value) {
  if (!value.is_string()) return mismatch("a string", value);
  return value.get<std::string>();
}

// Stops at the first item that is not a string and describes that item, not the array: ["a", 3]
// gives "expected an array of strings, got 3".
Result<std::vector<std::string>> texts(const json& value) {
  if (!value.is_array()) return mismatch("an array of strings", value);
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& item : value) {
    if (!item.is_string()) return mismatch("an array of strings", item);
    out.push_back(item.get<std::string>());
  }
  return out;
}

constexpr std::string_view kUint32 = "an unsigned 32-bit integer";
constexpr std::string_view kInt64 = "a signed 64-bit integer";
constexpr std::string_view kUint8 = "an unsigned 8-bit integer";

// Folds ASCII A-Z only; every other byte, including the bytes of UTF-8 sequences, must match
// exactly. So "BeforeID" matches "beforeId".
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// On failure the target is left as it was, so a bad value never writes a partial result.
template <class T>
Result<void> assign(Result<T> decoded, T& target) {
  BV_RETURN_IF_ERROR(decoded);
  target = std::move(*decoded);
  return Ok();
}

// A separate overload because deducing T from both parameters would conflict for an optional
// target: Result<std::string> against std::optional<std::string>&.
template <class T>
Result<void> assign(Result<T> decoded, std::optional<T>& target) {
  BV_RETURN_IF_ERROR(decoded);
  target = std::move(*decoded);
  return Ok();
}

}  // namespace

Result<BridgeArgs> BridgeArgs::Parse(std::string_view text) {
  // Empty or whitespace-only text is the empty object and never reaches the parser.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return BridgeArgs(json::object());
  }
  // With allow_exceptions false, a syntax error gives a discarded value instead of throwing.
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Fail(ErrorKind::Invalid, "the argument text is not valid JSON");
  if (parsed.is_null()) return BridgeArgs(json::object());
  // Arrays, strings, numbers and booleans are refused: "[1]" gives "expected an object, got an
  // array".
  if (!parsed.is_object()) return mismatch("an object", parsed);
  return BridgeArgs(std::move(parsed));
}

const json* BridgeArgs::find(std::string_view key) const {
  auto it = object_.find(key);
  // A member holding null is reported as absent, which is what lets every get keep its default for
  // null.
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<void> BridgeArgs::get(std::string_view key, uint32_t& target) const {
  const json* value = find(key);
  return value ? assign(integer<uint32_t>(*value, kUint32), target) : Ok();
}

Result<void> BridgeArgs::get(std::string_view key, int64_t& target) const {
  const json* value = find(key);
  return value ? assign(integer<int64_t>(*value, kInt64), target) : Ok();
}

// Only JSON true and false are taken; 0, 1 and "true" are refused.
Result<void> BridgeArgs::get(std::string_view key, bool& target) const {
  const json* value = find(key);
  if (!value) return Ok();
  if (!value->is_boolean()) return mismatch("true or false", *value);
  target = value->get<bool>();
  return Ok();
}

Result<void> BridgeArgs::get(std::string_view key, std::string& target) const {
  const json* value = find(key);
  return value ? assign(text(*value), target) : Ok();
}

Result<void> BridgeArgs::get(std::string_view key, std::optional<std::string>& target) const {
  const json* value = find(key);
  return value ? assign(text(*value), target) : Ok();
}

Result<void> BridgeArgs::get(std::string_view key,
                             std::optional<std::vector<std::string>>& target) const {
  const json* value = find(key);
  return value ? assign(texts(*value), target) : Ok();
}

Result<TypedArgs> DecodeTypedArgs(const BridgeArgs& args, std::string_view command) {
  TypedArgs out;
  Result<void> firstError;
  std::string_view badKey;
  // Once a key fails, badKey is set and later calls return at once, so firstError keeps the first
  // failure in the order listed below.
  auto get = [&](std::string_view key, auto& target) {
    if (!badKey.empty()) return;
    firstError = args.get(key, target);
    if (!firstError) badKey = key;
  };
  get("hours", out.hours);
  get("minutes", out.minutes);
  get("id", out.id);
  get("since", out.since);
  get("name", out.name);
  get("app", out.name);
  get("url", out.url);
  get("domain", out.domain);
  get("key", out.key);
  get("client", out.client);
  get("category", out.category);
  get("search", out.search);
  get("enabled", out.enabled);
  get("values", out.values);
  get("domains", out.domains);
  // Every command decodes all these keys, so {"hours": -1} sent with "status" fails as "bad hours
  // for status: expected an unsigned 32-bit integer, got -1".
  if (!badKey.empty()) {
    return WithContext(firstError.failure(),
                       "bad " + std::string(badKey) + " for " + std::string(command));
  }
  return out;
}

Result<LogFilter> DecodeLogFilter(const BridgeArgs& args) {
  LogFilter filter;
  const json* value = args.find("filter");
  if (!value) return filter;
  if (!value->is_object()) {
    return WithContext(mismatch("an object", *value), "the query log filter");
  }
  // items() walks the members in key order (the default nlohmann::json object is a sorted map), so
  // when both "Search" and "search" are present the lowercase one is assigned last and wins. An
  // unknown member matches no branch, and decoded stays as it was default-constructed.
  for (const auto& [member, item] : value->items()) {
    if (item.is_null()) continue;
    Result<void> decoded;
    if (equalFold(member, "search")) {
      decoded = assign(text(item), filter.Search);
    } else if (equalFold(member, "client")) {
      decoded = assign(text(item), filter.Client);
    } else if (equalFold(member, "action")) {
      // The action must fit 0 to 255; 256 fails.
      decoded = assign(integer<uint8_t>(item, kUint8), filter.Action);
    } else if (equalFold(member, "beforeId")) {
      decoded = assign(integer<int64_t>(item, kInt64), filter.BeforeID);
    } else if (equalFold(member, "limit")) {
      decoded = assign(integer<uint32_t>(item, kUint32), filter.Limit);
    }
    // The context names the member as the page spelled it, "Action" for instance, not the folded
    // name.
    if (!decoded) return WithContext(decoded.failure(), "the query log filter's " + member);
  }
  return filter;
}

Result<std::string> DecodeRuleKind(const BridgeArgs& args) {
  const json* value = args.find("kind");
  if (!value) return std::string();
  // Only the type is checked: any string, the empty one included, goes to SetRule unchanged.
  Result<std::string> kind = text(*value);
  if (!kind) return WithContext(kind.failure(), "the rule kind");
  return kind;
}

}  // namespace brelvane
