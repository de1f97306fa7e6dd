// The resolv.conf watcher on real files in a folder of the test's own: a DHCP client's rename over
// the file, a write in place, a change of the file the link leads to, and a change of another file
// beside it (not seen), each within the wait.
#include "core/system/dns_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace brelvane {
namespace {

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class DnsWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "dns_watch_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    std::filesystem::create_directories(root + "/etc");
    std::filesystem::create_directories(root + "/run/NetworkManager");
    paths.resolvConf = root + "/etc/resolv.conf";
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // Whether the watcher reports a change made by `change` (after its wait began) within 2 s.
  bool sees(DnsSettingsWatcher& watcher, const std::function<void()>& change) {
    std::stop_source stop;
    std::future<bool> seen =
        std::async(std::launch::async, [&] { return watcher.Wait(stop.get_token()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    change();
    const bool ready = seen.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    stop.request_stop();
    return seen.get() && ready;
  }

  std::string root;
  LinuxDnsPaths paths;
};

TEST_F(DnsWatchTest, ChangesOfTheFileAndOfWhereItLeads) {
  writeText(paths.resolvConf, "nameserver 127.0.0.1\n");
  std::unique_ptr<DnsSettingsWatcher> watcher = WatchResolvConf(paths);
  ASSERT_NE(watcher, nullptr);
  EXPECT_TRUE(sees(*watcher, [&] {
    writeText(root + "/etc/resolv.conf.dhclient-new", "nameserver 192.0.2.1\n");
    std::filesystem::rename(root + "/etc/resolv.conf.dhclient-new", paths.resolvConf);
  })) << "renamed over";
  EXPECT_TRUE(sees(*watcher, [&] { writeText(paths.resolvConf, "nameserver 192.0.2.2\n"); }))
      << "written in place";
  EXPECT_FALSE(sees(*watcher, [&] { writeText(root + "/etc/hosts", "127.0.0.1 x\n"); }))
      << "another file";

  // Now a link into NetworkManager's folder: a change there is seen too.
  const std::string managed = root + "/run/NetworkManager/resolv.conf";
  writeText(managed, "nameserver 192.0.2.3\n");
  EXPECT_TRUE(sees(*watcher, [&] {
    std::filesystem::create_symlink(managed, paths.resolvConf + ".new");
    std::filesystem::rename(paths.resolvConf + ".new", paths.resolvConf);
  })) << "replaced by a link";
  EXPECT_TRUE(sees(*watcher, [&] {
    writeText(managed + ".tmp", "nameserver 192.0.2.4\n");
    std::filesystem::rename(managed + ".tmp", managed);
  })) << "the linked file renewed";
}

TEST_F(DnsWatchTest, AStopEndsTheWait) {
  writeText(paths.resolvConf, "nameserver 127.0.0.1\n");
  std::unique_ptr<DnsSettingsWatcher> watcher = WatchResolvConf(paths);
  ASSERT_NE(watcher, nullptr);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(watcher->Wait(stop.get_token()));
}

}  // namespace
}  // namespace brelvane
