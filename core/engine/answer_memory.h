// The answer memory: which name each address was an answer for, so the connection monitor can
// name this computer's connections. Entries last 24 hours; at 50,000 entries the expired ones go,
// and when none has expired the memory starts again empty rather than grow.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/guarded.h"
#include "core/base/netaddr.h"

namespace brelvane {

class AnswerMemory {
 public:
  static constexpr size_t kLimit = 50'000;
  static constexpr int64_t kMaxAgeMS = 86'400'000;

  // Remembers that each address was an answer for name at time `at` (ms).
  void Remember(std::span<const IPAddr> addresses, std::string_view name, int64_t at);
  // The name the address was an answer for within kMaxAgeMS before `at`.
  std::optional<std::string> NameFor(const IPAddr& address, int64_t at) const;

 private:
  struct Answer {
    std::string name;
    int64_t at = 0;
  };
  Guarded<std::unordered_map<IPAddr, Answer, IPAddrHash>> answers_;
};

}  // namespace brelvane
