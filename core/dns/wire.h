// The DNS message codec (RFC 1035 wire format): reads a client's query, builds the replies the
// system answers itself, matches an upstream's reply to its query, caps forwarded TTLs in place,
// builds the small queries the system sends, and reads addresses and PTR targets out of replies.
//
// Everything here is a pure function of the bytes it is given, safe on any number of threads.
// Nothing fails loudly: a parser says not ok, a matcher says no match, a reader returns what it
// found so far, and CapTTLs stops where the message stops making sense.
//
// The hot path (ParseQuery and the reply builders run for every query) can avoid allocation: the
// overloads taking a Question& or a std::vector<uint8_t>& reuse the caller's storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/netaddr.h"

namespace brelvane {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kClassANY = 255;

inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeFormatError = 1;
inline constexpr uint8_t kRcodeServerFailure = 2;
inline constexpr uint8_t kRcodeNameError = 3;

inline constexpr size_t kHeaderSize = 12;
// TTL of the answers the system makes itself.
inline constexpr uint32_t kOwnAnswerTTL = 10;

// The question of a query. Only meaningful together with the query it was parsed from: the reply
// builders and ReplyMatches use the query's bytes from offset 12 up to End.
struct Question {
  // Labels joined by "."; A-Z lowered, other bytes as sent; no final dot; the root is "".
  std::string Name;
  uint16_t Qtype = 0;
  size_t End = 0;  // just past QCLASS
};

// Reads a client's query. Accepted: at least 12 bytes, QR clear, OPCODE 0, QDCOUNT exactly 1, and a
// question name written out in full (no compression) of printable ASCII labels (0x21-0x7E) of at
// most 63 bytes. The length check allows 253 bytes before the dot that joins each new label, so a
// name of up to 254 characters passes. Other header fields and every section after the question
// are ignored, so EDNS queries are accepted.
// This overload reuses out.Name's storage; on false, out is unspecified.
bool ParseQuery(std::span<const uint8_t> message, Question& out);
std::optional<Question> ParseQuery(std::span<const uint8_t> message);

// Reply carrying the block page's address: for type A one answer (TTL 10) with the IPv4 address
// (an IPv4-mapped address counts as IPv4); other types, or an address that is not IPv4, get the
// question and no answer. The out overloads clear `out` and fill it, keeping its capacity.
void PageReply(std::span<const uint8_t> query, const Question& question, const IPAddr& address,
               std::vector<uint8_t>& out);
std::vector<uint8_t> PageReply(std::span<const uint8_t> query, const Question& question,
                               const IPAddr& address);

// Reply for a blocked name: A gets 0.0.0.0, AAAA gets ::, other types no answer; RCODE 0.
void BlockedReply(std::span<const uint8_t> query, const Question& question,
                  std::vector<uint8_t>& out);
std::vector<uint8_t> BlockedReply(std::span<const uint8_t> query, const Question& question);

// Reply with RCODE rcode & 0x0F and no answer. With a question the query's question section is
// copied; without one (question == nullptr: the query did not parse) the reply is the header alone.
void ErrorReply(std::span<const uint8_t> query, const Question* question, uint8_t rcode,
                std::vector<uint8_t>& out);
std::vector<uint8_t> ErrorReply(std::span<const uint8_t> query, const Question* question,
                                uint8_t rcode);

// Whether `reply` answers `query`: same ID, QR set, and the same question section, where the name's
// letters compare ASCII case-insensitively and every other byte (label lengths, QTYPE, QCLASS)
// exactly. A reply too short to hold the question matches only when its QDCOUNT is 0.
bool ReplyMatches(std::span<const uint8_t> query, const Question& question,
                  std::span<const uint8_t> reply);

// Lowers every record TTL above `cap` to `cap`, in place, except in OPT records (whose TTL field
// holds EDNS flags). Stops quietly at the first record it cannot read; earlier records stay capped.
void CapTTLs(std::span<uint8_t> message, uint32_t cap);

// A recursion-desired query for `name` (dotted; empty pieces are skipped, so a final dot is fine)
// with QCLASS IN. The name is not validated: callers pass labels of 1 to 63 bytes.
std::vector<uint8_t> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype);

// The A and AAAA addresses of a reply's answer section in order (empty when RCODE is not 0).
// Stops at the first answer it cannot read and returns what it found before it. The out overload
// clears `out` first.
void AnswerIPs(std::span<const uint8_t> reply, std::vector<IPAddr>& out);
std::vector<IPAddr> AnswerIPs(std::span<const uint8_t> reply);

// The target of the first PTR record in a reply's answer section, or nothing.
std::optional<std::string> FirstPTR(std::span<const uint8_t> reply);

// Building blocks, exposed for the tests and the fuzz targets.
namespace wire_internal {

// At most this many compression-pointer jumps per name.
inline constexpr int kMaxJumps = 16;
// A name may take at most this many bytes written out (length bytes and final zero included).
inline constexpr size_t kMaxNameWireBytes = 255;

struct NameRead {
  std::string name;  // labels joined by ".", not lower-cased; invalid UTF-8 runs become U+FFFD
  size_t next = 0;   // offset just past the name where it started (past the first pointer)
};

// Reads the name at `offset`, following compression pointers. Fails on a name that runs off the
// message, takes more than 16 jumps, or grows past 255 bytes.
std::optional<NameRead> readName(std::span<const uint8_t> message, size_t offset);

// As readName without building the text: the offset just past the name, or nothing.
std::optional<size_t> skipName(std::span<const uint8_t> message, size_t offset);

// Clears `out` and writes a 12-byte reply header for `query`: its ID, QR and RA set, RD copied,
// RCODE rcode & 0x0F, the given QDCOUNT and ANCOUNT, no authority or additional records.
void replyHeader(std::span<const uint8_t> query, uint8_t rcode, uint16_t qdcount, uint16_t ancount,
                 std::vector<uint8_t>& out);

}  // namespace wire_internal

}  // namespace brelvane
