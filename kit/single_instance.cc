/*
 * Keeps one instance per user with a file lock and a Unix socket in a private folder. Acquire
 * takes the lock, clears any old socket and listens. Serve runs acceptLoop on its own thread,
 * which answers each same-user peer and then passes the parsed Launch to the handler. HandOver is
 * the client side: it connects, sends the JSON, half-closes and reads the answer. Running only
 * probes the lock. The destructor undoes Acquire in an order that keeps the next instance's socket
 * intact.
 */
#include "kit/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/system_error.h"
#include "core/net/socket_io.h"

namespace brelvane::kit {
namespace {

// readAll accepts a message only when its whole length is at most this size. Once an append passes
// the limit the loop ends with false, even if the end of the stream would follow.
constexpr size_t kMaxMessageBytes = 1 << 20;
// Bounds each accepted connection's read and its answer, since one slow peer holds up the single
// accept thread.
constexpr int kPeerDeadlineMS = 2000;
constexpr std::string_view kAnswer = "ok\n";

// Makes the folder 0700 when missing; refuses a link, a non-folder or a folder of another user.
Result<void> privateFolder(const std::string& folder) {
  // An existing path is accepted here and judged below. lstat does not follow a link, so a link
  // named like the folder fails the folder test.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return SystemError("cannot create " + folder);
  }
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return SystemError("cannot read " + folder);
  if (!S_ISDIR(st.st_mode)) return Fail(ErrorKind::Invalid, folder + " is not a folder");
  if (st.st_uid != geteuid()) return Fail(ErrorKind::Denied, folder + " belongs to another user");
  // Only group or other bits trigger the chmod; for example 0750 becomes 0700, while 0700 is left
  // alone.
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
    return SystemError("cannot make " + folder + " private");
  }
  return Ok();
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL, which the memcpy copies. On Linux's
  // 108-byte sun_path the longest accepted path is 107 characters.
  if (path.size() >= sizeof address.sun_path)
    return Fail(ErrorKind::Invalid, "socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool peerIsThisUser(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  // A failing getsockopt counts as a stranger, so an unknown peer is always refused.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == geteuid();
}

// Reads until the peer ends its side, within the deadline and the size limit.
bool readAll(int fd, std::string& out, int64_t deadline) {
  char buffer[4096];
  while (out.size() <= kMaxMessageBytes) {
    if (!waitReady(fd, POLLIN, deadline)) return false;
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; any other error fails the message.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Only the peer's end of stream completes a message, which is why HandOver shuts down its
    // write side.
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
  }
  return false;
}

}  // namespace

std::string RuntimeFolderFrom(const RuntimePlaces& places) {
  struct stat st {};
  // $XDG_RUNTIME_DIR must be absolute and a folder, possibly through a link, because stat follows
  // links. An unset variable arrives as "" and fails the '/' test.
  if (places.xdgRuntimeDir.starts_with('/') && stat(places.xdgRuntimeDir.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    return places.xdgRuntimeDir + "/brelvane";
  }
  // The login manager's folder of this user, as long as no one else could have made it.
  const std::string runUser = places.runUserRoot + "/" + std::to_string(places.uid);
  // Here lstat refuses a link. With uid 1000 this tries /run/user/1000 and needs it owned by 1000
  // with no group or other bits.
  if (lstat(runUser.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == places.uid &&
      (st.st_mode & 077) == 0) {
    return runUser + "/brelvane";
  }
  return places.dataFolder + "/run";
}

std::string RuntimeFolder(const std::string& dataFolder) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  return RuntimeFolderFrom(
      RuntimePlaces{xdg != nullptr ? xdg : "", "/run/user", dataFolder, geteuid()});
}

Result<Launch> ParseLaunchMessage(std::string_view text) {
  // Parsing without exceptions yields a discarded value for malformed text, which is turned into
  // an error.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return Fail(ErrorKind::Invalid, "not a JSON object");
  auto args = json.find("args");
  auto cwd = json.find("cwd");
  // Keys other than "args" and "cwd" are ignored, and an empty argument list is valid. A single
  // argument that is not a string rejects the whole message.
  if (args == json.end() || !args->is_array()) return Fail(ErrorKind::Invalid, "no argument list");
  if (cwd == json.end() || !cwd->is_string()) return Fail(ErrorKind::Invalid, "no working folder");
  Launch launch;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return Fail(ErrorKind::Invalid, "an argument is not a text");
    launch.args.push_back(arg.get<std::string>());
  }
  launch.workingFolder = cwd->get<std::string>();
  return launch;
}

std::string LaunchMessage(const Launch& launch) {
  nlohmann::json json = {{"args", launch.args}, {"cwd", launch.workingFolder}};
  // Compact output. Invalid UTF-8 in an argument or folder is replaced by U+FFFD instead of
  // throwing.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& folder,
                                                                const std::string& id) {
  BV_RETURN_IF_ERROR(privateFolder(folder));
  const std::string lockPath = folder + "/" + id + ".lock";
  const std::string socketPath = folder + "/" + id + ".sock";
  // O_NOFOLLOW refuses a link as the lock file. The file is never removed, so its existence proves
  // nothing; only the flock counts.
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return SystemError("cannot open " + lockPath);
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before close can change it and restored for the error built from it.
    const int why = errno;
    close(lockFd);
    // A lock held elsewhere is a success carrying a null pointer, which callers must check before
    // using the result.
    if (why == EWOULDBLOCK) return std::unique_ptr<SingleInstance>();
    errno = why;
    return SystemError("cannot lock " + lockPath);
  }
  // We hold the lock: any socket here was left by an instance that has ended.
  unlink(socketPath.c_str());
  auto address = socketAddress(socketPath);
  if (!address.ok()) {
    close(lockFd);
    return address.failure();
  }
  int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // chmod comes before listen, so no connection is taken before the socket is 0600. The 0700
  // folder covers the gap after bind.
  if (listenFd < 0 ||
      bind(listenFd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      chmod(socketPath.c_str(), 0600) != 0 || listen(listenFd, 8) != 0) {
    // The error is built before close so it still reflects the failing call.
    Error error = SystemError("cannot listen on " + socketPath);
    if (listenFd >= 0) close(listenFd);
    close(lockFd);
    return error;
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(lockFd, listenFd, socketPath));
}

