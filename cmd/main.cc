// The brelvane program: the desktop application (app/desktop_app.h) with the whole command line.
#include <string>
#include <vector>

#include "app/desktop_app.h"

int main(int argc, char** argv) {
  return brelvane::RunDesktopApp(std::vector<std::string>(argv, argv + argc));
}
