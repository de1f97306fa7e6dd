// Test helpers for updates: a minisign key pair drawn from a seed, public-key and signature files
// in minisign's form, and gzip-compressed tar archives written by libarchive's writer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace brelvane::fakes {

struct SigningKey {
  std::array<uint8_t, 8> keyId{};
  std::array<uint8_t, 32> publicKey{};
  std::array<uint8_t, 64> secretKey{};
};

// The same seed gives the same key, so tests stay deterministic.
SigningKey MakeSigningKey(uint8_t seed);

std::string Base64(const std::string& bytes);

// Base64 of the public-key file: an untrusted comment, then base64 of "Ed", key id and key.
std::string PublicKeyText(const SigningKey& key);

struct SignatureOptions {
  std::string algorithm = "ED";  // "ED": signs the BLAKE2b-512 hash; "Ed": signs the data
  std::string trustedComment = "timestamp:1700000000\tfile:update.tar.gz";
  std::string lineEnd = "\n";
  std::string label;  // when set, written as the algorithm instead of the one used
};

// The signature file's text, before base64: four lines in minisign's order.
std::string SignatureFile(const SigningKey& key, const std::string& data,
                          const SignatureOptions& options = {});
// Base64 of SignatureFile: what a manifest carries.
std::string SignatureText(const SigningKey& key, const std::string& data,
                          const SignatureOptions& options = {});

struct TarEntry {
  enum class Kind { File, Folder, Symlink, Hardlink };
  std::string name;
  Kind kind = Kind::File;
  std::string content;  // a file's bytes
  unsigned mode = 0644;
  std::string link;  // a link's target
};

// A gzip-compressed ustar/pax archive of the entries, in order.
std::string MakeTarGz(const std::vector<TarEntry>& entries);

}  // namespace brelvane::fakes
