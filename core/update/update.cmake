# Updates: the check and download over HTTPS, the signature, the archive and the bundle swap.
set(BRELVANE_UPDATE_MANIFEST_URL "" CACHE STRING "Address of the update manifest (empty: no updates)")
set(BRELVANE_UPDATE_PUBLIC_KEY "" CACHE STRING "Base64 minisign public key that signs updates")

brelvane_library(update
  SOURCES core/update/config.cc core/update/fetch.cc core/update/check.cc
          core/update/signature.cc core/update/archive.cc core/update/swap.cc
  DEPS bv_base bv_curl_transfer PkgConfig::CURL PkgConfig::SODIUM PkgConfig::ARCHIVE
       nlohmann_json::nlohmann_json)
set_source_files_properties(core/update/config.cc PROPERTIES COMPILE_DEFINITIONS
  "BRELVANE_UPDATE_MANIFEST_URL=\"${BRELVANE_UPDATE_MANIFEST_URL}\";BRELVANE_UPDATE_PUBLIC_KEY=\"${BRELVANE_UPDATE_PUBLIC_KEY}\"")

# Test helpers: a minisign signer and gzip + tar writer built on the same libraries.
brelvane_library(fakes_update TESTING
  SOURCES tests/fakes/update_fixtures.cc
  DEPS bv_base PkgConfig::SODIUM PkgConfig::ARCHIVE)

brelvane_test(update_signature_test
  SOURCES tests/unit/signature_test.cc
  DEPS bv_update bv_fakes_update
  SINGLE_THREADED)
brelvane_test(update_archive_test
  SOURCES tests/unit/archive_test.cc
  DEPS bv_update bv_fakes_update
  SINGLE_THREADED)
brelvane_test(update_swap_test
  SOURCES tests/unit/swap_test.cc
  DEPS bv_update
  SINGLE_THREADED)
brelvane_test(update_check_test
  SOURCES tests/integration/update_check_test.cc
  DEPS bv_update bv_fakes_update bv_fakes_http
  LABEL integration)

brelvane_fuzz(untar
  SOURCE tests/fuzz/untar_fuzz.cc
  DEPS bv_update SINGLE_THREADED)
