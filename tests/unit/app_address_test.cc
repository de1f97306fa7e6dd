/*
 * Checks ClassifyNavigation against a table of addresses, each with the choice it must get. The
 * app's own origin loads under any path, query, fragment or scheme case. Hosts that only start
 * with "app", user parts, a scheme without slashes and near-miss schemes are refused. Web and mail
 * links open outside only when something follows the scheme. Every other scheme, an empty address
 * and a relative path are refused.
 */
#include "kit/gtk/app_address.h"

#include <gtest/gtest.h>

namespace brelvane::kit {
namespace {

TEST(AppAddressTest, NavigationChoices) {
  struct Case {
    const char* address;
    Navigation expected;
  };
  const Case cases[] = {
      {"brelvane://app/", Navigation::kLoad},
      {"brelvane://app", Navigation::kLoad},
      {"brelvane://app/assets/index-3f2a.js", Navigation::kLoad},
      {"brelvane://app/?view=settings#top", Navigation::kLoad},
      {"BRELVANE://app/", Navigation::kLoad},
      // Look-alikes of the app's origin.
      {"brelvane://app.example.com/", Navigation::kRefuse},
      {"brelvane://app@example.com/", Navigation::kRefuse},
      {"brelvane://apps/", Navigation::kRefuse},
      {"brelvane:app/", Navigation::kRefuse},
      {"brelvane-x://app/", Navigation::kRefuse},
      // Links out.
      {"https://example.com/help", Navigation::kOpenOutside},
      {"HTTP://example.com", Navigation::kOpenOutside},
      {"mailto:help@example.com", Navigation::kOpenOutside},
      {"https://", Navigation::kRefuse},
      {"https:///path", Navigation::kRefuse},
      {"mailto:", Navigation::kRefuse},
      // Everything else stays shut.
      {"file:///etc/passwd", Navigation::kRefuse},
      {"javascript:alert(1)", Navigation::kRefuse},
      {"data:text/html,<p>x</p>", Navigation::kRefuse},
      {"about:blank", Navigation::kRefuse},
      {"", Navigation::kRefuse},
      {"/relative", Navigation::kRefuse},
  };
  for (const Case& c : cases) {
    // The address is streamed into the failure message, so a wrong row names itself.
    EXPECT_EQ(ClassifyNavigation(c.address), c.expected) << c.address;
  }
}

}  // namespace
}  // namespace brelvane::kit
