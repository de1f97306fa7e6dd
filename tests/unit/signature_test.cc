/*
 * Tests for VerifyUpdate, which checks an update archive against a base64 signature text and a
 * public key text. It accepts a signature over the archive for both algorithm labels and both line
 * ends, ignoring white space around either text. Every fault in the signature gives the one
 * kBadSignatureError text, while a malformed key gives kNoUpdateKeyError instead. The fixtures
 * build the keys, signature files and their base64 text; `replaced` and `lines` edit a plain
 * signature file before it is encoded.
 */
#include "core/update/signature.h"

#include <gtest/gtest.h>

#include "tests/fakes/update_fixtures.h"

namespace brelvane {
namespace {

using fakes::Base64;
using fakes::MakeSigningKey;
using fakes::PublicKeyText;
using fakes::SignatureFile;
using fakes::SignatureOptions;
using fakes::SignatureText;

const std::string kArchive = "archive bytes \x01\x02\x03 of the update";

// Replaces the first occurrence of `from` in `text`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Precondition: `from` occurs in `text`; otherwise find gives npos and replace throws
  // std::out_of_range.
  text.replace(text.find(from), from.size(), to);
  return text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Only lines ended by '\n' are kept: "a\nb" gives {"a"}, since text after the last newline is
  // dropped.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

TEST(VerifyUpdate, AcceptsBothAlgorithmsAndEitherLineEnd) {
  const auto key = MakeSigningKey(7);
  const std::string publicKey = PublicKeyText(key);
  for (const char* algorithm : {"ED", "Ed"}) {
    for (const char* lineEnd : {"\n", "\r\n"}) {
      // lineEnd[1] is nonzero only for "\r\n", so the trace reads "Ed CRLF", "ED LF" and so on.
      SCOPED_TRACE(std::string(algorithm) + (lineEnd[1] ? " CRLF" : " LF"));
      SignatureOptions options;
      options.algorithm = algorithm;
      options.lineEnd = lineEnd;
      EXPECT_TRUE(VerifyUpdate(kArchive, SignatureText(key, kArchive, options), publicKey).ok());
    }
  }
  // White space around both texts is not part of them.
  EXPECT_TRUE(
      VerifyUpdate(kArchive, ' ' + SignatureText(key, kArchive) + '\n', '\n' + publicKey + ' ')
          .ok());
}

TEST(VerifyUpdate, RefusesEveryFaultOfTheSignatureWithOneText) {
  const auto key = MakeSigningKey(7);
  const auto otherKey = MakeSigningKey(9);
  const std::string publicKey = PublicKeyText(key);
  const std::string file = SignatureFile(key, kArchive);
  // parts[0] to parts[2] are the file's first three lines; the cases below rebuild cut-down files
  // from them.
  const std::vector<std::string> parts = lines(file);

  SignatureOptions hashLabelledEd;  // the hash's signature, labelled as one of the data
  hashLabelledEd.label = "Ed";
  SignatureOptions unknownLabel;
  unknownLabel.label = "Xy";

  // Same key bytes but another key id: refused before any signature is checked.
  auto renamed = key;
  renamed.keyId[0] ^= 0xFF;

  struct Case {
    const char* name;
    std::string signature;
    // Defaults to the signed archive, so only "another archive" changes the data rather than the
    // signature.
    std::string data = kArchive;
  };
  const std::vector<Case> cases = {
      {"another archive", SignatureText(key, kArchive), kArchive + "!"},
      {"another signer's key", SignatureText(otherKey, kArchive)},
      {"another key id", SignatureText(renamed, kArchive)},
      {"changed trusted comment",
       Base64(replaced(file, "trusted comment: timestamp", "trusted comment: Timestamp"))},
      {"only three lines", Base64(parts[0] + "\n" + parts[1] + "\n" + parts[2])},
      {"no trusted comment prefix", Base64(replaced(file, "\ntrusted comment: ", "\ncomment: "))},
      {"global signature missing", Base64(parts[0] + "\n" + parts[1] + "\n" + parts[2] + "\n\n")},
      {"unknown algorithm", SignatureText(key, kArchive, unknownLabel)},
      {"hash signature labelled Ed", SignatureText(key, kArchive, hashLabelledEd)},
      {"not base64", "not base64!"},
      {"empty", ""},
  };
  // Each case must fail with the same text, so a failure does not reveal which check refused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = VerifyUpdate(c.data, c.signature, publicKey);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kBadSignatureError);
  }
}

TEST(VerifyUpdate, TellsABadKeyFromABadSignature) {
  const auto key = MakeSigningKey(7);
  const std::string signature = SignatureText(key, kArchive);
  const std::string shortLine = Base64("Ed" + std::string(30, 'k'));
  const std::string wrongLabel = Base64("ED" + std::string(40, 'k'));
  // The signature is valid for `key`, so each failure here comes from the key text alone and must
  // read kNoUpdateKeyError.
  for (const std::string& badKey :
       {std::string(""), std::string("***"), Base64("comment\n" + shortLine + "\n"),
        Base64("comment\n" + wrongLabel + "\n"), Base64("no key line at all")}) {
    SCOPED_TRACE(badKey);
    Result<void> r = VerifyUpdate(kArchive, signature, badKey);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kNoUpdateKeyError);
  }
}

}  // namespace
}  // namespace brelvane
