// One resolver setup's tool layer under SysDns: how its network services are listed, how one
// service is changed without privileges, how the services whose plain change failed are changed
// in one administrator step, and how the system is made to drop its cached answers.
//
// SysDns keeps the model (which services point here, the backup in "dns_backup", the order of
// plain change and administrator step); a DnsSetup only knows its tools. A setup is detected
// afresh for every operation and lives only as long as that operation, so it may remember what
// its listing saw (a connection's device, a file's bytes) for the changes that follow.
//
// Some setups need more than the servers to put a service back exactly: NetworkManager's
// ignore-auto-dns flags and resolv.conf's original bytes. Those are DnsExtras, kept in settings of
// their own beside "dns_backup" so the backup keeps its one form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/base/settings_access.h"

namespace brelvane {

struct Adapter;

// Which tools manage this computer's DNS servers.
enum class ResolverSetup {
  None,            // nothing usable: protection is not supported here
  Networksetup,    // the macOS network-services tool
  Resolved,        // systemd-resolved: one service, a drop-in file
  NetworkManager,  // one service per active connection, keyed by its UUID
  ResolvConf,      // /etc/resolv.conf itself (resolvconf's file included)
};

// The setup's name as the root helper's safety-net request carries it.
const char* ResolverSetupName(ResolverSetup setup);

inline constexpr const char* kFlagsBackupSetting = "dns_backup_flags";
inline constexpr const char* kFileBackupSetting = "dns_backup_file";

// A NetworkManager connection's "ignore-auto-dns" flags as it had them ("yes" or "no").
struct NmFlags {
  std::string Ipv4 = "no";
  std::string Ipv6 = "no";
  friend bool operator==(const NmFlags&, const NmFlags&) = default;
};

struct DnsExtras {
  std::map<std::string, NmFlags> Flags;  // by connection UUID
  std::string FileBytes;                 // resolv.conf as it was; empty: nothing kept
  friend bool operator==(const DnsExtras&, const DnsExtras&) = default;
};

// "dns_backup_flags": {"<uuid>":{"ipv4":"no","ipv6":"yes"}}, compact and sorted; a value that
// does not decode reads as no flags. "dns_backup_file": the bytes in base64 ("" for none).
std::string EncodeFlags(const std::map<std::string, NmFlags>& flags);
std::map<std::string, NmFlags> DecodeFlags(std::string_view text);
Result<DnsExtras> LoadDnsExtras(SettingsAccess& store);
// Writes only the settings whose value differs from `before`.
Result<void> SaveDnsExtras(SettingsAccess& store, const DnsExtras& extras, const DnsExtras& before);

class DnsSetup {
 public:
  virtual ~DnsSetup() = default;
  virtual ResolverSetup Kind() const = 0;
  // The services whose servers can be read, in the setup's order.
  virtual Result<std::vector<Adapter>> List() = 0;
  // Notes in `extras` what putting these services back will need beyond their servers. Called by
  // Apply with the services (from the last List) that do not point here.
  virtual void KeepOriginals(const std::vector<Adapter>& notOurs, DnsExtras& extras);
  // Of the named services (saved ones the listing left out), those that can still be changed
  // and point here, with their servers; a setup whose listing holds every service returns none.
  virtual std::vector<Adapter> ListDormant(const std::vector<std::string>& names);
  // The services the last List and the ListDormant after it named but could not read, each with
  // the tool's error. What they point at is unknown, so a put-back keeps their saved servers
  // for later instead of taking them for put back. None by default.
  virtual std::map<std::string, std::string> Unread() const;
  // One service to the wanted servers, as the current user. Exactly {"127.0.0.1"} means "point
  // here"; anything else means "put back" what was kept.
  virtual Result<void> SetPlain(const Adapter& want, const DnsExtras& extras) = 0;
  // All of these services in one administrator step. endSafetyNet: a turn-off; the same step also
  // removes the system safety net where the setup has one (one prompt for both).
  virtual Result<void> SetAsAdmin(const std::vector<Adapter>& wants, const DnsExtras& extras,
                                  bool endSafetyNet) = 0;
  // nullopt: the setup cannot flush, so SysDns nudges by changing the servers and back (only the
  // network-services tool, whose services keep 127.0.0.1 first throughout); otherwise the outcome
  // of the flush, Ok where nothing caches. A flush never points a service away from here.
  virtual std::optional<Result<void>> FlushCaches();
  // The setup's server entries carry no port, so only a DNS server on port 53 can be used.
  virtual bool NeedsPort53() const;
};

}  // namespace brelvane
