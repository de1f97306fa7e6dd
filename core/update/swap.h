// Putting a new application bundle in the place of the running one. The running bundle is first
// renamed to "<bundle>.old", then the new one takes its name; if that second rename fails the old
// bundle is renamed back, so the application is never left without a bundle at its path.
#pragma once

#include <string>

#include "core/base/result.h"

namespace brelvane {

Result<void> ReplaceApp(const std::string& runningBundle, const std::string& newBundle);

}  // namespace brelvane
