/*
 * Checks a minisign signature with libsodium. VerifyUpdate decodes the public key, then the
 * signature file, and compares their key ids. It then verifies the signature over the archive or
 * over its BLAKE2b hash, and last verifies the global signature over that signature and the
 * trusted comment. Each step either passes on to the next or ends with one of the two error texts.
 */
#include "core/update/signature.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/text.h"

namespace brelvane {

namespace {

// 42 is 2 bytes of algorithm, an 8-byte key id and a 32-byte Ed25519 key; 74 is the same 10 bytes
// followed by a 64-byte signature.
constexpr size_t kKeyLineBytes = 42;        // "Ed", key id, public key
constexpr size_t kSignatureLineBytes = 74;  // algorithm, key id, signature
constexpr size_t kKeyIdBytes = 8;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init runs only on the first call and its result is kept for every later call; a negative
// result means the library could not start.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

bool verifyEd25519(std::string_view signature, std::string_view message, std::string_view key) {
  return crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(),
                                     bytes(key)) == 0;
}

}  // namespace

Result<void> VerifyUpdate(std::string_view data, std::string_view signature,
                          std::string_view publicKey) {
  if (!sodiumReady()) return Fail(ErrorKind::Other, "the signature library could not start");

  // The key: base64 of a key file whose last line is base64 of "Ed", the key id and the key.
  const std::optional<std::string> keyFile = FromBase64(TrimSpace(publicKey));
  if (!keyFile) return Fail(ErrorKind::Invalid, kNoUpdateKeyError);
  const std::vector<std::string_view> keyLines = SplitLines(TrimSpace(*keyFile));
  // Only the last line is read, so a comment line before the key is skipped.
  const std::optional<std::string> keyLine = FromBase64(TrimSpace(keyLines.back()));
  if (!keyLine || keyLine->size() != kKeyLineBytes || !keyLine->starts_with("Ed")) {
    return Fail(ErrorKind::Invalid, kNoUpdateKeyError);
  }
  const std::string_view keyId = std::string_view(*keyLine).substr(2, kKeyIdBytes);
  const std::string_view key = std::string_view(*keyLine).substr(2 + kKeyIdBytes);

  std::optional<std::string> sigFile = FromBase64(TrimSpace(signature));
  if (!sigFile) return Fail(ErrorKind::Invalid, kBadSignatureError);
  // Removing carriage returns lets a file with CRLF endings split into the same lines as one with
  // LF endings.
  std::erase(*sigFile, '\r');
  const std::vector<std::string_view> lines = SplitLines(*sigFile);
  // Four lines are needed: an untrusted comment, the signature line, the trusted comment and the
  // global signature. The first is never read.
  if (lines.size() < 4) return Fail(ErrorKind::Invalid, kBadSignatureError);

  // Line 2: algorithm, key id, signature. The key id is compared before anything is verified.
  const std::optional<std::string> sigLine = FromBase64(TrimSpace(lines[1]));
  if (!sigLine || sigLine->size() != kSignatureLineBytes ||
      std::string_view(*sigLine).substr(2, kKeyIdBytes) != keyId) {
    return Fail(ErrorKind::Invalid, kBadSignatureError);
  }
  const std::string_view algorithm = std::string_view(*sigLine).substr(0, 2);
  const std::string_view sig = std::string_view(*sigLine).substr(2 + kKeyIdBytes);

  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  std::string_view message;
  // ED signs the unkeyed 64-byte BLAKE2b hash of the archive (crypto_generichash_BYTES_MAX) rather
  // than the archive itself.
  if (algorithm == "ED") {
    crypto_generichash(hash.data(), hash.size(), bytes(data), data.size(), nullptr, 0);
    message = std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size());
  } else if (algorithm == "Ed") {
    message = data;
  } else {
    return Fail(ErrorKind::Invalid, kBadSignatureError);
  }
  if (!verifyEd25519(sig, message, key)) return Fail(ErrorKind::Invalid, kBadSignatureError);

  // Lines 3 and 4: the trusted comment and the global signature over signature + comment.
  if (!lines[2].starts_with(kTrustedPrefix)) return Fail(ErrorKind::Invalid, kBadSignatureError);
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  const std::optional<std::string> global = FromBase64(TrimSpace(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES)
    return Fail(ErrorKind::Invalid, kBadSignatureError);
  // The global signature covers the 64 raw signature bytes followed by the comment text with its
  // prefix removed.
  std::string signedComment(sig);
  signedComment.append(comment);
  if (!verifyEd25519(*global, signedComment, key))
    return Fail(ErrorKind::Invalid, kBadSignatureError);
  return Ok();
}

}  // namespace brelvane
