// The program's start as to port 53: a copy that may bind low ports without being root keeps that
// right to itself. Each case runs in a child process (a death test), which takes on another
// user's identity with or without the right and then calls the start's step.
#include "app/port53_start.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/system/module_trust.h"

namespace brelvane {
namespace {

constexpr uid_t kNobody = 65534;

// Becomes the user kNobody, keeping cap_net_bind_service in the effective set when `keep`, and
// dumpable as a process of that user starts out. False when that cannot be done.
bool becomeUser(bool keep) {
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
  if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) {
    return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  const uint32_t bind = 1u << CAP_NET_BIND_SERVICE;
  data[0].permitted = keep ? bind : 0;
  data[0].effective = keep ? bind : 0;
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  // Changing the user made the process undumpable; a program started by that user is not.
  return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
}

TEST(Port53StartDeathTest, AUserWhoMayBindPort53IsUndumpable) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking on another user's identity needs root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    bool mayBind;
    int dumpable;  // PR_GET_DUMPABLE after the step
  };
  for (const Case& c :
       {Case{"a user with cap_net_bind_service", true, 0}, Case{"a user without it", false, 1}}) {
    EXPECT_EXIT(
        {
          if (!becomeUser(c.mayBind)) ::_exit(100);
          KeepCapabilitiesToItself();
          ::_exit(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
        },
        ::testing::ExitedWithCode(c.dumpable), "")
        << c.what;
  }
}

// Only a copy that came through the launcher (it holds cap_net_bind_service) opens its sockets
// this early, and marks itself as holding them (no module of the user's then loads); a normal
// user's copy leaves them to the service, which opens them later as any program's.
TEST(Port53StartDeathTest, OnlyACopyWithTheRightOpensItsSocketsAtTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    bool mayBind;
    int opened;  // exit status: 1 when sockets came back, +2 when marked as held, 0 when neither
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : {Case{"a user without the right", false, 0},
                        Case{"a user with cap_net_bind_service", true, 3}}) {
    if (c.mayBind && !root) continue;  // giving the right needs root
    EXPECT_EXIT(
        {
          if (root && !becomeUser(c.mayBind)) ::_exit(100);
          SocketPlan plan;
          plan.v4 = *IPAddr::Parse("127.0.0.1");
          plan.ipv6 = false;
          std::shared_ptr<ServiceSockets> sockets = OpenSocketsAndDropCapabilities(0, 0, plan);
          ::_exit((sockets != nullptr ? 1 : 0) + (PrivilegedSocketsHeld() ? 2 : 0));
        },
        ::testing::ExitedWithCode(c.opened), "")
        << c.what;
  }
}

}  // namespace
}  // namespace brelvane
