#include "kit/gtk/app_address.h"

#include <cctype>
#include <string>

namespace brelvane::kit {
namespace {

// The scheme in lower case, or empty when `address` has none ("name:" with a letter first and
// letters, digits, "+", "-" or "." after it).
std::string schemeOf(std::string_view address) {
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(address[i]);
    const bool allowed =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!allowed) return {};
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

// "//host" right after the scheme's colon, with a host of at least one character.
bool hasHost(std::string_view address, size_t schemeLength) {
  std::string_view rest = address.substr(schemeLength + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}

}  // namespace

bool IsAppAddress(std::string_view address) {
  if (schemeOf(address) != kAppScheme) return false;
  std::string_view rest = address.substr(kAppScheme.size() + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  if (!rest.starts_with(kAppHost)) return false;
  rest.remove_prefix(kAppHost.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Navigation ClassifyNavigation(std::string_view address) {
  if (IsAppAddress(address)) return Navigation::kLoad;
  const std::string scheme = schemeOf(address);
  if ((scheme == "http" || scheme == "https") && hasHost(address, scheme.size())) {
    return Navigation::kOpenOutside;
  }
  if (scheme == "mailto" && address.size() > scheme.size() + 1) return Navigation::kOpenOutside;
  return Navigation::kRefuse;
}

}  // namespace brelvane::kit
