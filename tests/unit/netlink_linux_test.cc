// The netlink reader hands on only messages that lie whole in what was received: a message whose
// length runs past the received bytes (a cut answer, or a length the sender made up) is never
// read, even where the buffer behind it holds old bytes.
#include "core/base/netlink_linux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace brelvane {
namespace {

// A message header of `type` claiming `length` bytes.
void putHeader(std::vector<char>& bytes, size_t at, uint16_t type, uint32_t length) {
  nlmsghdr header{};
  header.nlmsg_len = length;
  header.nlmsg_type = type;
  std::memcpy(bytes.data() + at, &header, sizeof header);
}

TEST(NetlinkTest, OnlyWholeMessagesAreHandedOn) {
  // One whole message of 16 bytes, then a header that claims 64 bytes of which 24 arrive.
  std::vector<char> sent(16 + 24, 0);
  putHeader(sent, 0, 100, 16);
  putHeader(sent, 16, 101, 64);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::send(pair[1], sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  ::close(pair[1]);  // the next receive finds the end

  std::vector<char> buffer(256, 0x7f);  // old bytes behind what arrives
  std::vector<uint16_t> seen;
  Result<void> read = ReceiveNetlink(pair[0], buffer, "test", [&](const nlmsghdr* header) {
    seen.push_back(header->nlmsg_type);
    return std::optional<Result<void>>();
  });
  ::close(pair[0]);
  EXPECT_EQ(seen, std::vector<uint16_t>{100});
  EXPECT_FALSE(read.ok());

  const struct {
    uint32_t length;
    int received;
    bool whole;
  } cases[] = {{16, 16, true},  {16, 40, true}, {17, 16, false},
               {64, 24, false}, {8, 40, false},  // shorter than its own header
               {16, 8, false}};
  for (const auto& c : cases) {
    nlmsghdr header{};
    header.nlmsg_len = c.length;
    EXPECT_EQ(WholeNetlinkMessage(&header, c.received), c.whole) << c.length << " " << c.received;
  }
}

}  // namespace
}  // namespace brelvane
