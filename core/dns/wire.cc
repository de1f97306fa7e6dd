#include "core/dns/wire.h"

#include <algorithm>
#include <array>

#include "core/base/text.h"

namespace brelvane {

namespace {

constexpr size_t kMaxLabel = 63;
// The longest name as text, joining dots included: 255 octets on the wire.
constexpr size_t kMaxQueryName = 253;
// A reply the system makes itself almost always fits; bigger ones grow the buffer once.
constexpr size_t kReplyReserve = 64;
// Name, TYPE, CLASS, TTL, RDLENGTH: the fixed part of a record after its owner name.
constexpr size_t kRecordFixed = 10;

uint16_t be16(std::span<const uint8_t> m, size_t offset) {
  return static_cast<uint16_t>((m[offset] << 8) | m[offset + 1]);
}

uint32_t be32(std::span<const uint8_t> m, size_t offset) {
  return (uint32_t{m[offset]} << 24) | (uint32_t{m[offset + 1]} << 16) |
         (uint32_t{m[offset + 2]} << 8) | uint32_t{m[offset + 3]};
}

void putBE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void putBE32(std::vector<uint8_t>& out, uint32_t v) {
  putBE16(out, static_cast<uint16_t>(v >> 16));
  putBE16(out, static_cast<uint16_t>(v));
}

uint8_t asciiLower(uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c;
}

// Appends the bytes, each run of bytes that is not valid UTF-8 replaced by one U+FFFD.
void appendValidUtf8(std::string& out, const uint8_t* p, size_t n) {
  const std::string_view text(reinterpret_cast<const char*>(p), n);
  bool inBadRun = false;
  size_t i = 0;
  while (i < n) {
    size_t len = Utf8SequenceLength(text, i);
    if (len == 0) {
      if (!inBadRun) out.append("\xEF\xBF\xBD");
      inBadRun = true;
      ++i;
      continue;
    }
    inBadRun = false;
    out.append(reinterpret_cast<const char*>(p + i), len);
    i += len;
  }
}

// Walks the name at `offset` following compression pointers; appends its text to *text unless
// text is null. Returns the offset just past the name where it started. Bounded by the jump limit
// and the name length limit, so a crafted message cannot make it loop.
std::optional<size_t> walkName(std::span<const uint8_t> m, size_t offset, std::string* text) {
  std::optional<size_t> next;
  int jumps = 0;
  size_t wireBytes = 0;
  for (;;) {
    if (offset >= m.size()) return std::nullopt;
    uint8_t c = m[offset];
    if ((c & 0xC0) == 0xC0) {
      if (offset + 1 >= m.size()) return std::nullopt;
      size_t target = (size_t{c & 0x3Fu} << 8) | m[offset + 1];
      if (!next) next = offset + 2;
      if (++jumps > wire_internal::kMaxJumps) return std::nullopt;
      offset = target;
      continue;
    }
    if (c == 0) return next ? *next : offset + 1;
    // Lengths 64 to 191 (top bits 01 and 10) are read as plain lengths.
    if (offset + 1 + c > m.size()) return std::nullopt;
    wireBytes += 1 + size_t{c};
    if (wireBytes + 1 > wire_internal::kMaxNameWireBytes) return std::nullopt;
    if (text) {
      if (!text->empty()) text->push_back('.');
      appendValidUtf8(*text, m.data() + offset + 1, c);
    }
    offset += 1 + size_t{c};
  }
}

// Offset just past the question section, or nothing when a question name cannot be read.
std::optional<size_t> skipQuestions(std::span<const uint8_t> m) {
  size_t offset = kHeaderSize;
  for (uint16_t i = 0, n = be16(m, 4); i < n; ++i) {
    auto next = wire_internal::skipName(m, offset);
    if (!next) return std::nullopt;
    offset = *next + 4;
  }
  return offset;
}

// The guards shared by the reply readers: a full header, RCODE 0, readable questions.
std::optional<size_t> answersStart(std::span<const uint8_t> reply) {
  if (reply.size() < kHeaderSize || (reply[3] & 0x0F) != 0) return std::nullopt;
  return skipQuestions(reply);
}

bool questionFits(std::span<const uint8_t> query, const Question& q) {
  return q.End >= kHeaderSize && q.End <= query.size();
}

// Header, then the query's question section copied as sent (the client's letter case kept).
// A question that does not lie within its query is a caller error; it is left out rather than
// read past the query's end.
bool startReplyWithQuestion(std::span<const uint8_t> query, const Question& q, uint16_t ancount,
                            std::vector<uint8_t>& out) {
  if (!questionFits(query, q)) {
    wire_internal::replyHeader(query, kRcodeNoError, 0, 0, out);
    return false;
  }
  wire_internal::replyHeader(query, kRcodeNoError, 1, ancount, out);
  out.insert(out.end(), query.begin() + kHeaderSize, query.begin() + static_cast<long>(q.End));
  return true;
}

// Our own answers (a block page's address, a blocked name's zero address) are Internet
// addresses: they answer a question of class IN or ANY. In another class (CH, HS) an A record's
// data means something else altogether, so such a question gets an empty answer instead.
bool asksInternetClass(std::span<const uint8_t> query, const Question& q) {
  if (!questionFits(query, q) || q.End < kHeaderSize + 4) return false;
  const uint16_t qclass = static_cast<uint16_t>(query[q.End - 2] << 8 | query[q.End - 1]);
  return qclass == kClassIN || qclass == kClassANY;
}

// One answer owned by the question name at offset 12, class IN, TTL 10.
void appendOwnAnswer(std::vector<uint8_t>& out, uint16_t type, const uint8_t* rdata,
                     uint16_t rdlength) {
  out.push_back(0xC0);
  out.push_back(0x0C);
  putBE16(out, type);
  putBE16(out, kClassIN);
  putBE32(out, kOwnAnswerTTL);
  putBE16(out, rdlength);
  out.insert(out.end(), rdata, rdata + rdlength);
}

// Room for 64 bytes, or for the whole reply when a long name makes it bigger, so that building it
// never reallocates.
std::vector<uint8_t> newReplyBuffer(std::span<const uint8_t> query, const Question* question,
                                    size_t answerBytes) {
  bool withQuestion = question && questionFits(query, *question);
  size_t needed = withQuestion ? question->End + answerBytes : kHeaderSize;
  std::vector<uint8_t> out;
  out.reserve(std::max(kReplyReserve, needed));
  return out;
}

bool asciiCaseEqual(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

namespace wire_internal {

std::optional<NameRead> readName(std::span<const uint8_t> message, size_t offset) {
  NameRead read;
  auto next = walkName(message, offset, &read.name);
  if (!next) return std::nullopt;
  read.next = *next;
  return read;
}

std::optional<size_t> skipName(std::span<const uint8_t> message, size_t offset) {
  return walkName(message, offset, nullptr);
}

void replyHeader(std::span<const uint8_t> query, uint8_t rcode, uint16_t qdcount, uint16_t ancount,
                 std::vector<uint8_t>& out) {
  out.clear();
  if (out.capacity() < kReplyReserve) out.reserve(kReplyReserve);
  out.push_back(query.size() >= 2 ? query[0] : 0);
  out.push_back(query.size() >= 2 ? query[1] : 0);
  out.push_back(static_cast<uint8_t>(0x80 | (query.size() > 2 ? (query[2] & 0x01) : 0)));
  out.push_back(static_cast<uint8_t>(0x80 | (rcode & 0x0F)));
  putBE16(out, qdcount);
  putBE16(out, ancount);
  putBE16(out, 0);
  putBE16(out, 0);
}

}  // namespace wire_internal

bool ParseQuery(std::span<const uint8_t> m, Question& out) {
  if (m.size() < kHeaderSize) return false;
  if ((m[2] & 0x80) != 0) return false;         // a response
  if (((m[2] >> 3) & 0x0F) != 0) return false;  // not a standard query
  if (be16(m, 4) != 1) return false;

  // Built on the stack and stored once, so a reused Question never reallocates.
  std::array<char, kMaxQueryName + 1> name;
  size_t length = 0;
  size_t offset = kHeaderSize;
  for (;;) {
    if (offset >= m.size()) return false;
    size_t labelLength = m[offset];
    if (labelLength == 0) {
      if (m.size() < offset + 5) return false;
      out.Name.assign(name.data(), length);
      out.Qtype = be16(m, offset + 1);
      out.End = offset + 5;
      return true;
    }
    // Also rejects compression pointers and extended label types: a query's name is written out.
    if (labelLength > kMaxLabel) return false;
    // The joining dot counts: [63][63][63][62] is 256 octets on the wire, past the 255 allowed.
    const size_t joined = length == 0 ? labelLength : length + 1 + labelLength;
    if (joined > kMaxQueryName) return false;
    if (offset + 1 + labelLength > m.size()) return false;
    if (length != 0) name[length++] = '.';
    for (size_t i = offset + 1, end = offset + 1 + labelLength; i < end; ++i) {
      uint8_t c = m[i];
      if (c < 0x21 || c > 0x7E) return false;
      // A dot inside a label would log and match as a different, longer name ([a.b] as a.b).
      if (c == '.') return false;
      name[length++] = static_cast<char>(asciiLower(c));
    }
    offset += 1 + labelLength;
  }
}

std::optional<Question> ParseQuery(std::span<const uint8_t> message) {
  Question q;
  if (!ParseQuery(message, q)) return std::nullopt;
  return q;
}

void PageReply(std::span<const uint8_t> query, const Question& question, const IPAddr& address,
               std::vector<uint8_t>& out) {
  IPAddr v4 = address.Unmap();
  bool answered = question.Qtype == kTypeA && v4.Is4() && asksInternetClass(query, question);
  if (!startReplyWithQuestion(query, question, answered ? 1 : 0, out) || !answered) return;
  std::array<uint8_t, 4> bytes = v4.v4();
  appendOwnAnswer(out, kTypeA, bytes.data(), 4);
}

std::vector<uint8_t> PageReply(std::span<const uint8_t> query, const Question& question,
                               const IPAddr& address) {
  std::vector<uint8_t> out = newReplyBuffer(query, &question, kRecordFixed + 2 + 4);
  PageReply(query, question, address, out);
  return out;
}

void BlockedReply(std::span<const uint8_t> query, const Question& question,
                  std::vector<uint8_t>& out) {
  static constexpr std::array<uint8_t, 16> kZeros{};
  uint16_t rdlength = question.Qtype == kTypeA ? 4 : (question.Qtype == kTypeAAAA ? 16 : 0);
  if (!asksInternetClass(query, question)) rdlength = 0;
  if (!startReplyWithQuestion(query, question, rdlength ? 1 : 0, out) || rdlength == 0) return;
  appendOwnAnswer(out, question.Qtype, kZeros.data(), rdlength);
}

std::vector<uint8_t> BlockedReply(std::span<const uint8_t> query, const Question& question) {
  std::vector<uint8_t> out = newReplyBuffer(query, &question, kRecordFixed + 2 + 16);
  BlockedReply(query, question, out);
  return out;
}

void ErrorReply(std::span<const uint8_t> query, const Question* question, uint8_t rcode,
                std::vector<uint8_t>& out) {
  if (!question || !questionFits(query, *question)) {
    wire_internal::replyHeader(query, rcode, 0, 0, out);
    return;
  }
  wire_internal::replyHeader(query, rcode, 1, 0, out);
  out.insert(out.end(), query.begin() + kHeaderSize,
             query.begin() + static_cast<long>(question->End));
}

std::vector<uint8_t> ErrorReply(std::span<const uint8_t> query, const Question* question,
                                uint8_t rcode) {
  std::vector<uint8_t> out = newReplyBuffer(query, question, 0);
  ErrorReply(query, question, rcode, out);
  return out;
}

bool ReplyMatches(std::span<const uint8_t> query, const Question& question,
                  std::span<const uint8_t> reply) {
  if (reply.size() < kHeaderSize) return false;
  if (!questionFits(query, question)) return false;
  if (reply[0] != query[0] || reply[1] != query[1]) return false;
  if ((reply[2] & 0x80) == 0) return false;
  // A short error reply may leave the question out.
  if (reply.size() < question.End) return be16(reply, 4) == 0;

  // The query's name is written out in full (ParseQuery saw to that), so its length bytes mark
  // which bytes are letters. Everything is bounded by End in case they do not.
  const size_t end = question.End;
  size_t offset = kHeaderSize;
  while (offset < end) {
    uint8_t labelLength = query[offset];
    if (reply[offset] != labelLength) return false;
    ++offset;
    if (labelLength == 0) break;
    size_t n = std::min<size_t>(labelLength, end - offset);
    if (!asciiCaseEqual(query.data() + offset, reply.data() + offset, n)) return false;
    offset += n;
  }
  for (; offset < end; ++offset) {  // QTYPE and QCLASS
    if (reply[offset] != query[offset]) return false;
  }
  return true;
}

void CapTTLs(std::span<uint8_t> message, uint32_t cap) {
  std::span<const uint8_t> m = message;
  if (m.size() < kHeaderSize) return;
  auto start = skipQuestions(m);
  if (!start) return;
  size_t offset = *start;
  uint32_t records = uint32_t{be16(m, 6)} + be16(m, 8) + be16(m, 10);
  for (uint32_t i = 0; i < records; ++i) {
    auto fixed = wire_internal::skipName(m, offset);
    if (!fixed || *fixed + kRecordFixed > m.size()) return;
    size_t at = *fixed;
    if (be16(m, at) != kTypeOPT && be32(m, at + 4) > cap) {
      message[at + 4] = static_cast<uint8_t>(cap >> 24);
      message[at + 5] = static_cast<uint8_t>(cap >> 16);
      message[at + 6] = static_cast<uint8_t>(cap >> 8);
      message[at + 7] = static_cast<uint8_t>(cap);
    }
    offset = at + kRecordFixed + be16(m, at + 8);
  }
}

std::vector<uint8_t> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  std::vector<uint8_t> out;
  out.reserve(name.size() + 18);
  putBE16(out, id);
  out.push_back(0x01);  // RD
  out.push_back(0x00);
  putBE16(out, 1);
  putBE16(out, 0);
  putBE16(out, 0);
  putBE16(out, 0);
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view piece = name.substr(0, dot);
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
    if (piece.empty()) continue;
    out.push_back(static_cast<uint8_t>(piece.size()));
    out.insert(out.end(), piece.begin(), piece.end());
  }
  out.push_back(0);
  putBE16(out, qtype);
  putBE16(out, kClassIN);
  return out;
}

void AnswerIPs(std::span<const uint8_t> reply, std::vector<IPAddr>& out) {
  out.clear();
  auto start = answersStart(reply);
  if (!start) return;
  size_t offset = *start;
  for (uint16_t i = 0, n = be16(reply, 6); i < n; ++i) {
    auto fixed = wire_internal::skipName(reply, offset);
    if (!fixed || *fixed + kRecordFixed > reply.size()) return;
    size_t at = *fixed;
    uint16_t type = be16(reply, at);
    uint16_t rdlength = be16(reply, at + 8);
    size_t rdata = at + kRecordFixed;
    if (rdata + rdlength > reply.size()) return;
    if (type == kTypeA && rdlength == 4) {
      out.push_back(IPAddr::V4(reply[rdata], reply[rdata + 1], reply[rdata + 2], reply[rdata + 3]));
    } else if (type == kTypeAAAA && rdlength == 16) {
      std::array<uint8_t, 16> bytes;
      std::copy(reply.begin() + static_cast<long>(rdata),
                reply.begin() + static_cast<long>(rdata + 16), bytes.begin());
      out.push_back(IPAddr::V6(bytes));
    }
    offset = rdata + rdlength;
  }
}

std::vector<IPAddr> AnswerIPs(std::span<const uint8_t> reply) {
  std::vector<IPAddr> out;
  AnswerIPs(reply, out);
  return out;
}

std::optional<std::string> FirstPTR(std::span<const uint8_t> reply) {
  auto start = answersStart(reply);
  if (!start) return std::nullopt;
  size_t offset = *start;
  for (uint16_t i = 0, n = be16(reply, 6); i < n; ++i) {
    auto fixed = wire_internal::skipName(reply, offset);
    if (!fixed || *fixed + kRecordFixed > reply.size()) return std::nullopt;
    size_t at = *fixed;
    if (be16(reply, at) == kTypePTR) {
      // The target may point anywhere in the reply; RDLENGTH is not needed to read it.
      auto target = wire_internal::readName(reply, at + kRecordFixed);
      if (!target) return std::nullopt;
      return std::move(target->name);
    }
    offset = at + kRecordFixed + be16(reply, at + 8);
  }
  return std::nullopt;
}

}  // namespace brelvane
