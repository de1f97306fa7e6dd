/*
 * Turns bridge replies into text and holds a small append-only JSON writer for the query log.
 * EncodeReply either copies text that is already written or dumps a json value with invalid UTF-8
 * replaced, then checks the size limit on the result. JsonWriter keeps two flags, first_ and
 * afterKey_, which separate() reads so that commas fall between values but never after a key.
 * WriteLogRows drives the writer row by row, with the member order fixed here.
 */
#include "app/bridge_json.h"

#include <charconv>
#include <exception>

#include "app/bridge.h"
#include "core/base/text.h"

namespace brelvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void writeCompany(JsonWriter& w, const std::optional<Company>& company) {
  // An absent company is written as null, and so are an unset owner and purpose.
  if (!company) return w.Null();
  w.BeginObject();
  w.Key("name");
  w.String(company->Name);
  w.Key("owner");
  company->Owner ? w.String(*company->Owner) : w.Null();
  w.Key("purpose");
  company->Purpose ? w.String(*company->Purpose) : w.Null();
  w.EndObject();
}

void writeVerdict(JsonWriter& w, const Verdict& verdict) {
  w.BeginObject();
  // A passing verdict leaves out "source" entirely rather than writing null.
  if (verdict.State != kVerdictPass) {
    w.Key("source");
    w.String(verdict.Source);
  }
  w.Key("state");
  w.String(verdict.State);
  w.EndObject();
}

}  // namespace

Result<std::string> EncodeReply(const BridgeReply& reply, size_t maxBytes) {
  std::string text;
  if (const std::string* encoded = std::get_if<std::string>(&reply.body)) {
    // Text that is already encoded is copied without any check; only the size limit applies to it.
    text = *encoded;
  } else {
    try {
      // dump(-1) gives the compact form; error_handler_t::replace puts U+FFFD for invalid UTF-8
      // instead of throwing.
      text = std::get<nlohmann::json>(reply.body)
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      return Fail(ErrorKind::Invalid, std::string("the reply could not be encoded: ") + e.what());
    }
  }
  // The whole text is built before the limit is checked: with the default 64 MiB, a reply one byte
  // longer fails.
  if (text.size() > maxBytes) return Fail(ErrorKind::Invalid, kReplyTooLargeError);
  return text;
}

// Called before every key and value. After a key, the value follows the colon with no comma;
// elsewhere a comma goes before each item but the first. BeginArray, Int(1), Int(2) gives [1,2].
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

void JsonWriter::BeginObject() {
  separate();
  out_ += '{';
  first_ = true;
}

void JsonWriter::EndObject() {
  out_ += '}';
  // first_ becomes false so the next item in the enclosing container gets its comma.
  first_ = false;
}

void JsonWriter::BeginArray() {
  separate();
  out_ += '[';
  first_ = true;
}

void JsonWriter::EndArray() {
  out_ += ']';
  first_ = false;
}

void JsonWriter::Key(std::string_view name) {
  // String's separate() places any comma before the key; afterKey_ then keeps one from going
  // between the colon and the value.
  String(name);
  out_ += ':';
  afterKey_ = true;
}

void JsonWriter::String(std::string_view text) {
  separate();
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Printable ASCII other than the quote and the backslash.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // The common case: a run of plain characters copied at once.
      size_t end = i + 1;
      while (end < text.size()) {
        const unsigned char next = static_cast<unsigned char>(text[end]);
        if (next < 0x20 || next >= 0x80 || next == '"' || next == '\\') break;
        ++end;
      }
      out_.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
          break;
        }
        // From 0x80 up, a valid UTF-8 sequence is copied whole. Otherwise only this byte becomes
        // U+FFFD and the loop moves on by one, so each bad byte gets its own replacement.
        if (size_t length = Utf8SequenceLength(text, i); length > 0) {
          out_.append(text.substr(i, length));
          i += length;
          continue;
        }
        out_ += kReplacement;
    }
    ++i;
  }
  out_ += '"';
}

void JsonWriter::Int(int64_t value) {
  separate();
  // 24 bytes hold any int64_t: at most 19 digits and a sign.
  char digits[24];
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void JsonWriter::Bool(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  separate();
  out_ += "null";
}

void WriteLogRows(std::span<const LogRow> rows, std::string& out) {
  // About 256 bytes per row are reserved to cut down reallocation; rows are appended after what
  // out already holds.
  out.reserve(out.size() + rows.size() * 256);
  JsonWriter w(out);
  w.BeginArray();
  for (const LogRow& row : rows) {
    w.BeginObject();
    w.Key("id");
    w.Int(row.ID);
    w.Key("ts");
    w.Int(row.TS);
    w.Key("client");
    w.String(row.Client);
    w.Key("domain");
    w.String(row.Domain);
    w.Key("qtype");
    w.Int(row.Qtype);
    w.Key("action");
    w.Int(row.Action);
    w.Key("source");
    row.Source ? w.String(*row.Source) : w.Null();
    w.Key("latencyMs");
    w.Int(row.LatencyMS);
    w.Key("base");
    w.String(row.Base);
    w.Key("company");
    writeCompany(w, row.Company);
    // "now" is left out when absent, unlike source and company, which are written as null.
    if (row.Now) {
      w.Key("now");
      writeVerdict(w, *row.Now);
    }
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace brelvane
