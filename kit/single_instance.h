// One running instance per user. The first launch holds an exclusive lock on a file in a private
// runtime folder (RuntimeFolder; created 0700 and refused unless it is a real folder of this
// user) and listens
// on a Unix socket beside it. A later launch finds the lock taken, connects, sends its argument
// list and working folder as one JSON object
// ({"args": [...], "cwd": "..."}), waits for the answer, "ok" and a line of its own that may
// follow (where the interface is, with its secret), and ends. Both sides accept only a peer of
// their own user id (SO_PEERCRED). The lock, not the socket, decides who is first: a socket left
// by a crashed instance is removed by the next one to take the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/result.h"

namespace brelvane::kit {

struct Launch {
  std::vector<std::string> args;
  std::string workingFolder;
};

// Where the runtime folder may be.
struct RuntimePlaces {
  std::string xdgRuntimeDir;              // $XDG_RUNTIME_DIR ("" when unset)
  std::string runUserRoot = "/run/user";  // the login manager's per-user folders
  std::string dataFolder;                 // the program's data folder in the user's home
  uint32_t uid = 0;
};

// The runtime folder: $XDG_RUNTIME_DIR/brelvane when that names a folder; else (cron, a shell
// without a login session) /run/user/<uid>/brelvane when that folder is the user's own and private;
// else "run" in the data folder. Never a folder that another user can make first (as one in /tmp).
std::string RuntimeFolderFrom(const RuntimePlaces& places);
// The same from the environment and this process's user.
std::string RuntimeFolder(const std::string& dataFolder);

// Parses one hand-over message; an error for anything but the object above.
Result<Launch> ParseLaunchMessage(std::string_view text);
std::string LaunchMessage(const Launch& launch);

class SingleInstance {
 public:
  using Handler = std::function<void(Launch launch)>;
  // The line sent back after "ok" to a launch; empty sends "ok" alone.
  using Note = std::function<std::string(const Launch& launch)>;

  // Takes the lock in `folder` (made 0700 when missing). Null when another instance holds it.
  static Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& folder,
                                                         const std::string& id);
  // Whether an instance holds the lock in `folder`, asked without making or taking anything: a
  // missing folder or lock file means none runs.
  static Result<bool> Running(const std::string& folder, const std::string& id);
  // Hands a launch to the instance that holds the lock, waiting up to timeoutMS for it to answer
  // (it may still be starting). Returns the line it answered after "ok" (empty when none).
  static Result<std::string> HandOver(const std::string& folder, const std::string& id,
                                      const Launch& launch, int timeoutMS = 5000);

  ~SingleInstance();  // stops listening and lets the lock go
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts the listener thread; handler runs on it for each accepted launch, after the launch
  // has been answered with note's line.
  void Serve(Handler handler, Note note = {});

  const std::string& socketPath() const { return socketPath_; }

 private:
  SingleInstance(int lockFd, int listenFd, std::string socketPath);
  void acceptLoop();

  int lockFd_;
  int listenFd_;
  std::string socketPath_;
  Handler handler_;
  Note note_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace brelvane::kit
