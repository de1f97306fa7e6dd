// The brelvane program with the update host and key taken from the environment, so the install
// test can point it at a loopback host and its own key. The shipped program has no such seam:
// its host and key are fixed when it is built.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/desktop_app.h"

int main(int argc, char** argv) {
  brelvane::DesktopOptions options;
  if (const char* url = std::getenv("BRELVANE_TEST_UPDATE_MANIFEST"))
    options.update.manifestURL = url;
  if (const char* key = std::getenv("BRELVANE_TEST_UPDATE_KEY")) options.update.publicKey = key;
  if (const char* platform = std::getenv("BRELVANE_TEST_UPDATE_PLATFORM")) {
    options.update.platform = platform;
  }
  return brelvane::RunDesktopApp(std::vector<std::string>(argv, argv + argc), std::move(options));
}
