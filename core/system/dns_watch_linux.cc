/*
 * Implements WatchResolvConf with one nonblocking inotify descriptor that watches folders rather
 * than files, so a file replaced by a rename, or removed and created again, is still seen. The
 * watcher notes the base names of /etc/resolv.conf and of the file its links end at, and watches
 * each of their folders once. Wait polls in short slices to notice a stop, drains every queued
 * event, and counts only events on a noted name or a queue overflow. After such a change it
 * follows the link again before returning, so a target with a new folder is watched from then on.
 */
#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>

#include "core/base/files.h"
#include "core/base/unique_fd.h"
#include "core/system/dns_watch.h"

namespace brelvane {

namespace {

// How often a wait looks at its stop request.
constexpr int kStopCheckMS = 200;
// Covers writes finished in place, renames in and out, creation, removal and attribute changes of
// any entry in a watched folder.
constexpr uint32_t kEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class InotifyWatcher final : public DnsSettingsWatcher {
 public:
  InotifyWatcher(UniqueFd fd, std::string resolvConf)
      : fd_(std::move(fd)), resolvConf_(std::move(resolvConf)) {
    follow();
  }

  bool Wait(std::stop_token stop) override {
    // Aligned so that events can be read where they lie in the buffer.
    alignas(inotify_event) char buffer[4096];
    while (!stop.stop_requested()) {
      pollfd pfd{fd_.get(), POLLIN, 0};
      // The timeout keeps a requested stop unnoticed for at most kStopCheckMS.
      const int ready = ::poll(&pfd, 1, kStopCheckMS);
      // An interrupted poll tries again; any other error ends the wait as if stopped.
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      bool changed = false;
      for (;;) {
        // The descriptor is nonblocking, so this loop reads until the queue is empty and one
        // return covers every event queued so far.
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          at += ssize_t(sizeof(inotify_event) + event->len);
          // An overflow means events were lost, so a change is assumed.
          if (event->mask & IN_Q_OVERFLOW) changed = true;
          if (event->len > 0 && names_.contains(event->name)) changed = true;
        }
      }
      if (changed) {
        follow();  // the link may lead somewhere else now
        return true;
      }
    }
    return false;
  }

 private:
  // Watches the folders of resolv.conf and of the file it leads to.
  void follow() {
    add(resolvConf_);
    if (std::optional<std::string> target = ResolvConfTarget(resolvConf_)) add(*target);
  }

  void add(const std::string& file) {
    names_.insert(baseName(file));
    const std::string folder = FolderOf(file);
    // A folder is watched once; a failed watch is not recorded, so a later follow tries it again.
    if (folders_.contains(folder)) return;
    if (::inotify_add_watch(fd_.get(), folder.c_str(), kEvents) >= 0) folders_.insert(folder);
  }

  UniqueFd fd_;
  const std::string resolvConf_;
  std::set<std::string> folders_;
  // Holds base names only, so an entry of that name in any watched folder counts; std::less<> lets
  // contains take the event's char array.
  std::set<std::string, std::less<>> names_ = {"resolv.conf"};
};

}  // namespace

std::unique_ptr<DnsSettingsWatcher> WatchResolvConf(const LinuxDnsPaths& paths) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (fd.get() < 0) return nullptr;
  return std::make_unique<InotifyWatcher>(std::move(fd), paths.resolvConf);
}

}  // namespace brelvane
