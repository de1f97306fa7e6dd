/*
 * Builds the HMAC-SHA256 codes of the page handshake from newline-joined inputs, and keeps the
 * run's sessions in a table reached only through Locked. Hello checks the page's nonce, picks the
 * secret or a resumed session's key, makes room and stores a new session with its derived key.
 * Check verifies a call's code before it touches that session's sequence window. Each Hello and
 * each accepted call advance a shared use counter that makeRoom uses to pick which session to
 * drop.
 */
#include "kit/web/page_session.h"

#include <sodium.h>

#include <cstring>

namespace brelvane::kit {
namespace {

constexpr size_t kRandomBytes = 32;
// 32 bytes is 256 bits, which is 42.67 base64 characters, rounded up to 43 without padding.
constexpr size_t kNonceChars = 43;
constexpr size_t kMaxSequenceDigits = 15;  // below 2^53, a page's counter stays exact
constexpr uint64_t kWindowBits = 64;

std::string urlSafeBase64(const unsigned char* bytes, size_t size) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // For 32 bytes ENCODED_LEN gives 44, which counts the terminating NUL. The resize cuts the
  // string back to the 43 characters before it.
  std::string out(sodium_base64_ENCODED_LEN(size, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string hmac(std::string_view key, std::string_view message) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                              key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  crypto_auth_hmacsha256_final(&state, mac);
  // The state holds key-derived data, so it is wiped before return. The raw 32-byte code is
  // returned.
  sodium_memzero(&state, sizeof state);
  return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

// Joins the parts with newlines and no trailing one; {"brelvane call", "7", "x"} gives "brelvane
// call\n7\nx". Each caller's first part is a non-empty label, so every separator is written.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

std::string urlSafe(const std::string& bytes) {
  return urlSafeBase64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace

std::string NewPageNonce() {
  // An initialisation failure gives "", which Hello treats as a failure to open a session.
  if (sodium_init() < 0) return "";
  unsigned char bytes[kRandomBytes];
  randombytes_buf(bytes, sizeof bytes);
  std::string out = urlSafeBase64(bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return out;
}

// Empty text passes; LooksLikePageNonce adds the length test.
bool IsUrlSafeBase64(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool LooksLikePageNonce(std::string_view text) {
  return text.size() == kNonceChars && IsUrlSafeBase64(text);
}

std::string PageProof(std::string_view key, std::string_view host, std::string_view nonce,
                      std::string_view session) {
  return urlSafe(hmac(key, lines({"brelvane proof", host, nonce, session})));
}

std::string PageSessionKey(std::string_view key, std::string_view host, std::string_view nonce,
                           std::string_view session) {
  // Returned as 32 raw bytes, not base64. These bytes are the key of the call and reply codes, and
  // the key of a resumed session.
  return hmac(key, lines({"brelvane session", host, nonce, session}));
}

std::string PageCallMac(std::string_view sessionKey, uint64_t sequence, std::string_view body) {
  return urlSafe(hmac(sessionKey, lines({"brelvane call", std::to_string(sequence), body})));
}

std::string PageReplyMac(std::string_view sessionKey, uint64_t sequence, std::string_view body) {
  return urlSafe(hmac(sessionKey, lines({"brelvane reply", std::to_string(sequence), body})));
}

bool SameMac(std::string_view a, std::string_view b) {
  // An empty code never matches, so a missing header cannot equal a missing value. Only the length
  // may differ in time.
  return !a.empty() && a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<uint64_t> ParseSequence(std::string_view text) {
  // A leading zero is refused, so each number has one spelling and "0" is rejected; sequences
  // start at 1. Fifteen digits cannot overflow: "007" fails, and "999999999999999" passes.
  if (text.empty() || text.size() > kMaxSequenceDigits || text.front() == '0') return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

PageSessions::PageSessions(std::string secret, std::string host)
    : secret_(std::move(secret)), host_(std::move(host)) {}

std::optional<PageSessions::Opened> PageSessions::Hello(std::string_view nonce,
                                                        std::optional<std::string_view> resume) {
  if (!LooksLikePageNonce(nonce)) return std::nullopt;
  const std::string session = NewPageNonce();
  if (session.empty()) return std::nullopt;
  Locked table(table_);
  std::string key = secret_;
  if (resume) {
    auto from = table->sessions.find(*resume);
    // An unknown session to resume adds nothing and makes nothing.
    if (from == table->sessions.end()) return std::nullopt;
    key = from->second.key;
  }
  Opened opened{session, PageProof(key, host_, nonce, session)};
  // Room is made before the insert, so the table never exceeds kMaxSessions.
  makeRoom(*table);
  table->sessions[session] =
      Session{PageSessionKey(key, host_, nonce, session), false, ++table->uses, 0, 0};
  return opened;
}

std::optional<std::string> PageSessions::Check(std::string_view session,
                                               std::string_view sequenceText, std::string_view mac,
                                               std::string_view body) {
  const std::optional<uint64_t> sequence = ParseSequence(sequenceText);
  if (!sequence) return std::nullopt;
  Locked table(table_);
  auto found = table->sessions.find(session);
  if (found == table->sessions.end()) return std::nullopt;
  Session& entry = found->second;
  // The code is checked before the window changes, so a forged call uses up no sequence number.
  if (!SameMac(mac, PageCallMac(entry.key, *sequence, body))) return std::nullopt;
  if (*sequence > entry.highest) {
    const uint64_t shift = *sequence - entry.highest;
    // Shifting a 64-bit value by 64 or more is undefined, so a jump that large starts the window
    // afresh. Trace: highest 5 and window 0b101 (5 and 3 taken), then 7 arrives; the shift is 2,
    // giving 0b10101, so bits 0, 2 and 4 now mark 7, 5 and 3.
    entry.window = shift >= kWindowBits ? 0 : entry.window << shift;
    entry.window |= 1;
    entry.highest = *sequence;
  } else {
    const uint64_t behind = entry.highest - *sequence;
    // Numbers 64 or more behind the highest are refused even when never used. From highest 7 a
    // second 6 finds bit 1 set.
    if (behind >= kWindowBits) return std::nullopt;
    const uint64_t bit = uint64_t{1} << behind;
    if ((entry.window & bit) != 0) return std::nullopt;
    entry.window |= bit;
  }
  // A session that carried a signed call is kept over ones that never did when makeRoom evicts.
  entry.signedCall = true;
  entry.lastUse = ++table->uses;
  return entry.key;
}

void PageSessions::makeRoom(Table& table) {
  // Scans linearly for the session to drop: any never-signed session beats a signed one, and among
  // equals the smaller lastUse wins. lastUse comes from a counter bumped on every use, so there
  // are no ties.
  while (table.sessions.size() >= kMaxSessions) {
    auto oldest = table.sessions.end();
    for (auto it = table.sessions.begin(); it != table.sessions.end(); ++it) {
      const bool better =
          oldest == table.sessions.end() || (it->second.signedCall != oldest->second.signedCall
                                                 ? !it->second.signedCall
                                                 : it->second.lastUse < oldest->second.lastUse);
      if (better) oldest = it;
    }
    table.sessions.erase(oldest);
  }
}

}  // namespace brelvane::kit
