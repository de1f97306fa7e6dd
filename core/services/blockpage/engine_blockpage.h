// The engine as the block page's host: every need of the page (the filter, the page token, the
// security lists, the alerts, the device label and the allow rule) is the engine's own
// operation; companies come from the built-in table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/engine/engine.h"
#include "core/services/blockpage/blockpage.h"

namespace brelvane {

class EngineBlockPageHost : public BlockPageHost {
 public:
  explicit EngineBlockPageHost(Engine& engine) : engine_(engine) {}

  Verdict Check(std::string_view host) override;
  bool IsSecurityBlock(std::string_view host) override;
  std::string PageToken() override;
  std::optional<Company> CompanyOf(std::string_view host) override;
  std::string DeviceLabel(const IPAddr& client, bool thisComputer) override;
  void Alert(std::string_view kind, std::string_view title, std::string_view detail,
             std::optional<std::string_view> domain, std::string_view dedupe,
             std::string_view client) override;
  Result<void> AllowSite(std::string_view host) override;

 private:
  Engine& engine_;
};

}  // namespace brelvane
