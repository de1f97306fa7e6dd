/*
 * Both functions cut the text at its first NUL and return an empty string for invalid UTF-8. Only
 * the body is then markup-escaped.
 */
#include "kit/gtk/notification_text.h"

#include "core/base/text.h"

namespace brelvane::kit {
namespace {

std::string_view beforeFirstNul(std::string_view text) {
  // With no NUL, find returns npos and the whole text is kept.
  return text.substr(0, text.find('\0'));
}

}  // namespace

std::string NotificationSummary(std::string_view title) {
  const std::string_view text = beforeFirstNul(title);
  if (!IsValidUtf8(text)) return {};
  return std::string(text);
}

std::string NotificationBody(std::string_view body) {
  const std::string_view text = beforeFirstNul(body);
  if (!IsValidUtf8(text)) return {};
  return EscapeMarkup(text);
}

}  // namespace brelvane::kit
