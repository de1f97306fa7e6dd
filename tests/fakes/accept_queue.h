// Waiting (bounded) until a TCP listener has taken every connection made so far: for a listening
// socket, TCP_INFO's unacked count is the length of its accept queue.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

namespace brelvane::fakes {

inline bool WaitUntilAccepted(int listenerFd) {
  for (int i = 0; i < 1000; ++i) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(listenerFd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    if (info.tcpi_unacked == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace brelvane::fakes
