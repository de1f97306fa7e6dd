#include "core/dns/filter.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>
#include <utility>

namespace brelvane {

namespace {

// ---- parents ----------------------------------------------------------------------------------

// Calls visit with the name, then with the name cut after each of its dots in turn (x.y.z, y.z,
// z), most specific first, until visit returns true. The candidates are views into the name.
template <class Visit>
void parents(std::string_view name, Visit&& visit) {
  while (true) {
    if (visit(name)) return;
    size_t dot = name.find('.');
    if (dot == std::string_view::npos) return;
    name.remove_prefix(dot + 1);
  }
}

// ---- hashing ----------------------------------------------------------------------------------

// Block lists come from the network, so the index's hash is seeded per process: a list cannot be
// crafted to pile its names onto a few slots.
uint64_t processSeed() {
  static const uint64_t seed = [] {
    uint64_t value = 0x243f6a8885a308d3ull;
    try {
      std::random_device device;
      value ^= (uint64_t(device()) << 32) ^ device();
    } catch (...) {
      value ^= uint64_t(reinterpret_cast<uintptr_t>(&value));
    }
    return value;
  }();
  return seed;
}

constexpr uint64_t kMixA = 0xa0761d6478bd642full;
constexpr uint64_t kMixB = 0xe7037ed1a0b428dbull;

inline uint64_t mix(uint64_t a, uint64_t b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return uint64_t(product) ^ uint64_t(product >> 64);
}

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A fast 64-bit hash of a name, eight bytes at a time.
uint64_t hashName(std::string_view name, uint64_t seed) {
  const char* p = name.data();
  size_t n = name.size();
  uint64_t h = seed ^ (n * kMixA);
  while (n > 8) {
    h = mix(load64(p) ^ kMixA, h ^ kMixB);
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  if (n >= 4) {
    tail = (load32(p) << 32) | load32(p + n - 4);
  } else if (n > 0) {
    tail = (uint64_t(uint8_t(p[0])) << 16) | (uint64_t(uint8_t(p[n / 2])) << 8) | uint8_t(p[n - 1]);
  }
  return mix(mix(tail ^ kMixA, h ^ kMixB), kMixA ^ name.size());
}

}  // namespace

// ---- candidates -------------------------------------------------------------------------------

// The name and its parents (x.y.z, y.z, z), most specific first, as views into the name, with
// their hashes: one pass serves both the rule table and the index. Names of more labels than are
// looked ahead go on from `rest` one parent at a time.
struct NameCandidates {
  static constexpr size_t kAhead = 8;

  explicit NameCandidates(std::string_view checked) : name(checked) {
    const uint64_t seed = processSeed();
    std::string_view candidate = checked;
    while (count < kAhead) {
      views[count] = candidate;
      hashes[count] = hashName(candidate, seed);
      ++count;
      const size_t dot = candidate.find('.');
      if (dot == std::string_view::npos) return;
      candidate.remove_prefix(dot + 1);
    }
    more = true;
    rest = candidate;
  }

