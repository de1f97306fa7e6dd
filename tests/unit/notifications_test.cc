/*
 * Checks the text cleanup used for notifications, and that showNotification hands notifications to
 * the kit in call order with each body cut at its first NUL.
 */
#include "app/notifications.h"

#include <gtest/gtest.h>

#include "tests/fakes/fake_kit.h"

namespace brelvane {
namespace {

TEST(NotificationsTest, TextsAreCutAtNulAndInvalidUtf8IsEmpty) {
  // The cut comes first and the UTF-8 check runs on what remains: "\xff\0ok" empties because the
  // bad byte lies before the NUL, while "ok\0\xff" keeps "ok".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"New app", "New app"},
      {std::string("before\0after", 12), "before"},
      {"caf\xc3\xa9 \xe2\x80\x99 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x99 \xf0\x9f\x98\x80"},
      {"bad \xff byte", ""},
      {"cut \xe2\x80", ""},
      {"overlong \xc0\xaf", ""},
      {"surrogate \xed\xa0\x80", ""},
      {std::string("\xff\0ok", 4), ""},
      {std::string("ok\0\xff", 4), "ok"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(NotificationText(text), shown) << text;
}

TEST(NotificationsTest, NotificationsKeepTheirOrder) {
  fakes::FakeKit kit;
  showNotification(kit, "First", "one");
  showNotification(kit, "Second", std::string("two\0hidden", 10));
  ASSERT_EQ(kit.notifications().size(), 2u);
  EXPECT_EQ(kit.notifications()[0], (std::pair<std::string, std::string>{"First", "one"}));
  EXPECT_EQ(kit.notifications()[1], (std::pair<std::string, std::string>{"Second", "two"}));
}

}  // namespace
}  // namespace brelvane
