// Hash tables for counting scans over many rows: text to value, and a set of 64-bit keys.
//
// A scan makes one lookup per row in a table of tens of thousands of names while the rows it
// reads keep pushing that table out of the cache, so what decides the speed is the cache misses
// per lookup. std::unordered_map<std::string, V> costs four (bucket, node, string buffer, value);
// a TextTable slot holds the hash, where the text lies in one arena and the value itself, so a
// hit costs the slot and a few bytes of the arena. Texts are compared in full: no crafted text
// can share another's value by sharing its hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvane {

// Text to Value, open addressing with linear probing, at most half full. Views handed out by
// ForEach stay valid until the next insertion.
template <class Value>
class TextTable {
 public:
  TextTable() : slots_(1024) {}

  // The text's value, value-initialised on first sight.
  Value& operator[](std::string_view text) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    text = text.substr(0, kMaxSize);
    uint64_t hash = std::hash<std::string_view>{}(text);
    uint64_t mark = hash | 1;  // 0 marks an empty slot
    size_t at = home(mark);
    for (; slots_[at].Mark != 0; at = next(at)) {
      if (slots_[at].Mark == mark && textOf(slots_[at]) == text) return slots_[at].Data;
    }
    Slot& slot = slots_[at];
    slot.Mark = mark;
    slot.Where = static_cast<uint64_t>(arena_.size()) << kSizeBits | text.size();
    slot.Data = Value{};
    arena_.append(text);
    ++size_;
    return slot.Data;
  }

  // The text's value, or null when the table does not hold it; never inserts.
  const Value* Find(std::string_view text) const {
    text = text.substr(0, kMaxSize);
    uint64_t mark = std::hash<std::string_view>{}(text) | 1;
    for (size_t at = home(mark); slots_[at].Mark != 0; at = next(at)) {
      if (slots_[at].Mark == mark && textOf(slots_[at]) == text) return &slots_[at].Data;
    }
    return nullptr;
  }

  size_t Size() const { return size_; }

  // Calls visit(text, value) for every entry, in no defined order.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (const Slot& slot : slots_) {
      if (slot.Mark != 0) visit(textOf(slot), slot.Data);
    }
  }

 private:
  // DNS names and client addresses are far shorter; a longer text counts by its first 16 MB.
  static constexpr int kSizeBits = 24;
  static constexpr size_t kMaxSize = (size_t{1} << kSizeBits) - 1;

  struct Slot {
    uint64_t Mark = 0;   // the text's hash with the lowest bit set; 0 when empty
    uint64_t Where = 0;  // offset in the arena << kSizeBits | size
    Value Data{};
  };

  // Linear probing from the slot the hash names (its lowest bit is the mark's, always 1).
  size_t home(uint64_t mark) const { return (mark >> 1) & (slots_.size() - 1); }
  size_t next(size_t at) const { return (at + 1) & (slots_.size() - 1); }
  std::string_view textOf(const Slot& slot) const {
    return std::string_view(arena_).substr(slot.Where >> kSizeBits, slot.Where & kMaxSize);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    for (Slot& slot : old) {
      if (slot.Mark == 0) continue;
      size_t at = home(slot.Mark);
      while (slots_[at].Mark != 0) at = next(at);
      slots_[at] = std::move(slot);
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  std::string arena_;
};

// A set of 64-bit keys that never holds ~0 (the empty mark), in one open-addressing array.
class KeySet {
 public:
  KeySet() : slots_(1024, kEmpty) {}

  // True when the key was not in the set yet.
  bool Insert(uint64_t key) {
    size_t mask = slots_.size() - 1;
    size_t at = mix(key) & mask;
    while (slots_[at] != kEmpty) {
      if (slots_[at] == key) return false;
      at = (at + 1) & mask;
    }
    slots_[at] = key;
    if (++size_ * 2 > slots_.size()) grow();
    return true;
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  static uint64_t mix(uint64_t key) {  // the finaliser of MurmurHash3
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    key *= 0xc4ceb9fe1a85ec53ULL;
    return key ^ (key >> 33);
  }
  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, kEmpty);
    size_t mask = slots_.size() - 1;
    for (uint64_t key : old) {
      if (key == kEmpty) continue;
      size_t at = mix(key) & mask;
      while (slots_[at] != kEmpty) at = (at + 1) & mask;
      slots_[at] = key;
    }
  }

  std::vector<uint64_t> slots_;
  size_t size_ = 0;
};

}  // namespace brelvane
