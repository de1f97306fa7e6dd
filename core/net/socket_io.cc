/*
 * Implements socket waits, reads and writes bounded by a deadline on the steady clock. readFull
 * and writeFull loop over nonblocking recv and send and call waitReady before each try, so every
 * retry spends the same absolute deadline.
 */
#include "core/net/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace brelvane {
namespace {

// These errors mean try again: no data yet, or a signal interrupted the call.
bool transient(int errnum) { return errnum == EAGAIN || errnum == EWOULDBLOCK || errnum == EINTR; }

}  // namespace

int64_t steadyMS() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool waitReady(int fd, short events, int64_t deadlineMS) {
  while (true) {
    int64_t left = deadlineMS - steadyMS();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    // Hang-up and error count as ready, so the recv or send that follows reports the failure
    // instead of waiting out the deadline.
    if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool readFull(int fd, uint8_t* data, size_t size, int64_t deadlineMS) {
  size_t got = 0;
  while (got < size) {
    if (!waitReady(fd, POLLIN, deadlineMS)) return false;
    ssize_t n = ::recv(fd, data + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || !transient(errno)) {
      return false;
    }
  }
  return true;
}

bool writeFull(int fd, const uint8_t* data, size_t size, int64_t deadlineMS) {
  size_t sent = 0;
  while (sent < size) {
    if (!waitReady(fd, POLLOUT, deadlineMS)) return false;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A send that returns 0 is simply
    // retried.
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && !transient(errno)) {
      return false;
    }
  }
  return true;
}

}  // namespace brelvane
