/*
 * Counts alert places per kind for the current clock hour, all under one lock. Every method goes
 * through countsFor, which clears every kind's counts once the hour changes. TryTake checks the
 * hour's total and then the device's own count before taking a place. GiveBack undoes a take
 * within the same hour. Hold counts held alerts once per key.
 */
#include "core/engine/alert_gate.h"

namespace brelvane {

AlertGate::KindHour& AlertGate::countsFor(Hour& h, std::string_view kind, int64_t nowMS) {
  const int64_t hour = nowMS / kHourMS;
  // Any difference starts afresh, so a clock set back into an earlier hour also resets the counts.
  if (h.hour != hour) {
    h.hour = hour;
    h.kinds.clear();
  }
  auto found = h.kinds.find(kind);
  if (found == h.kinds.end()) found = h.kinds.emplace(std::string(kind), KindHour{}).first;
  return found->second;
}

bool AlertGate::TryTake(std::string_view kind, std::string_view device, int64_t nowMS) {
  Locked h(hour_);
  KindHour& counts = countsFor(*h, kind, nowMS);
  // With kPerHour 30, the 31st take in an hour fails, whichever device asks.
  if (counts.taken >= kPerHour) return false;
  auto found = counts.byDevice.find(std::string(device));
  if (found != counts.byDevice.end() && found->second >= kPerDevice) return false;
  ++counts.taken;
  ++counts.byDevice[std::string(device)];
  return true;
}

void AlertGate::GiveBack(std::string_view kind, std::string_view device, int64_t nowMS) {
  Locked h(hour_);
  // Checked before countsFor, which would otherwise clear the new hour's counts just to give back
  // an old place.
  if (h->hour != nowMS / kHourMS) return;  // taken in an hour that is over
  KindHour& counts = countsFor(*h, kind, nowMS);
  auto found = counts.byDevice.find(std::string(device));
  if (found == counts.byDevice.end() || counts.taken == 0) return;
  --counts.taken;
  if (--found->second == 0) counts.byDevice.erase(found);
}

int64_t AlertGate::Hold(std::string_view kind, std::string_view key, int64_t nowMS) {
  Locked h(hour_);
  KindHour& counts = countsFor(*h, kind, nowMS);
  if (counts.heldKeys.contains(std::string(key))) return 0;
  // Past kRememberedHeld keys a new key is not stored, so later repeats of it are counted again.
  if (counts.heldKeys.size() < kRememberedHeld) counts.heldKeys.emplace(key);
  return ++counts.held;
}

}  // namespace brelvane