  std::string_view name;
  std::string_view views[kAhead];
  uint64_t hashes[kAhead];
  size_t count = 0;
  bool more = false;
  std::string_view rest;
};

namespace {

// ---- the index's slots ------------------------------------------------------------------------

// A slot is two parallel entries: a 16-bit tag (15 bits of the name's hash, never all zero, and
// the wildcard flag in bit 0; 0 marks an empty slot) and the 32-bit arena offset of the name. A
// probe for a missing name, the common case on the DNS path, reads only tags: two bytes a slot,
// so the part of the table that probes touch stays small enough to sit in the caches.
constexpr uint16_t kWildcardTag = 1;

inline uint16_t tagOf(uint64_t hash) {
  const uint16_t bits = uint16_t((hash >> 48) & 0xFFFE);
  return bits != 0 ? bits : 2;
}

// ---- the arena --------------------------------------------------------------------------------

// Name bytes live in chunks of 1 MiB, never split across chunks: each name behind its length (one
// byte below 128, else two) and followed by the 16-bit position of the first list that held it.
// An offset is the chunk number (12 bits) and the place in it (20).
constexpr int kChunkBits = 20;
constexpr size_t kChunkSize = size_t(1) << kChunkBits;
constexpr size_t kMaxChunks = size_t(1) << (32 - kChunkBits);
constexpr size_t kMaxNameLength = 0x7FFF;

inline size_t recordSize(size_t length) {
  return (length < 0x80 ? 1 : 2) + length + 2;
}
constexpr size_t kMaxRecordSize = 2 + kMaxNameLength + 2;

// Grow the slot table before it is more than three quarters full: a missing name then probes a
// couple of slots on average.
inline bool tooFull(size_t count, size_t slots) {
  return count * 4 > slots * 3;
}

constexpr size_t kFirstSlots = 1024;
// Tables from this size on ask for huge pages (below).
constexpr size_t kHugeTableBytes = size_t(2) << 20;

// ---- rules ------------------------------------------------------------------------------------

// The installed rule table: an open-addressing table at most half full, probed with views into
// the checked name, so a name no rule covers costs one hash and, mostly, one empty slot per label.
class RuleSet {
 public:
  explicit RuleSet(const RuleTable& rules) {
    size_t size = 1;
    while (size < rules.size() * 2) size *= 2;
    slots_.resize(size);
    mask_ = size - 1;
    const uint64_t seed = processSeed();
    for (const auto& [domain, kind] : rules) {
      if (kind != RuleKind::Allow && kind != RuleKind::Block) continue;  // no rule at all
      const uint64_t hash = hashName(domain, seed);
      size_t at = hash & mask_;
      while (slots_[at].used) at = (at + 1) & mask_;
      slots_[at] = Slot{hash, domain, kind, true};
    }
    empty_ = rules.empty();
  }

  bool empty() const { return empty_; }

  const RuleKind* find(std::string_view domain) const {
    return find(domain, hashName(domain, processSeed()));
  }

