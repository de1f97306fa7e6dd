/*
 * Adapts the engine to what the block page needs. Each override forwards to one engine call, with
 * two exceptions: companies come from the built-in table, and alerts go through the engine's alert
 * store.
 */
#include "core/services/blockpage/engine_blockpage.h"

#include "core/tables/companies.h"

namespace brelvane {

Verdict EngineBlockPageHost::Check(std::string_view host) {
  return engine_.filter().Check(host);
}

bool EngineBlockPageHost::IsSecurityBlock(std::string_view host) {
  return engine_.IsSecurityBlock(host);
}

std::string EngineBlockPageHost::PageToken() {
  return engine_.PageToken();
}

// The built-in table lives for the whole process, so its texts outlive any page.
std::optional<Company> EngineBlockPageHost::CompanyOf(std::string_view host) {
  return LookupCompany(host);
}

std::string EngineBlockPageHost::DeviceLabel(const IPAddr& client, bool thisComputer) {
  return engine_.DeviceLabel(client, thisComputer);
}

void EngineBlockPageHost::Alert(std::string_view kind, std::string_view title,
                                std::string_view detail, std::optional<std::string_view> domain,
                                std::string_view dedupe, std::string_view client) {
  // The host interface passes the client last, but DeviceAlert takes it second, right after the
  // kind, so the order is rearranged here.
  engine_.alerts().DeviceAlert(kind, client, title, detail, domain, dedupe);
}

Result<void> EngineBlockPageHost::AllowSite(std::string_view host) {
  // Allowing a site is stored as an "allow" rule through the engine's reports.
  return engine_.reports().SetRule(host, "allow");
}

}  // namespace brelvane
