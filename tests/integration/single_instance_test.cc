#include "kit/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "tests/fakes/root_only.h"

namespace brelvane::kit {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brelvane-instance-XXXXXX";
    root_ = mkdtemp(pattern);
    folder_ = root_ + "/brelvane";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Serves and collects the launches handed over.
  std::unique_ptr<SingleInstance> serve() {
    auto first = SingleInstance::Acquire(folder_, "app.test");
    EXPECT_TRUE(first.ok()) << first.error();
    if (!first.ok() || *first == nullptr) return nullptr;
    (*first)->Serve([this](Launch launch) {
      std::lock_guard lock(mu_);
      launches_.push_back(std::move(launch));
      cv_.notify_all();
    });
    return std::move(*first);
  }

  bool waitForLaunches(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return launches_.size() >= count; });
  }

  std::string root_, folder_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Launch> launches_;
};

// Asking whether an instance runs makes nothing and takes nothing: a missing folder or lock file,
// and a lock file no one holds, mean none; while one holds it the answer is yes.
TEST_F(SingleInstanceTest, RunningIsAskedWithoutMakingOrTakingAnything) {
  auto none = SingleInstance::Running(folder_, "app.test");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(folder_)) << "no folder is made";

  auto first = serve();
  ASSERT_NE(first, nullptr);
  auto running = SingleInstance::Running(folder_, "app.test");
  ASSERT_TRUE(running.ok()) << running.error();
  EXPECT_TRUE(*running);
  // The answer took no lock: the instance keeps its own, and a later one still finds it taken.
  auto second = SingleInstance::Acquire(folder_, "app.test");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, nullptr);

  first.reset();  // the instance ends; its lock file stays
  ASSERT_TRUE(fs::exists(folder_ + "/app.test.lock"));
  auto ended = SingleInstance::Running(folder_, "app.test");
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_FALSE(*ended);
  auto again = SingleInstance::Acquire(folder_, "app.test");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, nullptr) << "the lock is free for the next instance";
}

TEST_F(SingleInstanceTest, ASecondLaunchHandsOverItsArgumentsAndFolder) {
  auto first = serve();
  ASSERT_NE(first, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = SingleInstance::Acquire(folder_, "app.test");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, nullptr);  // the lock is taken

  Launch launch{{"/usr/bin/brelvane", "--quit", "with space", "caf\xc3\xa9"}, "/home/someone"};
  ASSERT_TRUE(SingleInstance::HandOver(folder_, "app.test", launch).ok());
  ASSERT_TRUE(waitForLaunches(1));
  EXPECT_EQ(launches_[0].args, launch.args);
  EXPECT_EQ(launches_[0].workingFolder, launch.workingFolder);
}

TEST_F(SingleInstanceTest, TheRunningInstanceAnswersWithItsNoteForTheLaunch) {
  auto first = SingleInstance::Acquire(folder_, "app.test");
  ASSERT_TRUE(first.ok() && *first != nullptr);
  (*first)->Serve([](Launch) {},
                  [](const Launch& launch) {
                    if (launch.args.size() > 1 && launch.args[1] == "--quit") return std::string();
                    return std::string("Brelvane interface: http://127.0.0.1:1/#secret");
                  });
  struct Case {
    std::vector<std::string> args;
    std::string note;
  };
  const std::vector<Case> cases = {
      {{"brelvane"}, "Brelvane interface: http://127.0.0.1:1/#secret"},
      {{"brelvane", "--quit"}, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> handed = SingleInstance::HandOver(folder_, "app.test", Launch{c.args, "/"});
    ASSERT_TRUE(handed.ok()) << handed.error();
    EXPECT_EQ(*handed, c.note) << c.args.size();
  }
}

TEST_F(SingleInstanceTest, AStaleSocketDoesNotBlockANewStart) {
  {
    auto crashed = serve();
    ASSERT_NE(crashed, nullptr);
  }
  // What a crash leaves: a socket file that nobody listens on.
  fs::create_directories(folder_);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = folder_ + "/app.test.sock";
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);

  auto next = serve();
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(SingleInstance::HandOver(folder_, "app.test", Launch{{"brelvane"}, "/"}).ok());
  EXPECT_TRUE(waitForLaunches(1));
}

