// Giving way when a server's slots run out. Every local user comes from 127.0.0.1, so a share per
// address cannot keep one client from taking every slot with connections that never finish a
// request. Instead, as common DNS and web servers do, a new connection that finds every slot taken
// takes the place of the oldest connection that is only waiting: it has not yet sent a whole
// request, or sits idle between DNS messages. A connection whose request is being answered is
// never cut. Each request also has a deadline of its own, so a waiting connection ends anyway.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/base/guarded.h"
#include "core/net/slot_pool.h"

namespace brelvane {

class WaitingConnections {
 public:
  // A connection's place in the list while it is served, waiting at first. Ends before the
  // connection's socket is closed, so that giving way never reaches a reused descriptor.
  class Mark {
   public:
    Mark(WaitingConnections& list, int fd);
    ~Mark();
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    // Whether the connection waits for its client (reading a request) or is being answered.
    void Waiting(bool waiting);

   private:
    WaitingConnections& list_;
    uint64_t id_;
  };

  // Shuts the oldest waiting connection's socket down, so its handler's read ends at once and
  // gives its slot back; false when no connection waits.
  bool GiveWay();

 private:
  struct Entry {
    int fd = -1;
    bool waiting = true;
    bool gaveWay = false;
  };
  struct Entries {
    uint64_t next = 0;
    std::map<uint64_t, Entry> byAge;  // the oldest first
  };
  Guarded<Entries> entries_;
};

// Serves the accepted connection fd on a slot of `slots`: serve runs on a worker with the
// connection's mark (listed at once, so the order of age is the order of accepting), then the
// mark goes, fd is closed and finished (when given) runs. When no slot is free, the oldest
// waiting connection gives way first and fd takes the slot it is giving back (the pool is over its
// capacity for the moment that takes). False when no slot is free and no connection waits, or no
// worker can start: then nothing ran and fd is still open.
using ServeConnection = std::move_only_function<void(WaitingConnections::Mark& mark)>;
bool RunOrGiveWay(SlotPool& slots, WaitingConnections& waiting, int fd, ServeConnection serve,
                  std::move_only_function<void()> finished = {});

}  // namespace brelvane
