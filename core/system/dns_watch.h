// Seeing soon that the computer's DNS settings may have changed, so protection is applied again
// within a second or two instead of at the next minute's pass: a DHCP client or NetworkManager
// rewrites /etc/resolv.conf (often by writing a new file and renaming it over the old one), or
// points it elsewhere. The watcher only says "look again"; what changed is read afresh by whoever
// looks (SysDns), so a change seen twice or a change of something else costs one look.
#pragma once

#include <memory>
#include <stop_token>

#include "core/system/linux_dns.h"

namespace brelvane {

class DnsSettingsWatcher {
 public:
  virtual ~DnsSettingsWatcher() = default;
  // Waits until the settings may have changed (true; every change seen so far is taken) or stop
  // is requested (false).
  virtual bool Wait(std::stop_token stop) = 0;
};

// Linux: inotify on the folder of /etc/resolv.conf and on the folder of the file it leads to
// (NetworkManager's, systemd-resolved's or resolvconf's in /run), for that file's name and for
// "resolv.conf", whether written in place, created, renamed over or removed. Null where inotify
// cannot be had (the minute's pass stays the only look).
std::unique_ptr<DnsSettingsWatcher> WatchResolvConf(const LinuxDnsPaths& paths);

}  // namespace brelvane
