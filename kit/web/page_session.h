// How a browser page and the headless program prove to each other that they hold the interface's
// secret (the token of the printed address's fragment), without the secret ever crossing the
// connection. Whoever answers at the page's address may not be this program: after it quits,
// another local user can bind the freed port and wait for the open page's next call. So the page
// hands nothing usable to a server before that server has proved it holds the secret, and nothing
// that crosses the connection lets a listener act as the page later.
//
// One standard construction, HMAC-SHA256 throughout (WebCrypto in the page, libsodium here); every
// input is lines of base64url text, decimal numbers and the host "127.0.0.1:PORT", so no two
// inputs read alike. N and S are 32 random bytes in base64url, fresh each time.
//
//   hello     page → POST /.brelvane/hello {"nonce": N}
//             program → {"session": S, "proof": HMAC(secret, "brelvane proof\n" host "\n" N "\n"
//             S)} The page checks the proof before it sends anything keyed. A server without the
//             secret cannot make it for the page's fresh N; the host in it binds it to the port of
//             the page's own origin, so a server on the old port cannot pass on the answer of the
//             program running on another one.
//   key       both: K = HMAC(secret, "brelvane session\n" host "\n" N "\n" S)
//   call      page → POST /call, X-Brelvane-Session: S, X-Brelvane-Sequence: n (1, 2, ...),
//             X-Brelvane-Mac: HMAC(K, "brelvane call\n" n "\n" body)
//             The program takes each n of a session once (a window of 64 behind the highest, as
//             IPsec's anti-replay window, since calls on their own connections may overtake each
//             other) and signs its answer: X-Brelvane-Mac: HMAC(K, "brelvane reply\n" n "\n" body).
//   resume    a reloaded page does not know the secret: the page never stores it, since whoever
//             serves its origin later could read what it stores. It stores S and K instead, which
//             are worth nothing once this run ends, and opens a new session keyed by them:
//             hello {"nonce": N, "resume": S0} with K0 in place of the secret in proof and key.
//             Once in, it asks for the secret (POST /.brelvane/secret, signed as a call) and keeps
//             it in memory, so that it gets in again after a restart.
//
// Sessions live in this run's memory only; a port taken over after the program quits sees at most
// nonces, session names and codes of a run that has ended.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/guarded.h"

namespace brelvane::kit {

// The page's and the program's paths besides POST /call.
inline constexpr const char* kHelloPath = "/.brelvane/hello";
inline constexpr const char* kSecretPath = "/.brelvane/secret";

// 32 random bytes as URL-safe base64 without padding (43 characters).
std::string NewPageNonce();

// Whether every character is one of URL-safe base64's (A-Z a-z 0-9 - _).
bool IsUrlSafeBase64(std::string_view text);

// Whether the text is what NewPageNonce makes: 43 URL-safe base64 characters.
bool LooksLikePageNonce(std::string_view text);

// The codes of the construction above. `key` is the secret's text or a session key's bytes; the
// results are base64url (the proof and the codes) or raw bytes (the session key).
std::string PageProof(std::string_view key, std::string_view host, std::string_view nonce,
                      std::string_view session);
std::string PageSessionKey(std::string_view key, std::string_view host, std::string_view nonce,
                           std::string_view session);
std::string PageCallMac(std::string_view sessionKey, uint64_t sequence, std::string_view body);
std::string PageReplyMac(std::string_view sessionKey, uint64_t sequence, std::string_view body);

// Compares two codes in constant time.
bool SameMac(std::string_view a, std::string_view b);

// "1".."999999999999999" (what a page's counter reaches); nullopt for anything else.
std::optional<uint64_t> ParseSequence(std::string_view text);

// The program's sessions of this run. Anyone on this computer may say hello, so the table is
// bounded: a new session pushes out the oldest that never carried a signed call, and only when
// there is none, the oldest that did.
class PageSessions {
 public:
  PageSessions(std::string secret, std::string host);

  struct Opened {
    std::string session;
    std::string proof;
  };
  // A new session for the page's nonce, keyed by the secret or, for `resume`, by that session's
  // key; nullopt when the nonce is malformed or the session to resume is not one of this run.
  std::optional<Opened> Hello(std::string_view nonce, std::optional<std::string_view> resume);

  // The session key when the call's code is right and its sequence number new; nullopt otherwise,
  // and the sequence number stays unused.
  std::optional<std::string> Check(std::string_view session, std::string_view sequence,
                                   std::string_view mac, std::string_view body);

  static constexpr size_t kMaxSessions = 64;

 private:
  struct Session {
    std::string key;
    bool signedCall = false;
    uint64_t lastUse = 0;
    uint64_t highest = 0;  // the highest sequence number taken
    uint64_t window = 0;   // bit i: highest - i was taken
  };
  struct Table {
    std::map<std::string, Session, std::less<>> sessions;
    uint64_t uses = 0;
  };
  void makeRoom(Table& table);

  const std::string secret_;
  const std::string host_;
  Guarded<Table> table_;
};

}  // namespace brelvane::kit
