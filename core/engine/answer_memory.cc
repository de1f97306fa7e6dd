/*
 * Maps each answered address to the name and time of its latest answer, under one lock. A later
 * answer for the same address replaces the earlier one.
 */
#include "core/engine/answer_memory.h"

#include <vector>

namespace brelvane {

void AnswerMemory::Remember(std::span<const IPAddr> addresses, std::string_view name, int64_t at) {
  Locked answers(answers_);
  if (answers->size() >= kLimit) {
    std::erase_if(*answers, [at](const auto& entry) { return at - entry.second.at >= kMaxAgeMS; });
    // Every entry is younger than 24 hours, so all of them go rather than let the map grow.
    if (answers->size() >= kLimit) answers->clear();
  }
  for (const IPAddr& address : addresses) (*answers)[address] = Answer{std::string(name), at};
}

std::optional<std::string> AnswerMemory::NameFor(const IPAddr& address, int64_t at) const {
  Locked answers(answers_);
  auto found = answers->find(address);
  if (found == answers->end() || at - found->second.at >= kMaxAgeMS) return std::nullopt;
  return found->second.name;
}

}  // namespace brelvane
