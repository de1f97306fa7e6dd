// window_shown TITLE SECONDS: waits until the X server of $DISPLAY shows a top-level window with
// this title, as a window manager would see it. Exits 0 once one is viewable, 1 when none is within
// the time (or the display cannot be opened), so a test in another language can ask.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/fakes/x_windows.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_shown TITLE SECONDS\n");
    return 2;
  }
  const std::string title = argv[1];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  brelvane::testing::XWindows windows;
  if (!windows.ok()) {
    std::fprintf(stderr, "window_shown: cannot open the display\n");
    return 1;
  }
  for (;;) {
    if (windows.viewable(title)) return 0;
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "window_shown: no window titled \"%s\" is shown\n", title.c_str());
  return 1;
}