  const RuleKind* find(std::string_view domain, uint64_t hash) const {
    for (size_t at = hash & mask_; slots_[at].used; at = (at + 1) & mask_) {
      if (slots_[at].hash == hash && slots_[at].domain == domain) return &slots_[at].kind;
    }
    return nullptr;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    std::string domain;
    RuleKind kind = RuleKind::Block;
    bool used = false;
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  bool empty_ = true;
};

std::shared_ptr<const RuleSet> buildRuleSet(const RuleTable& rules) {
  return std::make_shared<const RuleSet>(rules);
}

Verdict makeVerdict(std::string_view state, std::string_view source) {
  Verdict verdict;
  verdict.State.assign(state);
  verdict.Source.assign(source);
  return verdict;
}

// ---- JSON -------------------------------------------------------------------------------------

template <class Json>
void fillJSON(Json& out, const Verdict& verdict) {
  out = Json::object();
  // Only when set, so every other verdict keeps its form: the interface asks before it allows a
  // name that a scam and malware list blocks. First, so both JSON kinds give the same text.
  if (verdict.Security) out["security"] = true;
  if (verdict.State != kVerdictPass) out["source"] = verdict.Source;
  out["state"] = verdict.State;
}

}  // namespace

// ---- Verdict ----------------------------------------------------------------------------------

bool Verdict::IsBlocked() const {
  return State == kVerdictBlockedByRule || State == kVerdictBlockedByList;
}

void to_json(nlohmann::json& out, const Verdict& verdict) {
  fillJSON(out, verdict);
}
void to_json(nlohmann::ordered_json& out, const Verdict& verdict) {
  fillJSON(out, verdict);
}

// ---- ListIndex --------------------------------------------------------------------------------

void ListIndex::PageRelease::operator()(void* pages) const {
  if (pages != nullptr) munmap(pages, bytes);
}

template <class T>
ListIndex::Pages<T> ListIndex::mapPages(size_t count) {
  const size_t bytes = count * sizeof(T);
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();  // as operator new would
  return Pages<T>(static_cast<T*>(pages), PageRelease{bytes});
}

ListIndex::ListIndex() = default;
ListIndex::~ListIndex() = default;
ListIndex::ListIndex(ListIndex&&) noexcept = default;
ListIndex& ListIndex::operator=(ListIndex&&) noexcept = default;

Result<size_t> ListIndex::Add(std::string_view listName, std::span<const ListDomain> items,
                              ListKind kind) {
  // Positions are 16 bits; a further list would be attributed names that belong to another.
  if (lists_.size() >= kMaxLists) {
    return Fail(ErrorKind::Invalid,
                "too many block lists for one index (at most " + std::to_string(kMaxLists) + ")");
  }
  if (!fitsInArena(items)) return Fail(ErrorKind::Invalid, "block lists too large for one index");
  const auto position = uint16_t(lists_.size());
  lists_.push_back(List{std::string(listName), kind});
  const uint64_t seed = processSeed();
  for (const ListDomain& item : items) {
    if (item.Domain.size() > kMaxNameLength) continue;
    if (tags_ == nullptr || tooFull(count_ + 1, mask_ + 1)) grow();
    const uint64_t hash = hashName(item.Domain, seed);
    const size_t at = probe(item.Domain, hash);
    const uint16_t wildcard = item.Wildcard ? kWildcardTag : 0;
    if (tags_[at] != 0) {
      tags_[at] |= wildcard;  // the first list keeps the name; a wildcard anywhere counts
      continue;
    }
    tags_[at] = tagOf(hash) | wildcard;
    offsets_[at] = storeName(item.Domain, position);
    ++count_;
  }
  return items.size();
}

// Asks for the tags of every candidate before any is probed, so that the cache misses of a large
// table overlap instead of following one another.
void ListIndex::prefetch(const NameCandidates& candidates) const {
  if (count_ == 0) return;
  for (size_t i = 0; i < candidates.count; ++i)
    __builtin_prefetch(&tags_[candidates.hashes[i] & mask_]);
}

// The name itself matches with any entry; so does its first parent when the name is "www." +
// that parent; further parents match only with a wildcard entry.
const ListIndex::List* ListIndex::lookup(const NameCandidates& candidates) const {
  if (count_ == 0) return nullptr;
  const bool www = candidates.name.starts_with("www.");
  for (size_t i = 0; i < candidates.count; ++i) {
    const bool anyEntry = i == 0 || (i == 1 && www);
    const size_t at = probe(candidates.views[i], candidates.hashes[i]);
    if (tags_[at] != 0 && (anyEntry || (tags_[at] & kWildcardTag) != 0))
      return &lists_[listAt(offsets_[at])];
  }
  if (!candidates.more) return nullptr;
  const List* list = nullptr;
  const uint64_t seed = processSeed();
  parents(candidates.rest, [&](std::string_view parent) {
    const size_t at = probe(parent, hashName(parent, seed));
    if ((tags_[at] & kWildcardTag) == 0) return false;
    list = &lists_[listAt(offsets_[at])];
    return true;
  });
  return list;
}

// The slot that holds the name, or else the empty slot where it would go.
size_t ListIndex::probe(std::string_view name, uint64_t hash) const {
  const uint16_t tag = tagOf(hash);
  for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
    const uint16_t found = tags_[at];
    if (found == 0) return at;
    if ((found & ~kWildcardTag) == tag && nameAt(offsets_[at]) == name) return at;
  }
}

std::string_view ListIndex::nameAt(uint32_t offset) const {
  const auto* p = reinterpret_cast<const unsigned char*>(chunks_[offset >> kChunkBits].get() +
                                                         (offset & (kChunkSize - 1)));
  if (p[0] < 0x80) return {reinterpret_cast<const char*>(p + 1), p[0]};
  const size_t length = (size_t(p[0] & 0x7F) << 8) | p[1];
  return {reinterpret_cast<const char*>(p + 2), length};
}

size_t ListIndex::listAt(uint32_t offset) const {
  const std::string_view name = nameAt(offset);
  const auto* after = reinterpret_cast<const unsigned char*>(name.data() + name.size());
  return size_t(after[0]) | (size_t(after[1]) << 8);
}

uint32_t ListIndex::storeName(std::string_view name, uint16_t position) {
  const size_t size = recordSize(name.size());
  if (chunks_.empty() || chunkUsed_ + size > kChunkSize) {
    // Only the pages written to are resident, so a fresh chunk costs nothing until it fills.
    chunks_.push_back(mapPages<char>(kChunkSize));
    chunkUsed_ = 0;
  }
  const uint32_t offset = uint32_t(((chunks_.size() - 1) << kChunkBits) | chunkUsed_);
  char* p = chunks_.back().get() + chunkUsed_;
  if (name.size() < 0x80) {
    *p++ = char(name.size());
  } else {
    *p++ = char(0x80 | (name.size() >> 8));
    *p++ = char(name.size() & 0xFF);
  }
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  p[0] = char(position & 0xFF);
  p[1] = char(position >> 8);
  chunkUsed_ += size;
  return offset;
}

// Whether the arena can take every name of a list even if none is present yet, so that a list is
// either added whole or refused.
bool ListIndex::fitsInArena(std::span<const ListDomain> items) const {
  size_t bytes = 0;
  for (const ListDomain& item : items) {
    if (item.Domain.size() <= kMaxNameLength) bytes += recordSize(item.Domain.size());
  }
  // A chunk is left when the next record does not fit, so each holds at least this much.
  const size_t perChunk = kChunkSize - kMaxRecordSize;
  const size_t chunksNeeded = (bytes + perChunk - 1) / perChunk + 1;
  return chunks_.size() + chunksNeeded <= kMaxChunks;
}

void ListIndex::grow() {
  const size_t oldSize = tags_ ? mask_ + 1 : 0;
  const size_t newSize = oldSize ? oldSize * 2 : kFirstSlots;
  Pages<uint16_t> tags = mapPages<uint16_t>(newSize);  // zeroed: every slot empty
  Pages<uint32_t> offsets = mapPages<uint32_t>(newSize);
  // Every probe of a large table lands on a page of its own; on huge pages those probes do not
  // also miss the TLB. Both arrays are written all over as they fill, so this costs no memory.
  for (void* pages : {static_cast<void*>(tags.get()), static_cast<void*>(offsets.get())}) {
    const size_t bytes =
        pages == tags.get() ? newSize * sizeof(uint16_t) : newSize * sizeof(uint32_t);
    if (bytes >= kHugeTableBytes) madvise(pages, bytes, MADV_HUGEPAGE);
  }
  const size_t newMask = newSize - 1;
  const uint64_t seed = processSeed();
  for (size_t i = 0; i < oldSize; ++i) {
    if (tags_[i] == 0) continue;
    size_t at = hashName(nameAt(offsets_[i]), seed) & newMask;
    while (tags[at] != 0) at = (at + 1) & newMask;
    tags[at] = tags_[i];
    offsets[at] = offsets_[i];
  }
  tags_ = std::move(tags);
  offsets_ = std::move(offsets);
  mask_ = newMask;
}

namespace {

// The most specific rule that covers the name: its domain and kind.
std::optional<std::pair<std::string_view, RuleKind>> ruleFor(const RuleSet& rules,
                                                             const NameCandidates& candidates) {
  for (size_t i = 0; i < candidates.count; ++i) {
    if (const RuleKind* kind = rules.find(candidates.views[i], candidates.hashes[i])) {
      return std::pair{candidates.views[i], *kind};
    }
  }
  std::optional<std::pair<std::string_view, RuleKind>> found;
  if (candidates.more) {
    parents(candidates.rest, [&](std::string_view parent) {
      if (const RuleKind* kind = rules.find(parent)) found = std::pair{parent, *kind};
      return found.has_value();
    });
  }
  return found;
}

}  // namespace

// ---- Filter -----------------------------------------------------------------------------------

struct Filter::Tables {
  std::shared_ptr<const RuleSet> rules;
  std::shared_ptr<const ListIndex> lists;
};

namespace {

// Threads are spread over the reader counters in turn as they first check a name.
size_t threadShard(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

}  // namespace

// The installed tables, held for the length of one check: counted on the thread's counter first,
// then read, so an installer that sees the counter at zero knows this check will see its tables.
class Filter::Reading {
 public:
  explicit Reading(const Filter& filter)
      : shard_(filter.shards_[threadShard(kReaderShards)]), parity_(filter.epoch_.load() & 1) {
    shard_.active[parity_].fetch_add(1);
    tables_ = filter.tables_.load();
  }
  ~Reading() { shard_.active[parity_].fetch_sub(1); }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  const Tables& tables() const { return *tables_; }

