#include "core/filter.h"

#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <unordered_map>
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

// ---- the index's slots ------------------------------------------------------------------------

// A slot packs, from the low bits: the name's arena offset (32), the list position (16), the
// wildcard flag (1) and 15 bits of the name's hash, never all zero, so that 0 marks an empty slot
// and most probes that miss are settled without reading the name.
constexpr int kListShift = 32;
constexpr uint64_t kListMask = 0xFFFFull << kListShift;
constexpr uint64_t kWildcardBit = 1ull << 48;
constexpr int kFingerprintShift = 49;
constexpr uint64_t kFingerprintMask = ~0ull << kFingerprintShift;

inline uint64_t fingerprintOf(uint64_t hash) {
  uint64_t bits = hash & kFingerprintMask;
  return bits != 0 ? bits : (1ull << kFingerprintShift);
}

inline size_t listOf(uint64_t slot) { return size_t((slot & kListMask) >> kListShift); }

// ---- the arena --------------------------------------------------------------------------------

// Name bytes live in chunks of 1 MiB, each name behind its length (one byte below 128, else two),
// never split across chunks. An offset is the chunk number (12 bits) and the place in it (20).
constexpr int kChunkBits = 20;
constexpr size_t kChunkSize = size_t(1) << kChunkBits;
constexpr size_t kMaxChunks = size_t(1) << (32 - kChunkBits);
constexpr size_t kMaxNameLength = 0x7FFF;
constexpr size_t kMaxStoredSize = kMaxNameLength + 2;

inline size_t lengthPrefixSize(size_t length) { return length < 0x80 ? 1 : 2; }

// Grow the slot table before it is more than three quarters full: a missing name, the common
// case on the DNS path, then probes a couple of slots on average.
inline bool tooFull(size_t count, size_t slots) { return count * 4 > slots * 3; }

constexpr size_t kFirstSlots = 1024;

// ---- rules ------------------------------------------------------------------------------------

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// The installed rule table, searchable by views into the checked name without copying them.
using RuleSet = std::unordered_map<std::string, RuleKind, NameHash, std::equal_to<>>;

std::shared_ptr<const RuleSet> buildRuleSet(const RuleTable& rules) {
  auto set = std::make_shared<RuleSet>();
  set->reserve(rules.size());
  for (const auto& [domain, kind] : rules) {
    if (kind == RuleKind::Allow || kind == RuleKind::Block) set->emplace(domain, kind);
  }
  return set;
}

Verdict makeVerdict(std::string_view state, std::string_view source) {
  Verdict verdict;
  verdict.State.assign(state);
  verdict.Source.assign(source);
  return verdict;
}

// ---- JSON -------------------------------------------------------------------------------------

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
    if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
    if (x != y) return false;
  }
  return true;
}

template <class Json>
void fillJSON(Json& out, const Verdict& verdict) {
  out = Json::object();
  if (verdict.State != kVerdictPass) out["source"] = verdict.Source;
  out["state"] = verdict.State;
}

}  // namespace

// ---- Verdict ----------------------------------------------------------------------------------

bool Verdict::IsBlocked() const {
  return State == kVerdictBlockedByRule || State == kVerdictBlockedByList;
}

