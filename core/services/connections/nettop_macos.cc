/*
 * Turns the text output of the macOS network statistics tool and of the process lister into a
 * ConnSnapshot and a pid-to-path table. ParseNettop reads the header first to learn where the
 * state and byte-count columns sit. It then walks the lines in order, keeping the last process row
 * read so that each socket row after it belongs to that process. Socket names are split at "<->"
 * and read with parseEndpoint and parsePort, and each finished row is handed to AddSocketRow.
 */
#include "core/services/connections/nettop_macos.h"

#include <algorithm>
#include <array>

#include "core/base/text.h"

namespace brelvane {
namespace {

constexpr std::string_view kEndpointSeparator = "<->";
constexpr size_t kSocketPrefixLength = 5;  // "tcp4 "

// Digits only, at least one, no larger than max.
std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The check comes before the multiply, so value * 10 + digit can never pass max or wrap. With
    // max 65535 and value 6553, the digit 5 passes because (65535 - 5) / 10 = 6553, but 6 fails
    // because (65535 - 6) / 10 = 6552.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool isSocketRowName(std::string_view name) {
  return name.starts_with("tcp4 ") || name.starts_with("tcp6 ") || name.starts_with("udp4 ") ||
         name.starts_with("udp6 ");
}

struct ProcessRow {
  std::string Name;
  uint32_t PID = 0;
};

// "name.pid"; nullopt when there is no "." or the id does not read.
std::optional<ProcessRow> parseProcessRow(std::string_view name) {
  // The last dot is used, so a process name that has dots of its own keeps them: "a.b.123" gives
  // the name "a.b" and pid 123.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto pid = parseDecimal(name.substr(dot + 1), UINT32_MAX);
  if (!pid) return std::nullopt;
  return ProcessRow{std::string(name.substr(0, dot)), static_cast<uint32_t>(*pid)};
}

struct Columns {
  size_t Count = 0;
  size_t State = 0;
  size_t BytesIn = 0;
  size_t BytesOut = 0;
};

std::optional<Columns> readHeader(std::string_view header) {
  std::optional<size_t> state, bytesIn, bytesOut;
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t comma = header.find(',', start);
    // When no comma is left, comma - start is still past the end, so substr takes the rest as the
    // last column.
    const std::string_view name = header.substr(start, comma - start);
    // Only the first column with each name counts. Count includes every column, so
    // "name,state,x,bytes_in,bytes_out" has 5.
    if (name == "state" && !state) state = count;
    if (name == "bytes_in" && !bytesIn) bytesIn = count;
    if (name == "bytes_out" && !bytesOut) bytesOut = count;
    ++count;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!state || !bytesIn || !bytesOut) return std::nullopt;
  return Columns{count, *state, *bytesIn, *bytesOut};
}

uint64_t counterOrZero(std::string_view text) {
  // A counter that does not read is taken as 0, and the row is still kept.
  return parseDecimal(text, UINT64_MAX).value_or(0);
}

// A socket row's name after its prefix, "local<->remote", read into the row; false when the name
// has no "<->".
bool readSocketName(std::string_view name, SocketRow& row) {
  // Callers pass only names that isSocketRowName accepted, so index 3 exists and holds '4' or '6'.
  const bool ipv6 = name[3] == '6';
  row.Proto = name[0] == 't' ? "TCP" : "UDP";
  const std::string_view rest = name.substr(kSocketPrefixLength);
  const size_t arrow = rest.find(kEndpointSeparator);
  if (arrow == std::string_view::npos) return false;
  const std::string_view local = rest.substr(0, arrow);
  const std::string_view remote = rest.substr(arrow + kEndpointSeparator.size());
  // The port is read apart from the address, so a wildcard local end such as "*:80" still gives
  // port 80 while LocalIP stays invalid.
  row.LocalPort = parsePort(local, ipv6);
  if (auto endpoint = parseEndpoint(local, ipv6)) row.LocalIP = endpoint->Address;
  if (auto endpoint = parseEndpoint(remote, ipv6)) {
    row.RemoteIP = endpoint->Address;
    row.RemotePort = endpoint->Port;
  }
  return true;
}

}  // namespace

std::optional<uint16_t> parsePort(std::string_view text, bool ipv6) {
  // IPv4 ends in ":port" and IPv6 in ".port", because an IPv6 address holds colons itself. The
  // last separator is taken, so "fe80::1%en0.443" gives 443.
  const size_t at = text.rfind(ipv6 ? '.' : ':');
  if (at == std::string_view::npos) return std::nullopt;
  const auto port = parseDecimal(text.substr(at + 1), UINT16_MAX);
  if (!port) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

std::optional<Endpoint> parseEndpoint(std::string_view text, bool ipv6) {
  const size_t at = text.rfind(ipv6 ? '.' : ':');
  if (at == std::string_view::npos) return std::nullopt;
  const auto port = parseDecimal(text.substr(at + 1), UINT16_MAX);
  if (!port) return std::nullopt;
  std::string_view address = text.substr(0, at);
  // The scope after '%' is cut off before parsing, so "fe80::1%en0" becomes "fe80::1". Without a
  // '%', find returns npos and the whole address is kept.
  address = address.substr(0, address.find('%'));
  auto ip = IPAddr::Parse(address);
  if (!ip) return std::nullopt;
  return Endpoint{*ip, static_cast<uint16_t>(*port)};
}

ConnSnapshot ParseNettop(std::string_view output) {
  ConnSnapshot snapshot;
  const size_t headerEnd = output.find('\n');
  const auto columns = readHeader(output.substr(0, headerEnd));
  // A header with no newline after it means there are no rows, so the result is empty even when
  // the header reads.
  if (!columns || headerEnd == std::string_view::npos) return snapshot;

  std::optional<ProcessRow> process;
  std::vector<std::string_view> parts;
  SocketRow row;
  size_t start = headerEnd + 1;
  // The <= lets a last line with no final newline be read. When the output does end in '\n', start
  // lands on size() and gives an empty line that is skipped.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;

    SplitLastFields(line, ',', columns->Count, parts);
    // A line whose field count differs from the header's is skipped.
    if (parts.size() != columns->Count) continue;
    const std::string_view name = parts[0];
    if (!isSocketRowName(name)) {
      // A process row replaces the current one. If it does not read, process becomes empty, and
      // every socket row up to the next good process row is dropped.
      process = parseProcessRow(name);
      continue;
    }
    if (!process) continue;

    // The row is reused across lines, so it is reset to clear the fields the last socket set.
    row = SocketRow{};
    row.PID = process->PID;
    row.Process = process->Name;
    if (!readSocketName(name, row)) continue;
    row.State = parts[columns->State];
    row.BytesIn = counterOrZero(parts[columns->BytesIn]);
    row.BytesOut = counterOrZero(parts[columns->BytesOut]);
    AddSocketRow(snapshot, row);
  }
  return snapshot;
}

ProcessPathTable ParseProcessPaths(std::string_view output) {
  ProcessPathTable table;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;

    // On a line of spaces only, find_first_not_of gives npos, and min removes the whole line.
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const auto pid = parseDecimal(line.substr(0, space), UINT32_MAX);
    if (!pid) continue;
    // A pid that appears twice keeps the path from its later line.
    table[static_cast<uint32_t>(*pid)] = std::string(TrimSpace(line.substr(space + 1)));
  }
  return table;
}

}  // namespace brelvane
