/*
 * Keeps, under one lock, a map of served connections keyed by an increasing id, so map order is
 * accept order. GiveWay walks it oldest first and shuts down the first waiting socket not already
 * chosen. RunOrGiveWay uses this to make room in a full pool.
 */
#include "core/net/waiting_connections.h"

#include <sys/socket.h>
#include <unistd.h>

namespace brelvane {

WaitingConnections::Mark::Mark(WaitingConnections& list, int fd) : list_(list) {
  Locked entries(list_.entries_);
  id_ = entries->next++;
  entries->byAge.emplace(id_, Entry{fd});
}

WaitingConnections::Mark::~Mark() {
  Locked entries(list_.entries_);
  entries->byAge.erase(id_);
}

void WaitingConnections::Mark::Waiting(bool waiting) {
  Locked entries(list_.entries_);
  entries->byAge[id_].waiting = waiting;
}

bool WaitingConnections::GiveWay() {
  Locked entries(entries_);
  for (auto& [id, entry] : entries->byAge) {
    // gaveWay stops a second newcomer from picking a socket that is already shut down but has not
    // yet given its slot back.
    if (!entry.waiting || entry.gaveWay) continue;
    entry.gaveWay = true;
    ::shutdown(entry.fd, SHUT_RDWR);
    return true;
  }
  return false;
}

bool RunOrGiveWay(SlotPool& slots, WaitingConnections& waiting, int fd, ServeConnection serve,
                  std::move_only_function<void()> finished) {
  if (!slots.TryTake()) {
    if (!waiting.GiveWay()) return false;
    slots.TakeBeyond();
  }
  // Listed only now, so that the newcomer never gives way to itself.
  auto mark = std::make_unique<WaitingConnections::Mark>(waiting, fd);
  return slots.Run([mark = std::move(mark), fd, serve = std::move(serve),
                    finished = std::move(finished)]() mutable {
    serve(*mark);
    mark.reset();  // out of the list before fd's number can be reused
    ::close(fd);
    if (finished) finished();
  });
}

}  // namespace brelvane
