/*
 * Fills an UpdateConfig from the two build settings; platform keeps its compiled-in default.
 */
#include "core/update/config.h"

namespace brelvane {

UpdateConfig BuildUpdateConfig() {
  UpdateConfig config;
  config.manifestURL = BRELVANE_UPDATE_MANIFEST_URL;
  config.publicKey = BRELVANE_UPDATE_PUBLIC_KEY;
  return config;
}

}  // namespace brelvane
