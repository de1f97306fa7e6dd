// The one seam through which code outside the store reads and writes key-value settings, so the
// system-DNS controller and its tests need not open a database. Store implements it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace brelvane {

class SettingsAccess {
 public:
  virtual ~SettingsAccess() = default;
  // The stored value; nullopt when no row holds the key; an error when the read failed.
  virtual Result<std::optional<std::string>> Setting(std::string_view key) = 0;
  virtual Result<void> SetSetting(std::string_view key, std::string_view value) = 0;
};

}  // namespace brelvane
