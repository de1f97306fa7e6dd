// The update check and download. CheckForUpdate reads the manifest and answers with an offer
// only when its version is newer than this one (an older or equal version is never an error,
// whatever else the manifest lacks) and it has a usable entry for this computer. DownloadUpdate
// fetches the offered archive, verifies its signature while it is still only in memory, and
// only then unpacks it into a new private folder beside the running application.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/update/config.h"
#include "core/update/fetch.h"

namespace brelvane {

struct UpdatePlatformInfo {
  std::string Signature;  // base64 of the archive's minisign signature file
  std::string URL;        // the archive's address
};

struct UpdateManifest {
  std::string Version;
  std::string Notes;    // read, not used
  std::string PubDate;  // read, not used
  std::map<std::string, UpdatePlatformInfo> Platforms;
  // Copied from this computer's entry by CheckForUpdate.
  std::string URL;
  std::string Signature;
};

inline constexpr const char* kNoEntryError = "the update isn't available for this Mac";
inline constexpr const char* kNoAppInUpdateError = "the update doesn't contain the app";
// The folder DownloadUpdate makes holds the new bundle under this name.
inline constexpr const char* kBundleName = "Brelvane.app";
inline constexpr const char* kUpdateFolderPrefix = ".brelvane-update-";

// Reads a manifest document; the error text says what was wrong with it.
Result<UpdateManifest> ParseManifest(std::string_view json);

// The offered update, or nullopt when this version is up to date.
Result<std::optional<UpdateManifest>> CheckForUpdate(const Deadline& deadline,
                                                     const UpdateConfig& config);

// Downloads, verifies and unpacks the offered archive into a new folder inside `folder`, and
// returns the path of the new bundle in it. The caller removes that folder (the bundle's parent)
// when it is done; on an error nothing is left behind.
Result<std::string> DownloadUpdate(const Deadline& deadline, const UpdateManifest& manifest,
                                   const std::string& folder, const UpdateConfig& config);

}  // namespace brelvane
