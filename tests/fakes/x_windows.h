// The top-level windows on the test's X server, as a window manager sees them: found by title,
// checked for being shown, and asked to close as the close button asks. Xlib stays inside the
// .cc, since its macros clash with the test framework's names.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brelvane::testing {

class XWindows {
 public:
  using Window = unsigned long;

  XWindows();  // opens $DISPLAY
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The first top-level window with this title that is mapped, if any.
  std::optional<Window> viewable(const std::string& title);
  // Sends WM_DELETE_WINDOW, as a window manager does for the close button.
  void askToClose(Window window);

 private:
  std::vector<Window> titled(const std::string& title);
  void* display_;
};

}  // namespace brelvane::testing
