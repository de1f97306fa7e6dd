/*
 * Turns each socket reading into byte changes per connection. Listener pids and ports are packed
 * into one sorted key list so that an incoming connection can be found by binary search. Each
 * connection's counters are compared with the map kept from the previous pass, and the new map
 * then replaces it.
 */
#include "core/services/connections/conn_tracker.h"

#include <algorithm>

namespace brelvane {
namespace {

// The port fills the low 16 bits and the pid sits above them, so distinct pairs never share a key;
// pid 5 and port 80 give 5·65536+80 = 327760.
uint64_t listenerKey(uint32_t pid, uint16_t port) {
  return (uint64_t{pid} << 16) | port;
}

}  // namespace

size_t Tracker::KeyHash::operator()(const Key& key) const {
  size_t h = key.remoteIP.Hash();
  const uint64_t rest =
      (uint64_t{key.pid} << 32) | (uint64_t{key.localPort} << 16) | key.remotePort;
  h ^= std::hash<uint64_t>()(rest) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h ^ (key.udp ? 0x5bd1e995 : 0);
}

std::vector<Delta> Tracker::Update(const ConnSnapshot& snapshot) {
  std::vector<uint64_t> listening;
  listening.reserve(snapshot.Listeners.size());
  for (const Listener& listener : snapshot.Listeners) {
    listening.push_back(listenerKey(listener.PID, listener.Port));
  }
  std::sort(listening.begin(), listening.end());

  std::unordered_map<Key, Counters, KeyHash> next;
  next.reserve(snapshot.Conns.size());
  std::vector<Delta> deltas;
  for (const Conn& conn : snapshot.Conns) {
    const Key key{conn.PID, conn.Proto == "UDP", conn.LocalPort, conn.RemoteIP, conn.RemotePort};
    const auto previous = prev_.find(key);
    const bool seen = previous != prev_.end();
    next[key] = Counters{conn.BytesIn, conn.BytesOut};

    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    // Growth is counted only when both counters did not go down: previous (100, 40) and now (150,
    // 40) give (50, 0). Now (30, 40) makes the key count as reused and gives (30, 40) once primed;
    // on the first pass every connection gives 0.
    if (seen && conn.BytesIn >= previous->second.first &&
        conn.BytesOut >= previous->second.second) {
      bytesIn = conn.BytesIn - previous->second.first;
      bytesOut = conn.BytesOut - previous->second.second;
    } else if (primed_) {
      bytesIn = conn.BytesIn;
      bytesOut = conn.BytesOut;
    }
    // A known connection that did not move is skipped, but every unseen one is reported, even with
    // zero bytes, so IsNew is never lost.
    if (seen && bytesIn == 0 && bytesOut == 0) continue;

    const bool incoming = std::binary_search(listening.begin(), listening.end(),
                                             listenerKey(conn.PID, conn.LocalPort));
    deltas.push_back(Delta{conn, bytesIn, bytesOut, !seen, incoming});
  }
  prev_ = std::move(next);
  primed_ = true;
  return deltas;
}

}  // namespace brelvane
