// The two backends behind CreateKit. Each is made on the main thread after the single-instance
// lock is taken; the factory delivers later launches' arguments through PostToMain.
#pragma once

#include <memory>
#include <string_view>

#include "core/base/result.h"
#include "kit/kit.h"

namespace brelvane::kit {

// The headless backend (kit/web/).
Result<std::unique_ptr<Kit>> NewWebKit(const AppSettings& settings);

// The window backend (kit/gtk/); an error when GTK cannot open a display or is not built in.
Result<std::unique_ptr<Kit>> NewGtkKit(const AppSettings& settings);
// The window module's dialog for a start that failed; returns once the user closed it.
Result<void> ShowGtkStartupFailure(std::string_view title, std::string_view text);

}  // namespace brelvane::kit
