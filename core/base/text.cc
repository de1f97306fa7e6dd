/*
 * Trims, lowercases, splits and escapes text given as string views, and checks UTF-8. The three
 * public escapers are one internal loop run in different quote modes. IsValidUtf8 walks the text
 * one sequence at a time with Utf8SequenceLength and fails at the first zero length.
 */
#include "core/base/text.h"

#include <algorithm>

namespace brelvane {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    // For the last piece find gives npos, and substr(0, npos) takes the rest, so a trailing empty
    // piece is still pushed before returning.
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

void SplitLastFields(std::string_view text, char separator, size_t maxFields,
                     std::vector<std::string_view>& fields) {
  fields.clear();
  if (maxFields == 0) return;
  size_t end = text.size();  // the unsplit part is text[0, end)
  // Stops one field short so the push after the loop holds the unsplit prefix. For "a,b,c,d" in 3
  // it cuts "d" (end 5), then "c" (end 3), and leaves "a,b". Testing end > 0 first keeps end - 1
  // from wrapping.
  while (fields.size() + 1 < maxFields && end > 0) {
    const size_t at = text.rfind(separator, end - 1);
    if (at == std::string_view::npos) break;
    fields.push_back(text.substr(at + 1, end - at - 1));
    end = at;
  }
  fields.push_back(text.substr(0, end));
  // Fields were collected from the right, so reversing puts them back in text order.
  std::reverse(fields.begin(), fields.end());
}

namespace {

// How the two quote characters are written: as themselves, as named references or as numeric
// ones.
enum class Quotes { AsThemselves, Named, Numeric };

std::string escapeMarkup(std::string_view text, Quotes quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Quotes skip the switch only in AsThemselves mode; in the other two modes they reach their
    // cases below.
    if (quotes == Quotes::AsThemselves && (c == '"' || c == '\'')) {
      out += c;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quotes == Quotes::Named ? "&quot;" : "&#34;";
        break;
      case '\'':
        out += quotes == Quotes::Named ? "&apos;" : "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeMarkup(std::string_view text) {
  return escapeMarkup(text, Quotes::Named);
}

std::string EscapeHtml(std::string_view text) {
  return escapeMarkup(text, Quotes::Numeric);
}

std::string EscapeXmlText(std::string_view text) {
  return escapeMarkup(text, Quotes::AsThemselves);
}

size_t Utf8SequenceLength(std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  // 0xC0 and 0xC1 can only begin overlong two-byte forms, so they fall to the else branch along
  // with continuation bytes (0x80 to 0xBF) and bytes from 0xF5 up.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // Checked before any byte past the lead is read, so byte(i) never runs past the text's end.
  if (text.size() - at < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace brelvane
