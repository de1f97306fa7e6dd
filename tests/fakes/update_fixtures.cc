/*
 * Makes signed update inputs with libsodium and libarchive. MakeSigningKey derives an Ed25519 key
 * pair and an eight-byte key id from one seed byte. PublicKeyText and SignatureFile lay those
 * bytes out in minisign's public-key and signature layouts, and SignatureText wraps the signature
 * file in one more layer of base64. MakeTarGz writes the entries into a gzip-compressed tar that
 * is kept in memory. Base64 uses the standard alphabet with padding.
 */
#include "tests/fakes/update_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cstdlib>

namespace brelvane::fakes {

namespace {

std::string bytesOf(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// This is the libarchive write callback: it appends each block to the std::string passed as client
// data, and returning n reports that every byte was taken.
la_ssize_t appendToString(archive*, void* user, const void* data, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

SigningKey MakeSigningKey(uint8_t seed) {
  // sodium_init must run before any other libsodium call; a repeat call returns 1, which passes
  // this check.
  if (sodium_init() < 0) std::abort();
  SigningKey key;
  std::array<uint8_t, crypto_sign_SEEDBYTES> seedBytes{};
  // Every byte of the seed is the given value, so seed 3 gives the same key pair on every run.
  seedBytes.fill(seed);
  crypto_sign_seed_keypair(key.publicKey.data(), key.secretKey.data(), seedBytes.data());
  // The key id counts up from the seed with uint8_t wrap: seed 250 gives 250 to 255, then 0 and 1.
  for (size_t i = 0; i < key.keyId.size(); i++) key.keyId[i] = static_cast<uint8_t>(seed + i);
  return key;
}

std::string Base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_encoded_len counts the NUL that bin2base64 writes at the end; dropping it leaves
  // only the text.
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string PublicKeyText(const SigningKey& key) {
  // The key line is "Ed", then the 8-byte id, then the 32-byte key: 42 bytes before base64.
  const std::string line = "Ed" + bytesOf(key.keyId.data(), key.keyId.size()) +
                           bytesOf(key.publicKey.data(), key.publicKey.size());
  // The file text itself is base64-encoded again, so what is returned is base64 of the whole file.
  return Base64("untrusted comment: minisign public key\n" + Base64(line) + "\n");
}

std::string SignatureFile(const SigningKey& key, const std::string& data,
                          const SignatureOptions& options) {
  std::string message = data;
  // "ED" signs the unkeyed 64-byte BLAKE2b hash of the data; any other algorithm string signs the
  // raw data.
  if (options.algorithm == "ED") {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const uint8_t*>(data.data()),
                       data.size(), nullptr, 0);
    message = bytesOf(hash.data(), hash.size());
  }
  std::array<uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(message.data()),
                       message.size(), key.secretKey.data());
  const std::string sigBytes = bytesOf(sig.data(), sig.size());
  // The global signature covers the first signature followed by the trusted comment. Changing the
  // comment therefore breaks only this second signature.
  const std::string globalMessage = sigBytes + options.trustedComment;
  std::array<uint8_t, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr,
                       reinterpret_cast<const uint8_t*>(globalMessage.data()), globalMessage.size(),
                       key.secretKey.data());
  // The chosen line end goes after all four lines, so tests can produce CRLF files.
  const std::string& nl = options.lineEnd;
  return "untrusted comment: signature from minisign secret key" + nl +
         Base64((options.label.empty() ? options.algorithm : options.label) +
                bytesOf(key.keyId.data(), key.keyId.size()) + sigBytes) +
         nl + "trusted comment: " + options.trustedComment + nl +
         Base64(bytesOf(global.data(), global.size())) + nl;
}

std::string SignatureText(const SigningKey& key, const std::string& data,
                          const SignatureOptions& options) {
  return Base64(SignatureFile(key, data, options));
}

std::string MakeTarGz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Leaving out padding to a whole block makes the archive end right after the last entry.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, &appendToString, nullptr);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // Only plain files get a size and data; links and folders carry none.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        // A hard link is written as a regular-file entry that names its target.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) std::abort();
    if (e.kind == TarEntry::Kind::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing flushes the gzip trailer into `out` before it is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace brelvane::fakes