std::string Verdict::MarshalJSON() const {
  nlohmann::ordered_json out;
  fillJSON(out, *this);
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> Verdict::UnmarshalJSON(std::string_view json) {
  // Ordered, so that when two members differ only in letter case the later one wins.
  auto parsed = nlohmann::ordered_json::parse(json, nullptr, false);
  if (parsed.is_discarded()) return Fail("invalid verdict JSON");
  if (!parsed.is_object()) return Fail("verdict JSON is not an object");
  std::string state, source;
  for (const auto& [key, value] : parsed.items()) {
    std::string* field = equalsIgnoringCase(key, "state")    ? &state
                         : equalsIgnoringCase(key, "source") ? &source
                                                             : nullptr;
    if (field == nullptr) continue;
    if (!value.is_string()) return Fail("verdict member \"" + key + "\" is not a string");
    *field = value.template get<std::string>();
  }
  State = std::move(state);
  Source = std::move(source);
  return Ok();
}

void to_json(nlohmann::json& out, const Verdict& verdict) { fillJSON(out, verdict); }
void to_json(nlohmann::ordered_json& out, const Verdict& verdict) { fillJSON(out, verdict); }

// ---- ListIndex --------------------------------------------------------------------------------

ListIndex::ListIndex() = default;
ListIndex::~ListIndex() = default;
ListIndex::ListIndex(ListIndex&&) noexcept = default;
ListIndex& ListIndex::operator=(ListIndex&&) noexcept = default;

Result<size_t> ListIndex::Add(std::string_view listName, std::span<const ListDomain> items) {
  // Positions are 16 bits; a further list would be attributed names that belong to another.
  if (names_.size() >= kMaxLists) {
    return Fail("too many block lists for one index (at most " + std::to_string(kMaxLists) + ")");
  }
  if (!fitsInArena(items)) return Fail("block lists too large for one index");
  const uint64_t position = uint64_t(names_.size()) << kListShift;
  names_.emplace_back(listName);
  const uint64_t seed = processSeed();
  for (const ListDomain& item : items) {
    if (item.Domain.size() > kMaxNameLength) continue;
    if (slots_ == nullptr || tooFull(count_ + 1, mask_ + 1)) grow();
    const uint64_t hash = hashName(item.Domain, seed);
    const size_t at = probe(item.Domain, hash);
    const uint64_t wildcard = item.Wildcard ? kWildcardBit : 0;
    if (slots_[at] != 0) {
      slots_[at] |= wildcard;  // the first list keeps the name; a wildcard anywhere counts
      continue;
    }
    slots_[at] = storeName(item.Domain) | position | wildcard | fingerprintOf(hash);
    ++count_;
  }
  return items.size();
}

const std::string* ListIndex::lookup(std::string_view name) const {
  if (count_ == 0) return nullptr;
  if (uint64_t slot = find(name)) return &names_[listOf(slot)];
  if (name.starts_with("www.")) {
    if (uint64_t slot = find(name.substr(4))) return &names_[listOf(slot)];
  }
  // Parents of the full name (a leading "www." still on it), nearest first; the name itself was
  // looked up above. Only a wildcard entry covers the names below it.
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return nullptr;
  const std::string* list = nullptr;
  parents(name.substr(dot + 1), [&](std::string_view parent) {
    uint64_t slot = find(parent);
    if ((slot & kWildcardBit) == 0) return false;
    list = &names_[listOf(slot)];
    return true;
  });
  return list;
}

uint64_t ListIndex::find(std::string_view name) const {
  return slots_[probe(name, hashName(name, processSeed()))];
}

// The slot that holds the name, or else the empty slot where it would go.
size_t ListIndex::probe(std::string_view name, uint64_t hash) const {
  const uint64_t fingerprint = fingerprintOf(hash);
  for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
    const uint64_t slot = slots_[at];
    if (slot == 0) return at;
    if ((slot & kFingerprintMask) == fingerprint && nameAt(uint32_t(slot)) == name) return at;
  }
}

std::string_view ListIndex::nameAt(uint32_t offset) const {
  const auto* p = reinterpret_cast<const unsigned char*>(chunks_[offset >> kChunkBits].get() +
                                                         (offset & (kChunkSize - 1)));
  if (p[0] < 0x80) return {reinterpret_cast<const char*>(p + 1), p[0]};
  const size_t length = (size_t(p[0] & 0x7F) << 8) | p[1];
  return {reinterpret_cast<const char*>(p + 2), length};
}

uint32_t ListIndex::storeName(std::string_view name) {
  const size_t prefix = lengthPrefixSize(name.size());
  if (chunks_.empty() || chunkUsed_ + prefix + name.size() > kChunkSize) {
    // Only the pages written to are resident, so a fresh chunk costs nothing until it fills.
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunkSize));
    chunkUsed_ = 0;
  }
  const uint32_t offset = uint32_t(((chunks_.size() - 1) << kChunkBits) | chunkUsed_);
  char* p = chunks_.back().get() + chunkUsed_;
  if (prefix == 1) {
    p[0] = char(name.size());
  } else {
    p[0] = char(0x80 | (name.size() >> 8));
    p[1] = char(name.size() & 0xFF);
  }
  std::memcpy(p + prefix, name.data(), name.size());
  chunkUsed_ += prefix + name.size();
  return offset;
}

