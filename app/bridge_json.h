// The reply of a bridge call as JSON text. Encoding never throws across the bridge: text that is
// not valid UTF-8 (a stored name, say) is replaced with U+FFFD, and any other failure becomes an
// error reply. A reply larger than the limit is refused rather than handed to the page, where a
// text of that size would stall the window.
//
// Most replies are built as JSON values from the records' own JSON forms. The query log, which
// the Activity page asks for 500 rows at a time, is written straight to text by JsonWriter: a
// JSON value per row costs more than the engine's read of those rows. Its members and values are
// the same as LogRow's JSON form (the tests compare the two).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/result.h"
#include "core/store/store_stats.h"

namespace brelvane {

// A command's reply: a JSON value, or text already encoded.
struct BridgeReply {
  explicit BridgeReply(nlohmann::json value) : body(std::in_place_index<0>, std::move(value)) {}
  explicit BridgeReply(std::string encoded) : body(std::in_place_index<1>, std::move(encoded)) {}
  std::variant<nlohmann::json, std::string> body;
};

// The reply's text, within maxBytes.
Result<std::string> EncodeReply(const BridgeReply& reply, size_t maxBytes);

// Appends JSON text. Separators are placed by the writer; the caller keeps the nesting balanced
// and puts a Key before each member's value.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);
  // Escaped as JSON; bytes that are not valid UTF-8 become U+FFFD.
  void String(std::string_view text);
  void Int(int64_t value);
  void Bool(bool value);
  void Null();

 private:
  void separate();

  std::string& out_;
  bool first_ = true;
  bool afterKey_ = false;
};

// A list of LogRow as JSON text.
void WriteLogRows(std::span<const LogRow> rows, std::string& out);

}  // namespace brelvane
