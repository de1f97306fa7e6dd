/*
 * Wraps one Xlib connection, opened at construction. titled lists the direct children of the root
 * window whose name equals a title. viewable returns the first of those that is mapped and
 * viewable, and askToClose sends that window a WM_DELETE_WINDOW client message. The header holds
 * the connection as void*, so it needs no Xlib types, and display() casts it back.
 */
#include "tests/fakes/x_windows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace brelvane::testing {
namespace {

Display* display(void* handle) {
  return static_cast<Display*>(handle);
}

// A window may go away between listing it and asking for its name or state; Xlib's default
// handler would end the process for that, this one lets the request simply fail.
int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

XWindows::XWindows() : display_(XOpenDisplay(nullptr)) {
  // The error handler is process-wide, so it covers every Xlib connection in the test.
  XSetErrorHandler(&ignoreErrors);
}

XWindows::~XWindows() {
  if (display_ != nullptr) XCloseDisplay(display(display_));
}

std::optional<XWindows::Window> XWindows::viewable(const std::string& title) {
  for (Window w : titled(title)) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display(display_), w, &attributes) &&
        attributes.map_state == IsViewable) {
      return w;
    }
  }
  return std::nullopt;
}

void XWindows::askToClose(Window w) {
  Display* d = display(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  // Format 32 makes data.l a list of longs: the delete atom first, then the time.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &event);
  XFlush(d);
}

std::vector<XWindows::Window> XWindows::titled(const std::string& title) {
  std::vector<Window> out;
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  Display* d = display(display_);
  // Only the root's direct children are searched, not windows nested deeper.
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    char* name = nullptr;
    // A window without a name is skipped; every name that is fetched is freed after the
    // comparison.
    if (XFetchName(d, children[i], &name) && name != nullptr) {
      if (title == name) out.push_back(children[i]);
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return out;
}

}  // namespace brelvane::testing
