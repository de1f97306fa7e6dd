// The filter decides, for a domain name, whether it is blocked and why. The order, once:
//   1. User rules. The name and then each parent (x.y.z, y.z, z) is looked up in the rule table;
//      the first rule found decides alone: "allow" gives "allowed", "block" gives
//      "blocked-by-rule", with the rule's domain as the source. So the most specific rule wins,
//      and an allow rule lets a name through even when a block list holds it.
//   2. Block lists. The name is blocked by a list ("blocked-by-list", the list's name as the
//      source) when the index holds the name itself, or the name without a leading "www.", or a
//      parent that a list gave as a wildcard entry. A name held by several lists belongs to the
//      list added first, and the verdict says whether that list is a security list.
//   3. Otherwise "pass".
// Names are checked as given: callers pass lower case without a final dot.
//
// The rule table and the list index are immutable once installed; a change builds a new one apart
// and installs it whole. A check takes no lock: it picks up the installed pair of references, and
// an installer frees the pair it replaced only once every check that might use it has ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/thread_annotations.h"
#include "core/dns/filter_types.h"

namespace brelvane {

// The texts of a verdict's state.
inline constexpr std::string_view kVerdictPass = "pass";
inline constexpr std::string_view kVerdictAllowed = "allowed";
inline constexpr std::string_view kVerdictBlockedByRule = "blocked-by-rule";
inline constexpr std::string_view kVerdictBlockedByList = "blocked-by-list";

// What the filter decided for one name. State is one of the texts above (kept as text because
// that is how it is stored and sent; all four fit the string's inline buffer, so a verdict of
// "pass" costs no allocation). Source is the rule's domain or the list's name, empty for "pass".
// Security is true only for "blocked-by-list" by a list added as a security list; the JSON form
// carries it ("security": true) only when it is set.
struct Verdict {
  std::string State{kVerdictPass};
  std::string Source;
  bool Security = false;

  // True exactly for "blocked-by-rule" and "blocked-by-list".
  bool IsBlocked() const;

  bool operator==(const Verdict&) const = default;
};

// The JSON form, for replies that embed a verdict: {"state":"pass"} for "pass" (whatever Source
// holds), else {"source":...,"state":...}, led by "security":true for a security list.
void to_json(nlohmann::json& out, const Verdict& verdict);
void to_json(nlohmann::ordered_json& out, const Verdict& verdict);

// The name and its parents, with their hashes, worked out once per check (defined with the filter).
struct NameCandidates;

// What a list's blocks mean: a security list's block is a known scam or malware site.
enum class ListKind : uint8_t { Ordinary, Security };

// The merged index of the enabled block lists: every distinct name of every list added, with the
// position of the first list that held it and whether any list gave it as a wildcard.
//
// Built on one thread with Add, then installed in a Filter and never changed. Millions of names
// fit in some 35 bytes each: name bytes live in an arena, and an open-addressing table keeps six
// bytes a slot (a 2-byte tag of hash bits and the wildcard flag, a 4-byte arena offset).
class ListIndex {
 public:
  // At most this many lists per index: a list's position is 16 bits.
  static constexpr size_t kMaxLists = 65536;

  ListIndex();
  ~ListIndex();
  ListIndex(ListIndex&&) noexcept;
  ListIndex& operator=(ListIndex&&) noexcept;
  ListIndex(const ListIndex&) = delete;
  ListIndex& operator=(const ListIndex&) = delete;

  // Adds one list of this kind under the next position. A name already present keeps its first
  // list and becomes a wildcard when this item is one. Returns the number of items given,
  // duplicates counted. Refused, with the index unchanged, once kMaxLists lists are in or when the
  // name bytes would pass the index's 4 GiB capacity. Names longer than 32,767 bytes, which no DNS
  // name or host can be, are skipped.
  Result<size_t> Add(std::string_view listName, std::span<const ListDomain> items,
                     ListKind kind = ListKind::Ordinary);

  // Number of distinct names.
  size_t Len() const { return count_; }

 private:
  friend class Filter;

  struct List {
    std::string name;
    ListKind kind;
  };

  // The list that blocks a lower-case name (given with its parents), or nullptr.
  const List* lookup(const NameCandidates& candidates) const;
  void prefetch(const NameCandidates& candidates) const;

  size_t probe(std::string_view name, uint64_t hash) const;
  std::string_view nameAt(uint32_t offset) const;
  size_t listAt(uint32_t offset) const;
  uint32_t storeName(std::string_view name, uint16_t position);
  void grow();
  bool fitsInArena(std::span<const ListDomain> items) const;

  // Memory mapped straight from the system: a replaced index gives its pages back at once
  // instead of leaving holes in the heap, and pages never written are never resident.
  struct PageRelease {
    size_t bytes;
    void operator()(void* pages) const;
  };
  template <class T>
  using Pages = std::unique_ptr<T[], PageRelease>;
  template <class T>
  static Pages<T> mapPages(size_t count);

  std::vector<List> lists_;
  std::vector<Pages<char>> chunks_;  // the arena: each name with its length and first list
  size_t chunkUsed_ = 0;             // bytes used in the last chunk
  Pages<uint16_t> tags_;             // per slot: 0 = empty; else hash bits and the wildcard flag
  Pages<uint32_t> offsets_;          // per slot: where the name lies in the arena
  size_t mask_ = 0;                  // slot count - 1
  size_t count_ = 0;
};

// The one filter of the process: the installed user rules and list index. Safe to use from any
// number of threads at once; Check never waits, not even while new tables are installed.
class Filter {
 public:
  // An empty rule table and the given index (an empty index when null).
  explicit Filter(std::shared_ptr<const ListIndex> lists = nullptr);
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // Install a new rule table or list index, replacing the old one whole. Returns once no check
  // can still be using the tables replaced (a wait of about one check).
  void SetRules(const RuleTable& rules);
  void SetLists(std::shared_ptr<const ListIndex> lists);

  // Number of distinct names in the installed index.
  size_t ListDomainCount() const;

  // The verdict for a name given in lower case without a final dot. Allocates nothing unless the
  // verdict's source is longer than the string's inline buffer.
  Verdict Check(std::string_view name) const;

 private:
  struct Tables;
  class Reading;

  // Checks announce themselves on one of these counters, picked per thread, instead of all
  // taking one lock: with hundreds of threads checking, a shared lock word or reference count
  // bounces between cores and caps every core's rate at that of one. Each counter pair has its
  // own cache line; a check counts itself under the parity that epoch_ had when it began.
  static constexpr size_t kReaderShards = 64;
  struct alignas(64) ReaderShard {
    std::atomic<int64_t> active[2] = {0, 0};
  };

  void install(const Tables* next) BV_REQUIRES(writer_);
  void waitForReaders() BV_REQUIRES(writer_);

  Mutex writer_;  // one installer at a time
  std::atomic<const Tables*> tables_;
  std::atomic<uint64_t> epoch_{0};
  mutable ReaderShard shards_[kReaderShards];
};

// An empty index, ready for Add.
std::shared_ptr<ListIndex> NewListIndex();
// A filter with an empty rule table and the given index.
std::unique_ptr<Filter> NewFilter(std::shared_ptr<const ListIndex> lists);

}  // namespace brelvane
