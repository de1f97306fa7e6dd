// Turning the socket table's running byte counters into per-connection changes between passes.
// A connection is known by its process, protocol, local port and remote endpoint. The first pass
// only learns the counters (every connection is reported once with 0 bytes, so traffic from
// before the start is not counted); from then on a new connection brings its full counters, a
// known one the growth since the previous pass, and one whose counter went down (a reused key)
// its full counters again.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/services/connections/socket_table.h"

namespace brelvane {

// The change of one connection since the previous pass.
struct Delta {
  Conn Connection;  // as in the current snapshot
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  bool IsNew = false;     // not in the previous snapshot
  bool Incoming = false;  // its process listens on its local port
};

class Tracker {
 public:
  // The deltas of the snapshot's connections, in its order; a known connection that did not
  // move gives none. Advances the tracker.
  std::vector<Delta> Update(const ConnSnapshot& snapshot);

  bool primed() const { return primed_; }

 private:
  struct Key {
    uint32_t pid = 0;
    bool udp = false;
    uint16_t localPort = 0;
    IPAddr remoteIP;
    uint16_t remotePort = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  using Counters = std::pair<uint64_t, uint64_t>;  // bytes in, bytes out

  bool primed_ = false;
  std::unordered_map<Key, Counters, KeyHash> prev_;
};

}  // namespace brelvane
