#include "core/base/children_linux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

extern char** environ;

namespace brelvane {
namespace {

bool listed(pid_t pid, std::string* name = nullptr) {
  const auto children = RunningChildren();
  const auto it = std::ranges::find(children, pid, &ChildProcess::pid);
  if (it != children.end() && name != nullptr) *name = it->name;
  return it != children.end();
}

// A child that ended is not running, also before it is reaped; its name is read whole even when
// it holds spaces and parentheses, and the child's own children are not this process's.
TEST(ChildrenTest, ListsRunningChildrenOnly) {
  char folder[] = "/tmp/children_test.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string awkward = std::string(folder) + "/s) (x";
  std::filesystem::create_symlink("/bin/sh", awkward);
  // It says when its own child has been started; both are in a group of their own.
  const char* argv[] = {awkward.c_str(), "-c", "sleep 30 & echo started; wait", nullptr};
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, &attributes, const_cast<char**>(argv), environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  char said[16] = {};
  EXPECT_EQ(::read(out[0], said, sizeof said - 1), 8);
  ::close(out[0]);

  std::string name;
  EXPECT_TRUE(listed(pid, &name));
  EXPECT_EQ(name, "s) (x");
  EXPECT_EQ(RunningChildren().size(), 1u);  // not its child

  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // not reaped
  EXPECT_FALSE(listed(pid));
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(listed(pid));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace brelvane
