/*
 * Builds each log line from a local timestamp, an optional prefix and the text. The whole line
 * goes to the installed sink, or to stderr when none is set, always under the sink's lock.
 */
#include "core/base/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/base/clock.h"
#include "core/base/guarded.h"

namespace brelvane {
namespace {

// The sink, behind the lock that also keeps lines written to stderr whole.
Guarded<LogSink>& sink() {
  static Guarded<LogSink> s;
  return s;
}

void emit(std::string line) {
  Locked to(sink());
  // The lock stays held while the sink runs, so lines from different threads never interleave.
  if (*to) {
    (*to)(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string LocalTimestamp(long long ms) {
  // Integer division drops the milliseconds, and localtime_r converts without shared static state.
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

void LogLine(std::string_view text) {
  std::string line = LocalTimestamp(NowMS());
  line += " brelvane: ";
  line += text;
  emit(std::move(line));
}

void Logf(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the full length it wanted, so a longer message is cut to the 2047 bytes the
  // buffer holds.
  LogLine(std::string_view(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1)));
}

void LogDebug(std::string_view text) {
  if (std::getenv("BRELVANE_DEBUG") == nullptr) return;
  LogPlain(text);
}

void LogPlain(std::string_view text) {
  std::string line = LocalTimestamp(NowMS());
  line += ' ';
  line += text;
  emit(std::move(line));
}

void SetLogSink(LogSink s) {
  *Locked(sink()) = std::move(s);
}

}  // namespace brelvane
