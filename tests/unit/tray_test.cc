/*
 * Tests three parts of the tray: how TrayViewFor turns protection, pause and count into what is
 * shown, that TrayKick folds repeated signals into one wake-up, and the header of the built-in
 * icon.
 */
#include "app/tray.h"

#include <gtest/gtest.h>

namespace brelvane {
namespace {

TEST(TrayTest, ViewFollowsProtectionAndPause) {
  struct Case {
    bool active;
    bool paused;
    int64_t count;
    std::string word;
    TrayView view;
  };
  // Pause only shows while protection is on: the last case is paused yet reads Off, and the device
  // word appears only in the unprotected text.
  const std::vector<Case> cases = {
      {true, false, 42, "computer", {"42", "42 blocked today", true, false}},
      {true, false, 0, "computer", {"0", "0 blocked today", true, false}},
      {true, false, 12345, "computer", {"12345", "12345 blocked today", true, false}},
      {true, true, 42, "computer", {"Paused", "Blocking is paused", false, true}},
      {false, false, 42, "computer", {"Off", "This computer isn\u2019t protected", false, false}},
      {false,
       true,
       42,
       "MacBook Air",
       {"Off", "This MacBook Air isn\u2019t protected", false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrayViewFor(c.active, c.paused, c.count, c.word), c.view)
        << c.active << c.paused << c.count;
  }
}

TEST(TrayTest, KickHoldsOneWakeUp) {
  TrayKick kick;
  // Five signals before any wait leave a single pending wake-up, so a second wait with zero
  // timeout finds nothing.
  for (int i = 0; i < 5; ++i) kick.Signal();
  EXPECT_TRUE(kick.WaitFor(std::chrono::milliseconds(0)));
  EXPECT_FALSE(kick.WaitFor(std::chrono::milliseconds(0)));
}

TEST(TrayTest, IconIsA32PixelRgbaPng) {
  const std::string_view png = TrayIconPng();
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // IHDR: width, height, bit depth 8, colour type 6 (RGBA).
  EXPECT_EQ(png.substr(16, 10), std::string_view("\0\0\0\x20\0\0\0\x20\x08\x06", 10));
}

}  // namespace
}  // namespace brelvane
