// The Linux source of network information against /proc tables written to a folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/system/netinfo.h"
#include "tests/unit/netinfo_fixture.h"

namespace brelvane {
namespace {

using netinfo_fixture::ip;

// A unique folder under /tmp that stands in for /proc; it and everything written into it are
// removed when the object goes out of scope.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/brelvane-netinfo-XXXXXX";
    // mkdtemp fills in the X's in place, which is why the pattern is a writable array rather than
    // a string literal.
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& text) {
    // Parent folders are created first so nested names such as "net/route" can be written.
    std::filesystem::create_directories(std::filesystem::path(path_ + "/" + name).parent_path());
    std::ofstream(path_ + "/" + name, std::ios::binary) << text;
  }

 private:
  std::string path_;
};

TEST(NetInfoKernel, SourceReadsTheGivenTables) {
  TempFolder proc;
  proc.Write("net/route",
             "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
             "lo\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  proc.Write("net/arp",
             "IP address HW type Flags HW address Mask Device\n"
             "192.0.2.1 0x1 0x2 00:11:22:33:44:55 * lo\n");
  // The source is given the folder as its root, so its lookups read net/route and net/arp beneath
  // it.
  std::unique_ptr<NetInfoSource> source = NewKernelNetInfo(proc.path());
  EXPECT_EQ(source->Gateway(), ip("192.168.1.1"));
  EXPECT_EQ(source->LanIP(), std::nullopt);  // the loopback interface holds no LAN address
  EXPECT_EQ(source->GetNeighbors().Table.at(ip("192.0.2.1")), "00:11:22:33:44:55");
  EXPECT_EQ(source->computerModel(), "computer");
  source->RequestLocalNetworkAccess();  // nothing to ask for here

  // With neither table present, both lookups come back empty instead of failing.
  TempFolder empty;
  std::unique_ptr<NetInfoSource> bare = NewKernelNetInfo(empty.path());
  EXPECT_EQ(bare->Gateway(), std::nullopt);
  EXPECT_EQ(bare->LanIP(), std::nullopt);
}

}  // namespace
}  // namespace brelvane
