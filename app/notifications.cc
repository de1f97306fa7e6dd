/*
 * Cleans the title and the body, then hands both to the kit's notification call.
 */
#include "app/notifications.h"

#include "core/base/text.h"

namespace brelvane {

std::string NotificationText(std::string_view text) {
  // With no NUL, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('\0'));
  if (!IsValidUtf8(text)) return "";
  return std::string(text);
}

void showNotification(kit::Kit& kit, std::string_view title, std::string_view body) {
  kit.ShowNotification(NotificationText(title), NotificationText(body));
}

}  // namespace brelvane
