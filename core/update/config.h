// What this build knows about its updates: its own version, the manifest's address, the maker's
// public key and the key of this computer's entry in the manifest. The address and the key come
// from the build settings BRELVANE_UPDATE_MANIFEST_URL and BRELVANE_UPDATE_PUBLIC_KEY; a build
// without either offers no updates. Tests hand the update code a config of their own.
#pragma once

#include <cstddef>
#include <string>

namespace brelvane {

inline constexpr const char* kAppVersion = "0.4.1";
inline constexpr const char* kUpdateUserAgent = "Brelvane/0.4.1";

// The most a manifest may be (1 MiB), and the most an archive, or one file in it, may be (200 MiB).
inline constexpr size_t kManifestCap = 1'048'576;
inline constexpr size_t kUpdateArchiveCap = 209'715'200;
inline constexpr const char* kTooLargeUpdateError = "the update is too large";
inline constexpr const char* kUpdatesNotSetUpError = "Updates aren’t set up in this version";

// The manifest's entry for the computer this build runs on.
#if defined(__APPLE__) && defined(__aarch64__)
inline constexpr const char* kUpdatePlatform = "darwin-aarch64";
#elif defined(__APPLE__)
inline constexpr const char* kUpdatePlatform = "darwin-x86_64";
#elif defined(__aarch64__)
inline constexpr const char* kUpdatePlatform = "linux-aarch64";
#else
inline constexpr const char* kUpdatePlatform = "linux-x86_64";
#endif

struct UpdateConfig {
  std::string manifestURL;  // where the manifest is; empty: updates are not set up
  std::string publicKey;    // base64 of the maker's minisign public-key file
  std::string platform = kUpdatePlatform;

  bool configured() const { return !manifestURL.empty() && !publicKey.empty(); }
};

// The build's own settings.
UpdateConfig BuildUpdateConfig();

}  // namespace brelvane
