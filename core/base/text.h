// Small text helpers every concern shares: white space, ASCII case, lines, markup escapes and
// UTF-8 checks. They take views and never allocate more than their result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {

// Blank, tab, new line, carriage return, vertical tab or form feed (the C locale's white space).
bool IsSpace(char c);

// The text without white space at either end.
std::string_view TrimSpace(std::string_view text);

// The character in lower case when it is an ASCII capital, else unchanged. Never the locale's
// idea of a capital, which could change the bytes of UTF-8 text.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with its ASCII capitals in lower case; every other byte unchanged.
std::string AsciiLower(std::string_view text);

// The pieces between new lines, in order; a final piece is kept even when empty, so "a\n" gives
// "a" and "", and "" gives one empty line.
std::vector<std::string_view> SplitLines(std::string_view text);

// The text in at most maxFields fields, cut at the last maxFields - 1 separators, so the first
// field keeps any separators before them ("a,b,c,d" in 3 gives "a,b", "c", "d"); none for 0.
// Fills fields, emptied first, so that a loop over many lines reuses one vector.
void SplitLastFields(std::string_view text, char separator, size_t maxFields,
                     std::vector<std::string_view>& fields);

// The text with & < > " ' as XML character references, fit for XML or HTML text and attributes.
std::string EscapeMarkup(std::string_view text);

// The text with & ' < > " as &amp; &#39; &lt; &gt; &#34;: the block page's pages, byte for byte.
std::string EscapeHtml(std::string_view text);

// The text with only & < > as references, for XML element text where quotes stand as themselves
// (property lists written byte for byte).
std::string EscapeXmlText(std::string_view text);

// The length of the well-formed UTF-8 sequence that starts at text[at] (1 to 4), or 0 when the
// bytes there are not one: overlong forms, surrogates and code points past U+10FFFF are refused.
size_t Utf8SequenceLength(std::string_view text, size_t at);

// Whether the whole text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace brelvane
