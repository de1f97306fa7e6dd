// How many alerts the devices of the network may raise: a neighbour can ask to unblock any number
// of blocked names, look up any number of scam sites, or fill the neighbour table with made-up
// devices, and each would be an alert and a desktop notification. Per kind and clock hour, one
// device gets kPerDevice alerts and all devices together kPerHour; beyond that the alerts are only
// counted, in one summary alert per kind and hour that the engine keeps up to date.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/base/guarded.h"

namespace brelvane {

class AlertGate {
 public:
  static constexpr int kPerDevice = 10;
  static constexpr int kPerHour = 30;
  // Held alerts remembered per hour so that a repeat is not counted twice; past this many, every
  // further one is counted (memory stays bounded whatever a flood sends).
  static constexpr size_t kRememberedHeld = 4096;
  static constexpr int64_t kHourMS = 3'600'000;

  // Takes one of the hour's places for an alert of the device; false when the device or all
  // devices have used theirs.
  bool TryTake(std::string_view kind, std::string_view device, int64_t nowMS);
  // Gives a place back (the alert turned out to be stored already).
  void GiveBack(std::string_view kind, std::string_view device, int64_t nowMS);
  // Counts a held alert by its key: the hour's count of held alerts of the kind with it, or 0
  // when that key was counted already this hour.
  int64_t Hold(std::string_view kind, std::string_view key, int64_t nowMS);

 private:
  struct KindHour {
    int taken = 0;
    std::unordered_map<std::string, int> byDevice;  // at most kPerHour entries
    int64_t held = 0;
    std::unordered_set<std::string> heldKeys;
  };
  struct Hour {
    int64_t hour = -1;
    std::map<std::string, KindHour, std::less<>> kinds;
  };
  // The kind's counts for the hour that holds nowMS; a new hour (or the clock set into another
  // one) starts afresh.
  static KindHour& countsFor(Hour& h, std::string_view kind, int64_t nowMS);

  Guarded<Hour> hour_;
};

}  // namespace brelvane
