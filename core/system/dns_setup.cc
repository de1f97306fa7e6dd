/*
 * Gives each resolver setup its name, turns NetworkManager flag maps to and from compact JSON, and
 * loads and saves the two DnsExtras settings through SettingsAccess. Loading reads both settings,
 * takes a missing one as empty, and decodes leniently: text that is not a JSON object yields no
 * flags, and base64 that does not decode yields no file bytes. Saving compares with the values
 * loaded before and writes only the settings that changed. The DnsSetup defaults describe a setup
 * that keeps nothing extra, has no dormant or unread services, cannot flush and needs no fixed
 * port.
 */
#include "core/system/dns_setup.h"

#include <nlohmann/json.hpp>

#include "core/system/rescue.h"

namespace brelvane {

const char* ResolverSetupName(ResolverSetup setup) {
  switch (setup) {
    case ResolverSetup::None:
      return "none";
    case ResolverSetup::Networksetup:
      return "networksetup";
    case ResolverSetup::Resolved:
      return "systemd-resolved";
    case ResolverSetup::NetworkManager:
      return "NetworkManager";
    case ResolverSetup::ResolvConf:
      return "resolv.conf";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it reads
  // as none.
  return "none";
}

namespace {

using json = nlohmann::json;

// Only the two words NetworkManager uses; anything else reads as "no" (the tool's default).
std::string flagWord(const json& value) {
  if (value.is_string() && value.get<std::string>() == "yes") return "yes";
  return "no";
}

Result<std::string> settingOrEmpty(SettingsAccess& store, const char* key) {
  Result<std::optional<std::string>> stored = store.Setting(key);
  BV_RETURN_IF_ERROR(stored);
  // A missing setting reads as empty text, so LoadDnsExtras gets no flags and no file bytes from
  // it.
  return stored->value_or("");
}

}  // namespace

std::string EncodeFlags(const std::map<std::string, NmFlags>& flags) {
  json object = json::object();
  for (const auto& [uuid, f] : flags) object[uuid] = json{{"ipv4", f.Ipv4}, {"ipv6", f.Ipv6}};
  // Indent -1 gives the one-line form, and nlohmann's default object keeps keys sorted; replace
  // turns invalid UTF-8 in a UUID into U+FFFD instead of throwing.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::map<std::string, NmFlags> DecodeFlags(std::string_view text) {
  std::map<std::string, NmFlags> flags;
  // The false argument makes a parse error come back as a discarded value instead of an exception,
  // which the object check below rejects.
  json object = json::parse(text, nullptr, false);
  if (!object.is_object()) return flags;
  for (const auto& [uuid, value] : object.items()) {
    if (!value.is_object()) continue;
    // A missing or non-string flag becomes "no"; e.g. {"u":{"ipv4":"yes","ipv6":1}} gives u ->
    // {yes, no}.
    flags[uuid] =
        NmFlags{flagWord(value.value("ipv4", json())), flagWord(value.value("ipv6", json()))};
  }
  return flags;
}

Result<DnsExtras> LoadDnsExtras(SettingsAccess& store) {
  Result<std::string> flags = settingOrEmpty(store, kFlagsBackupSetting);
  BV_RETURN_IF_ERROR(flags);
  Result<std::string> file = settingOrEmpty(store, kFileBackupSetting);
  BV_RETURN_IF_ERROR(file);
  DnsExtras extras;
  extras.Flags = DecodeFlags(*flags);
  extras.FileBytes = FromBase64(*file).value_or("");
  return extras;
}

Result<void> SaveDnsExtras(SettingsAccess& store, const DnsExtras& extras,
                           const DnsExtras& before) {
  // Comparing with the loaded values keeps an unchanged setting from being written again.
  if (extras.Flags != before.Flags) {
    BV_RETURN_IF_ERROR(store.SetSetting(kFlagsBackupSetting, EncodeFlags(extras.Flags)));
  }
  if (extras.FileBytes != before.FileBytes) {
    BV_RETURN_IF_ERROR(store.SetSetting(kFileBackupSetting, Base64(extras.FileBytes)));
  }
  return Ok();
}

void DnsSetup::KeepOriginals(const std::vector<Adapter>&, DnsExtras&) {}

std::vector<Adapter> DnsSetup::ListDormant(const std::vector<std::string>&) {
  return {};
}

std::map<std::string, std::string> DnsSetup::Unread() const {
  return {};
}

std::optional<Result<void>> DnsSetup::FlushCaches() {
  return std::nullopt;
}

bool DnsSetup::NeedsPort53() const {
  return false;
}

}  // namespace brelvane