// Whether the arena can take every name of a list even if none is present yet, so that a list is
// either added whole or refused.
bool ListIndex::fitsInArena(std::span<const ListDomain> items) const {
  size_t bytes = 0;
  for (const ListDomain& item : items) {
    if (item.Domain.size() <= kMaxNameLength) bytes += lengthPrefixSize(item.Domain.size()) + item.Domain.size();
  }
  // A chunk is left when the next name does not fit, so each holds at least this much.
  const size_t perChunk = kChunkSize - kMaxStoredSize;
  const size_t chunksNeeded = (bytes + perChunk - 1) / perChunk + 1;
  return chunks_.size() + chunksNeeded <= kMaxChunks;
}

void ListIndex::grow() {
  const size_t oldSize = slots_ ? mask_ + 1 : 0;
  const size_t newSize = oldSize ? oldSize * 2 : kFirstSlots;
  auto next = std::make_unique<uint64_t[]>(newSize);  // zeroed: every slot empty
  const size_t newMask = newSize - 1;
  const uint64_t seed = processSeed();
  for (size_t i = 0; i < oldSize; ++i) {
    const uint64_t slot = slots_[i];
    if (slot == 0) continue;
    size_t at = hashName(nameAt(uint32_t(slot)), seed) & newMask;
    while (next[at] != 0) at = (at + 1) & newMask;
    next[at] = slot;
  }
  slots_ = std::move(next);
  mask_ = newMask;
}

// ---- Filter -----------------------------------------------------------------------------------

struct Filter::Tables {
  std::shared_ptr<const RuleSet> rules;
  std::shared_ptr<const ListIndex> lists;
};

Filter::Filter(std::shared_ptr<const ListIndex> lists) {
  if (lists == nullptr) lists = std::make_shared<const ListIndex>();
  tables_ = std::make_shared<const Tables>(Tables{std::make_shared<const RuleSet>(), std::move(lists)});
}

Filter::~Filter() = default;

std::shared_ptr<const Filter::Tables> Filter::tables() const {
  std::shared_lock lock(mu_);
  return tables_;
}

void Filter::install(std::shared_ptr<const Tables> next) {
  {
    std::unique_lock lock(mu_);
    tables_.swap(next);
  }
  // The old tables are released here, after the lock, or by the last check still using them.
}

void Filter::SetRules(const RuleTable& rules) {
  auto built = buildRuleSet(rules);
  std::lock_guard writer(writer_);
  install(std::make_shared<const Tables>(Tables{std::move(built), tables_->lists}));
}

void Filter::SetLists(std::shared_ptr<const ListIndex> lists) {
  if (lists == nullptr) lists = std::make_shared<const ListIndex>();
  std::lock_guard writer(writer_);
  install(std::make_shared<const Tables>(Tables{tables_->rules, std::move(lists)}));
}

size_t Filter::ListDomainCount() const { return tables()->lists->Len(); }

Verdict Filter::Check(std::string_view name) const {
  const std::shared_ptr<const Tables> current = tables();
  const RuleSet& rules = *current->rules;
  if (!rules.empty()) {
    const RuleKind* kind = nullptr;
    std::string_view ruleDomain;
    parents(name, [&](std::string_view candidate) {
      auto it = rules.find(candidate);
      if (it == rules.end()) return false;
      kind = &it->second;
      ruleDomain = candidate;
      return true;
    });
    if (kind != nullptr) {
      return makeVerdict(*kind == RuleKind::Allow ? kVerdictAllowed : kVerdictBlockedByRule, ruleDomain);
    }
  }
  if (const std::string* list = current->lists->lookup(name)) {
    return makeVerdict(kVerdictBlockedByList, *list);
  }
  return Verdict{};
}

std::shared_ptr<ListIndex> NewListIndex() { return std::make_shared<ListIndex>(); }

std::unique_ptr<Filter> NewFilter(std::shared_ptr<const ListIndex> lists) {
  return std::make_unique<Filter>(std::move(lists));
}

}  // namespace brelvane
