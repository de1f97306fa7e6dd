/*
 * Reads the update manifest, decides whether it offers a newer version for this platform, and
 * downloads, verifies and unpacks the archive it names. CheckForUpdate fetches and parses the
 * manifest, then copies the platform's URL and signature onto it. DownloadUpdate takes that
 * manifest, checks the signature over the downloaded bytes before writing anything, and unpacks
 * into a fresh temporary folder. If a step fails after the folder is made, the folder is removed;
 * on success the bundle's path inside it is returned and the folder is left in place.
 */
#include "core/update/check.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/system_error.h"
#include "core/base/version.h"
#include "core/update/archive.h"
#include "core/update/signature.h"

namespace brelvane {

namespace {

using Json = nlohmann::json;

// Every parse error starts with this text, followed by the reason.
constexpr const char* kUnreadableError = "the update information is unreadable: ";

// A text member: absent or null reads as "", anything but text is an error.
bool readText(const Json& object, const char* member, std::string& into) {
  // into is left as it was when the member is absent or null.
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  into = it->get<std::string>();
  return true;
}

void removeFolder(const std::string& path) {
  std::error_code ignored;
  // Errors are ignored, since this only clears up after a failed download.
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

Result<UpdateManifest> ParseManifest(std::string_view json) {
  // With exceptions off, invalid JSON becomes a discarded value.
  const Json doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded())
    return Fail(ErrorKind::Invalid, std::string(kUnreadableError) + "it is not JSON");
  UpdateManifest manifest;
  // A JSON null is an empty manifest, with every text "" and no platforms.
  if (doc.is_null()) return manifest;
  if (!doc.is_object())
    return Fail(ErrorKind::Invalid, std::string(kUnreadableError) + "it is not an object");
  if (!readText(doc, "version", manifest.Version)) {
    return Fail(ErrorKind::Invalid, std::string(kUnreadableError) + "\"version\" is not text");
  }
  if (!readText(doc, "notes", manifest.Notes)) {
    return Fail(ErrorKind::Invalid, std::string(kUnreadableError) + "\"notes\" is not text");
  }
  if (!readText(doc, "pub_date", manifest.PubDate)) {
    return Fail(ErrorKind::Invalid, std::string(kUnreadableError) + "\"pub_date\" is not text");
  }
  const auto platforms = doc.find("platforms");
  // Missing or null platforms give a manifest with none, which CheckForUpdate reports as having no
  // entry once the version is newer.
  if (platforms == doc.end() || platforms->is_null()) return manifest;
  if (!platforms->is_object()) {
    return Fail(ErrorKind::Invalid,
                std::string(kUnreadableError) + "\"platforms\" is not an object");
  }
  for (const auto& [key, entry] : platforms->items()) {
    UpdatePlatformInfo info;
    // A null entry is kept with an empty URL and signature, which CheckForUpdate also treats as
    // missing.
    if (!entry.is_null()) {
      if (!entry.is_object() || !readText(entry, "signature", info.Signature) ||
          !readText(entry, "url", info.URL)) {
        return Fail(ErrorKind::Invalid,
                    std::string(kUnreadableError) + "the entry \"" + key + "\" is not readable");
      }
    }
    manifest.Platforms[key] = std::move(info);
  }
  return manifest;
}

Result<std::optional<UpdateManifest>> CheckForUpdate(const Deadline& deadline,
                                                     const UpdateConfig& config) {
  // Updates that are not set up fail before any network request.
  if (!config.configured()) return Fail(ErrorKind::NotFound, kUpdatesNotSetUpError);
  // fetch is given kManifestCap as the body's cap.
  BV_ASSIGN_OR_RETURN(const std::string body, fetch(deadline, config.manifestURL, kManifestCap));
  BV_ASSIGN_OR_RETURN(UpdateManifest manifest, ParseManifest(body));
  // An older or equal version means up to date, whatever the rest of the manifest says.
  if (!NewerVersion(manifest.Version, kAppVersion)) return std::optional<UpdateManifest>();
  const auto entry = manifest.Platforms.find(config.platform);
  if (entry == manifest.Platforms.end() || entry->second.URL.empty() ||
      entry->second.Signature.empty()) {
    return Fail(ErrorKind::NotFound, kNoEntryError);
  }
  // Copied to the top level so that DownloadUpdate needs only the manifest, not the platform key.
  manifest.URL = entry->second.URL;
  manifest.Signature = entry->second.Signature;
  return std::optional<UpdateManifest>(std::move(manifest));
}

Result<std::string> DownloadUpdate(const Deadline& deadline, const UpdateManifest& manifest,
                                   const std::string& folder, const UpdateConfig& config) {
  BV_ASSIGN_OR_RETURN(const std::string archive, fetch(deadline, manifest.URL, kUpdateArchiveCap));
  // Nothing reaches the disk before the signature is good.
  BV_RETURN_IF_ERROR(VerifyUpdate(archive, manifest.Signature, config.publicKey));
  // mkdtemp replaces the six X's in place, so pattern becomes the new folder's path.
  std::string pattern = folder + "/" + kUpdateFolderPrefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
    return SystemError("mkdir " + pattern);
  }
  const std::string temp = pattern;
  if (Result<void> unpacked = untar(archive, temp); !unpacked) {
    removeFolder(temp);
    return unpacked.failure();
  }
  const std::string bundle = temp + "/" + kBundleName;
  struct stat st {};
  // The unpacked archive must hold the bundle with its executable at this path; otherwise the
  // folder is removed and the update counts as having no app.
  if (::stat((bundle + "/Contents/MacOS/brelvane").c_str(), &st) != 0) {
    removeFolder(temp);
    return Fail(ErrorKind::NotFound, kNoAppInUpdateError);
  }
  // The temporary folder stays, and the caller owns it from here.
  return bundle;
}

}  // namespace brelvane
