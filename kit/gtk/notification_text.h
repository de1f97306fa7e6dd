// The texts a desktop notification carries to the notification service. A text ends at its first
// NUL (the service takes C strings), a text that is not valid UTF-8 is sent empty (the message
// bus refuses such strings, and with them the whole notification), and the body, which services
// read as markup, has its markup characters escaped. The summary is plain text in the
// notification protocol, so escaping it would show the entities themselves.
#pragma once

#include <string>
#include <string_view>

namespace brelvane::kit {

// The summary: cut at the first NUL, empty when not valid UTF-8.
std::string NotificationSummary(std::string_view title);

// The body: as the summary, then "&", "<", ">", "'" and '"' written as entities.
std::string NotificationBody(std::string_view body);

}  // namespace brelvane::kit