Result<bool> SingleInstance::Running(const std::string& folder, const std::string& id) {
  const std::string lockPath = folder + "/" + id + ".lock";
  // Opening read-only without O_CREAT makes nothing. A missing folder or lock file both give
  // ENOENT.
  const int lockFd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (lockFd < 0) {
    if (errno == ENOENT) return false;
    return SystemError("cannot open " + lockPath);
  }
  // A shared lock, let go at once: it is refused only while an instance holds its own.
  const bool free = flock(lockFd, LOCK_SH | LOCK_NB) == 0;
  const int why = errno;
  close(lockFd);
  if (free) return false;
  if (why == EWOULDBLOCK) return true;
  errno = why;
  return SystemError("cannot lock " + lockPath);
}

Result<std::string> SingleInstance::HandOver(const std::string& folder, const std::string& id,
                                             const Launch& launch, int timeoutMS) {
  // The folder is checked here too, so a folder of another user is refused before any connect.
  if (auto made = privateFolder(folder); !made.ok()) return made.failure();
  auto address = socketAddress(folder + "/" + id + ".sock");
  BV_RETURN_IF_ERROR(address);
  // One deadline covers every connect attempt, the write and the read. With the 5000 ms default
  // and 50 ms pauses that is about a hundred attempts.
  const int64_t deadline = steadyMS() + timeoutMS;
  const std::string message = LaunchMessage(launch);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SystemError("cannot make a socket");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      // The answer may carry the interface's secret: it is read only from this user's instance.
      if (!peerIsThisUser(fd)) {
        close(fd);
        return Fail(ErrorKind::Denied, "the single-instance socket belongs to another user");
      }
      std::string answer;
      bool sent = writeFull(fd, reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                            deadline) &&
                  shutdown(fd, SHUT_WR) == 0 && readAll(fd, answer, deadline);
      close(fd);
      // An answer is accepted only when it starts with "ok\n". A server that rejected the message
      // closes without answering, which also lands here.
      if (!sent || !answer.starts_with(kAnswer)) {
        return Fail(ErrorKind::Busy, "Brelvane is already running but did not take the request");
      }
      std::string note = answer.substr(kAnswer.size());
      while (!note.empty() && note.back() == '\n') note.pop_back();
      return note;
    }
    close(fd);
    // The running instance may hold the lock but not listen yet.
    if (steadyMS() >= deadline) {
      return Fail(ErrorKind::Busy, "Brelvane is already running but does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

SingleInstance::SingleInstance(int lockFd, int listenFd, std::string socketPath)
    : lockFd_(lockFd), listenFd_(listenFd), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
  // stopping_ is set before the shutdown wakes accept, so the loop sees it and returns instead of
  // sleeping and retrying.
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  // Joining before close keeps the thread from accepting on a closed or reused descriptor. If
  // Serve never ran, there is nothing to join.
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
  // The socket is removed before the lock is released. Otherwise the next instance could take the
  // lock and bind, and this unlink would delete its socket.
  unlink(socketPath_.c_str());
  close(lockFd_);
}

// Call at most once, because assigning to a joinable std::thread terminates the program. handler_
// and note_ are set before the thread starts, so it sees both.
void SingleInstance::Serve(Handler handler, Note note) {
  handler_ = std::move(handler);
  note_ = std::move(note);
  thread_ = std::thread([this] { acceptLoop(); });
}

void SingleInstance::acceptLoop() {
  while (!stopping_) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors are retried at once. Any other error either means the destructor shut the
      // socket, or gets a 100 ms pause so that an error like running out of descriptors does not
      // spin.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // A stranger's connection is closed without an answer.
    if (!peerIsThisUser(fd)) {
      LogLine("refused a launch request from another user");
      close(fd);
      continue;
    }
    std::string text;
    const bool read = readAll(fd, text, steadyMS() + kPeerDeadlineMS);
    auto launch =
        read ? ParseLaunchMessage(text) : Result<Launch>(Fail(ErrorKind::Io, "unreadable"));
    // A message that cannot be read or parsed gets no answer, so its sender reports that the
    // request was not taken.
    if (launch.ok()) {
      std::string answer(kAnswer);
      if (note_) {
        if (std::string line = note_(*launch); !line.empty()) answer += line + "\n";
      }
      writeFull(fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size(),
                steadyMS() + kPeerDeadlineMS);
    }
    // The connection is closed before the handler runs, so the sender ends without waiting. The
    // handler blocks the next accept until it returns.
    close(fd);
    if (launch.ok() && handler_) handler_(std::move(*launch));
  }
}

}  // namespace brelvane::kit
