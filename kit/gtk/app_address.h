// Where the window's page may go. The interface is served from the app's own scheme
// ("brelvane://app/"); the view loads nothing else, so no foreign page ever runs beside the
// bridge. Web and mail addresses the page links to open in the user's default browser or mail
// program instead; every other address (files, data, script and unknown schemes) is refused.
#pragma once

#include <string_view>

namespace brelvane::kit {

inline constexpr std::string_view kAppScheme = "brelvane";
inline constexpr std::string_view kAppHost = "app";
inline constexpr const char* kAppRootAddress = "brelvane://app/";

enum class Navigation { kLoad, kOpenOutside, kRefuse };

// True for an address on the app's own origin: "brelvane://app" followed by the end, "/", "?" or
// "#".
bool IsAppAddress(std::string_view address);

// What the window does with a navigation to `address`, whether typed by a link, a script or a
// new window's request.
Navigation ClassifyNavigation(std::string_view address);

}  // namespace brelvane::kit