 private:
  ReaderShard& shard_;
  const size_t parity_;
  const Tables* tables_;
};

Filter::Filter(std::shared_ptr<const ListIndex> lists) {
  if (lists == nullptr) lists = std::make_shared<const ListIndex>();
  tables_.store(new Tables{buildRuleSet({}), std::move(lists)});
}

// No check may run any more.
Filter::~Filter() {
  delete tables_.load();
}

void Filter::install(const Tables* next) {
  const Tables* old = tables_.exchange(next);
  waitForReaders();
  delete old;
}

// Waits until every check that began before the exchange above has ended. Checks that begin after
// it see the new tables whatever parity they count under, so only those counted before matter.
// The epoch is flipped before each wait so that new checks count under the other parity, and the
// counter waited for can only fall: the wait ends even while checks never stop arriving. Both
// parities are waited for because a check may have read the epoch long before it counted itself.
void Filter::waitForReaders() {
  for (int round = 0; round < 2; ++round) {
    const size_t parity = epoch_.fetch_add(1) & 1;
    for (ReaderShard& shard : shards_) {
      while (shard.active[parity].load() != 0) std::this_thread::yield();
    }
  }
}

void Filter::SetRules(const RuleTable& rules) {
  auto built = buildRuleSet(rules);
  MutexLock writer(writer_);
  install(new Tables{std::move(built), tables_.load()->lists});
}

void Filter::SetLists(std::shared_ptr<const ListIndex> lists) {
  if (lists == nullptr) lists = std::make_shared<const ListIndex>();
  MutexLock writer(writer_);
  install(new Tables{tables_.load()->rules, std::move(lists)});
}

size_t Filter::ListDomainCount() const {
  Reading reading(*this);
  return reading.tables().lists->Len();
}

Verdict Filter::Check(std::string_view name) const {
  Reading reading(*this);
  const RuleSet& rules = *reading.tables().rules;
  const ListIndex& lists = *reading.tables().lists;
  const NameCandidates candidates(name);
  lists.prefetch(candidates);
  if (!rules.empty()) {
    if (auto rule = ruleFor(rules, candidates)) {
      return makeVerdict(rule->second == RuleKind::Allow ? kVerdictAllowed : kVerdictBlockedByRule,
                         rule->first);
    }
  }
  if (const ListIndex::List* list = lists.lookup(candidates)) {
    Verdict verdict = makeVerdict(kVerdictBlockedByList, list->name);
    verdict.Security = list->kind == ListKind::Security;
    return verdict;
  }
  return Verdict{};
}

std::shared_ptr<ListIndex> NewListIndex() {
  return std::make_shared<ListIndex>();
}

std::unique_ptr<Filter> NewFilter(std::shared_ptr<const ListIndex> lists) {
  return std::make_unique<Filter>(std::move(lists));
}

}  // namespace brelvane
