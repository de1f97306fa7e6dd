// Whether a downloaded update is the maker's. An update archive comes with a signature file in
// the published minisign format, and the program carries the maker's public key. VerifyUpdate
// accepts the archive only when the signature's key id is the key's, the Ed25519 signature covers
// the archive (algorithm "Ed") or its BLAKE2b-512 hash (algorithm "ED"), and the global signature
// covers the signature and the trusted comment. A fault of the key itself is told apart from every
// fault of the signature, which all read the same to the user.
#pragma once

#include <string_view>

#include "core/base/result.h"

namespace brelvane {

inline constexpr const char* kNoUpdateKeyError = "this version has no valid update key";
inline constexpr const char* kBadSignatureError =
    "the update's signature doesn't match, so it wasn't installed";

// data: the archive bytes; signature: base64 of the signature file; publicKey: base64 of the
// public-key file. Success means verified.
Result<void> VerifyUpdate(std::string_view data, std::string_view signature,
                          std::string_view publicKey);

}  // namespace brelvane
