// An in-memory SettingsAccess for tests: values in a map, with switches that make the next reads
// or writes fail the way a database error would.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/settings_access.h"

namespace brelvane::fakes {

class MemorySettings : public SettingsAccess {
 public:
  Result<std::optional<std::string>> Setting(std::string_view key) override {
    std::lock_guard lock(mu_);
    reads++;
    if (failReads) return Fail(ErrorKind::Busy, "database is locked");
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  Result<void> SetSetting(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (failWrites) return Fail(ErrorKind::Io, "disk I/O error");
    writes++;
    values[std::string(key)] = std::string(value);
    return Ok();
  }

  std::optional<std::string> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::string, std::string> values;
  bool failReads = false;
  bool failWrites = false;
  int reads = 0;
  int writes = 0;

 private:
  std::mutex mu_;
};

}  // namespace brelvane::fakes
