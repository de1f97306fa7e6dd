// Built when this program has no window backend: every choice of the window falls back to the
// headless one.
#include "kit/backends.h"

namespace brelvane::kit {

Result<std::unique_ptr<Kit>> NewGtkKit(const AppSettings&) {
  return Fail(ErrorKind::NotFound, "the window backend is not built into this program");
}

Result<void> ShowGtkStartupFailure(std::string_view, std::string_view) {
  return Fail(ErrorKind::NotFound, "the window backend is not built into this program");
}

}  // namespace brelvane::kit
