// Log lines go to standard error, each opened by the local date and time ("2026/12/14 09:15:00 ").
// Ordinary lines carry "brelvane: " before their text; debug lines carry no prefix and are written
// only while BRELVANE_DEBUG is set. Tests may capture lines with SetLogSink.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace brelvane {

// "<date time> brelvane: <text>"
void LogLine(std::string_view text);
// printf-style form of LogLine.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "<date time> <text>", only while BRELVANE_DEBUG is set.
void LogDebug(std::string_view text);
// "<date time> <text>" with no prefix: the fatal start-up error.
void LogPlain(std::string_view text);

// Replaces where whole lines (without the final newline) go; an empty function restores stderr.
using LogSink = std::function<void(std::string_view line)>;
void SetLogSink(LogSink sink);

// The "YYYY/MM/DD HH:MM:SS" text of a time in milliseconds since the epoch, in local time.
std::string LocalTimestamp(long long ms);

}  // namespace brelvane