TEST_F(SingleInstanceTest, WithNobodyListeningTheHandOverFails) {
  fs::create_directories(folder_);
  chmod(folder_.c_str(), 0700);
  EXPECT_FALSE(SingleInstance::HandOver(folder_, "app.test", Launch{{"brelvane"}, "/"}, 200).ok());
}

TEST_F(SingleInstanceTest, AFolderThatIsNotOursIsRefused) {
  fs::create_directories(root_ + "/elsewhere");
  fs::create_directory_symlink(root_ + "/elsewhere", folder_);
  EXPECT_FALSE(SingleInstance::Acquire(folder_, "app.test").ok());
}

// Without XDG_RUNTIME_DIR (cron) the folder is the user's own private /run/user/<uid>, else one
// in the data folder: never a name in a shared folder that another user could take first.
TEST_F(SingleInstanceTest, TheRuntimeFolderIsNeverOneAnotherUserCouldMakeFirst) {
  const uint32_t uid = geteuid();
  const std::string runUser = root_ + "/run-user";
  const std::string data = root_ + "/data";
  const std::string own = runUser + "/" + std::to_string(uid);
  ASSERT_TRUE(fs::create_directories(own));
  RuntimePlaces places{"", runUser, data, uid};

  ASSERT_EQ(chmod(own.c_str(), 0700), 0);
  EXPECT_EQ(RuntimeFolderFrom(places), own + "/brelvane");
  places.xdgRuntimeDir = root_;
  EXPECT_EQ(RuntimeFolderFrom(places), root_ + "/brelvane");
  places.xdgRuntimeDir = "relative";
  EXPECT_EQ(RuntimeFolderFrom(places), own + "/brelvane");
  places.xdgRuntimeDir = "";
  // Open to others, or somebody else's: the data folder's.
  ASSERT_EQ(chmod(own.c_str(), 0755), 0);
  EXPECT_EQ(RuntimeFolderFrom(places), data + "/run");
  ASSERT_EQ(chmod(own.c_str(), 0700), 0);
  places.uid = uid + 1;
  ASSERT_TRUE(fs::create_directories(runUser + "/" + std::to_string(uid + 1)));
  ASSERT_EQ(chmod((runUser + "/" + std::to_string(uid + 1)).c_str(), 0700), 0);
  EXPECT_EQ(RuntimeFolderFrom(places), data + "/run");
  places.uid = uid;
  fs::remove_all(own);
  EXPECT_EQ(RuntimeFolderFrom(places), data + "/run");

  // The folder from the data folder is made private and used.
  ASSERT_TRUE(fs::create_directories(data));
  auto instance = SingleInstance::Acquire(RuntimeFolderFrom(places), "app.test");
  ASSERT_TRUE(instance.ok()) << instance.error();
  EXPECT_NE(*instance, nullptr);
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsRefused) {
  BRELVANE_SKIP_UNLESS_ROOT("acting as another user needs root");
  auto first = serve();
  ASSERT_NE(first, nullptr);
  // Open the folder to everyone, as a mistake might; the peer check must still hold.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
  ASSERT_EQ(chmod(first->socketPath().c_str(), 0777), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", first->socketPath().c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
    const std::string message = LaunchMessage(Launch{{"brelvane", "--quit"}, "/"});
    // The listener may close before the message is written: that is a refusal too.
    (void)send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char answer[8];
    _exit(read(fd, answer, sizeof answer) > 0 ? 5 : 0);  // refused: closed without an answer
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The listener goes on serving its own user.
  ASSERT_TRUE(SingleInstance::HandOver(folder_, "app.test", Launch{{"brelvane"}, "/"}).ok());
  ASSERT_TRUE(waitForLaunches(1));
  EXPECT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].args, std::vector<std::string>{"brelvane"});
}

TEST(LaunchMessageTest, OnlyTheExpectedShapeIsRead) {
  EXPECT_TRUE(ParseLaunchMessage(R"({"args":["a"],"cwd":"/"})").ok());
  for (const char* text : {"", "[]", R"({"args":"a","cwd":"/"})", R"({"args":["a",1],"cwd":"/"})",
                           R"({"args":["a"]})", R"({"args":["a"],"cwd":7})", "{\"args\":["}) {
    EXPECT_FALSE(ParseLaunchMessage(text).ok()) << text;
  }
}

}  // namespace
}  // namespace brelvane::kit
