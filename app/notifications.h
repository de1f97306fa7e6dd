// Desktop notifications for new alerts. The texts are cleaned the way a NUL-terminated UTF-8
// copy would read: cut at the first NUL, and empty when they are not valid UTF-8. The kit shows
// them without waiting, in the order posted.
#pragma once

#include <string>
#include <string_view>

#include "kit/kit.h"

namespace brelvane {

// The text up to its first NUL; empty when that is not valid UTF-8.
std::string NotificationText(std::string_view text);

void showNotification(kit::Kit& kit, std::string_view title, std::string_view body);

}  // namespace brelvane
