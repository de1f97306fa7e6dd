// Block-list text and its download. A list is plain text in any mix of three line forms: hosts-file
// lines ("0.0.0.0 ads.example"), one bare name per line, and adblock-style "||name^" (a wildcard:
// it covers every name below it). Comments ("#", "!") and exception lines ("@@") add nothing, and
// no line ever makes a parse fail: a name that is not a valid domain, is an address or is one of
// the local names simply vanishes.
//
// IsValidDomain is the one test of what counts as a domain name, shared by list entries, user
// rules, allowed sites and the block page's host.
//
// Download fetches a list over HTTP(S) through one client kept for the life of the process:
// 120 s per request, the environment's proxy honoured, TLS verified, redirects followed only to
// http and https and at most 10 times, the body capped at 100 MiB and invalid UTF-8 replaced.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/dns/filter_types.h"

namespace brelvane {

// The largest list Download accepts, in bytes (100 MiB).
inline constexpr size_t kListSizeCap = 104'857'600;
// Sent with every list download.
inline constexpr const char* kListUserAgent = "Brelvane/0.1";
// A list address that is not a web address (refused on adding and on download).
inline constexpr const char* kListAddressError =
    "The list address must start with https:// or http://";

// True for a name of at most 253 bytes with at least one dot, that is not an IPv4 or IPv6 address,
// whose labels have 1 to 63 bytes of letters, digits, "-" or "_". Letter case does not matter; a
// label may begin or end with "-", and a last label of digits is allowed.
bool IsValidDomain(std::string_view name);

// The names never taken from a list ("localhost", "broadcasthost", "ip6-loopback", ...), given in
// lower case. (The query decision's IsLocalName is the other test: names of the home network.)
bool IsListLocalName(std::string_view lowerName);

namespace lists_detail {
// Storage for millions of names: large blocks ask for transparent huge pages where the system
// offers them, since first touching 4 KiB pages otherwise costs more than the parse itself.
void* AllocateNames(size_t bytes);
void FreeNames(void* p, size_t bytes);

template <class T>
struct NameAllocator {
  using value_type = T;
  NameAllocator() = default;
  template <class U>
  NameAllocator(const NameAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateNames(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { FreeNames(p, n * sizeof(T)); }
  friend bool operator==(const NameAllocator&, const NameAllocator&) = default;
};
}  // namespace lists_detail

// The names of one list. It owns the text the names point into (held on the heap, so moving a
// ParsedList keeps every view valid); the names can only be borrowed from a ParsedList that lives
// on, never from a temporary.
class ParsedList {
 public:
  ParsedList() : text_(std::make_unique<std::string>()) {}
  ParsedList(ParsedList&&) noexcept = default;
  ParsedList& operator=(ParsedList&&) noexcept = default;
  ParsedList(const ParsedList&) = delete;
  ParsedList& operator=(const ParsedList&) = delete;

  // In the order of the lines, duplicates kept; each name lower case without a final dot.
  std::span<const ListDomain> Domains() const& { return domains_; }
  std::span<const ListDomain> Domains() const&& = delete;
  size_t size() const { return domains_.size(); }
  bool empty() const { return domains_.empty(); }

 private:
  friend ParsedList ParseList(std::string text);
  using Names = std::vector<ListDomain, lists_detail::NameAllocator<ListDomain>>;
  std::unique_ptr<std::string> text_;
  Names domains_;
};

// Takes a list's text and reads its names. The names are views into the text, which is kept (its
// names lower-cased in place) inside the result; pass the text with std::move to avoid a copy.
ParsedList ParseList(std::string text);

// The text with every run of bytes that is not valid UTF-8 replaced by U+FFFD. Valid text is
// returned as it came, without a copy.
std::string ReplaceInvalidUTF8(std::string text);

// Fetches a list. The address must begin with "https://" or "http://" exactly. Stopping `stop`
// ends the transfer within about a second. Errors carry the text the interface shows.
Result<std::string> Download(std::stop_token stop, std::string_view address);

}  // namespace brelvane
