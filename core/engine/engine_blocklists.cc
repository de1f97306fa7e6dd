// Block-list management: the cached list files, the index built from them, refreshing lists from
// their addresses, and adding, removing, enabling and disabling lists.
//
// The filter always blocks from what is on disk: a list whose download fails keeps blocking with
// the names of its last good download. Rebuilds run one at a time from reading the lists to the
// orphan sweep, so an older rebuild never installs over a newer one.

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/files.h"
#include "core/base/guarded.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/engine/engine.h"
#include "core/lists/lists.h"

namespace brelvane {

namespace {

constexpr int64_t kListFreshMS = 259'200'000;  // 3 days

// Starts the forget timer when it goes out of scope, so every exit of a list change does.
class ForgetOnExit {
 public:
  explicit ForgetOnExit(std::function<void()> forget) : forget_(std::move(forget)) {}
  ~ForgetOnExit() { forget_(); }
  ForgetOnExit(const ForgetOnExit&) = delete;
  ForgetOnExit& operator=(const ForgetOnExit&) = delete;

 private:
  std::function<void()> forget_;
};

// Length of the UTF-8 sequence starting at text[i] and its code point; 0 when it is not valid.
size_t decodeUTF8(std::string_view text, size_t i, uint32_t* codePoint) {
  const size_t length = Utf8SequenceLength(text, i);
  if (length == 0) return 0;
  static constexpr uint8_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t value = static_cast<uint8_t>(text[i]) & kLeadBits[length];
  for (size_t k = 1; k < length; ++k) {
    value = (value << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
  }
  *codePoint = value;
  return length;
}

// Code points that are shown escaped rather than as themselves: controls, and the spaces and
// format characters that would make a quoted text look different from what it holds.
bool invisible(uint32_t c) {
  return (c >= 0x80 && c <= 0xA0) || c == 0xAD || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// The backslash escape of a byte that has a short one.
std::optional<std::string_view> namedEscape(uint8_t c) {
  static constexpr std::pair<char, std::string_view> kEscapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
      {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}, {'\v', "\\v"}};
  for (const auto& [byte, escape] : kEscapes) {
    if (static_cast<uint8_t>(byte) == c) return escape;
  }
  return std::nullopt;
}

// The text as a double-quoted literal with backslash escapes, so a category the user gave shows
// exactly what it held (blanks, controls and invalid bytes included).
std::string quoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      if (std::optional<std::string_view> escape = namedEscape(c)) {
        quoted += *escape;
      } else if (c < 0x20 || c == 0x7F) {
        quoted += "\\x";
        quoted += kHex[c >> 4];
        quoted += kHex[c & 0x0F];
      } else {
        quoted += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t codePoint = 0;
    size_t length = decodeUTF8(text, i, &codePoint);
    if (length == 0) {
      quoted += "\\x";
      quoted += kHex[c >> 4];
      quoted += kHex[c & 0x0F];
      ++i;
      continue;
    }
    if (invisible(codePoint)) {
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(codePoint));
      quoted += escape;
    } else {
      quoted.append(text.substr(i, length));
    }
    i += length;
  }
  quoted += "\"";
  return quoted;
}

bool isListCategory(std::string_view category) {
  return std::find(std::begin(kListCategories), std::end(kListCategories), category) !=
         std::end(kListCategories);
}

// Where the refresh threads hand their outcomes to the refreshing thread.
class OutcomeQueue {
 public:
  void put(Engine::RefreshOutcome outcome) {
    Locked(outcomes_)->push_back(std::move(outcome));
    ready_.notify_one();
  }
  Engine::RefreshOutcome take() {
    Locked outcomes(outcomes_);
    ready_.wait(outcomes.guard(), [&] { return !outcomes->empty(); });
    Engine::RefreshOutcome outcome = std::move(outcomes->front());
    outcomes->pop_front();
    return outcome;
  }

 private:
  Guarded<std::deque<Engine::RefreshOutcome>> outcomes_;
  std::condition_variable ready_;  // waits on outcomes_' lock
};

}  // namespace

Result<std::vector<BlockList>> Engine::Lists() {
  return store_->Lists();
}

std::string Engine::listPath(int64_t id) const {
  return listFiles_.Path(id);
}

Result<void> Engine::RebuildListIndex() {
  MutexLock rebuild(rebuildMu_);
  Result<std::vector<BlockList>> lists = store_->Lists();
  BV_RETURN_IF_ERROR(lists);

  std::shared_ptr<ListIndex> index = NewListIndex();
  std::vector<std::string> security;
  for (const BlockList& list : *lists) {
    if (list.Category == "security") security.push_back(list.Name);
    if (!list.Enabled) continue;
    // A list without a readable file contributes no names until its next download.
    std::optional<std::string> text = ReadWholeFile(listPath(list.ID));
    if (!text) continue;
    ParsedList parsed = ParseList(std::move(*text));
    // Refused only beyond 65,536 lists or 4 GiB of names; the lists added so far still block.
    (void)index->Add(list.Name, parsed.Domains(),
                     list.Category == "security" ? ListKind::Security : ListKind::Ordinary);
  }

  Locked(state_)->securityLists = std::move(security);
  filter_->SetLists(std::move(index));
  sweepOrphanLists();
  return Ok();
}

void Engine::sweepOrphanLists() {
  listFiles_.Sweep([this]() -> std::optional<std::set<int64_t>> {
    Result<std::vector<BlockList>> lists = store_->Lists();
    if (!lists) return std::nullopt;
    std::set<int64_t> known;
    for (const BlockList& list : *lists) known.insert(list.ID);
    return known;
  });
}

Result<void> Engine::RefreshLists(std::stop_token stop, bool force) {
  // The running refresh makes one more pass for this request; the caller does not wait.
  if (!refreshGate_.TryStart(force)) return Ok();

  Result<void> first;
  std::optional<bool> passForced = force;
  while (passForced) {
    Result<void> pass = refreshPass(stop, *passForced);
    if (first.ok() && !pass.ok()) first = pass;
    passForced = refreshGate_.NextPass(stop.stop_requested());
  }
  return first;
}

// Every enabled list downloads at once on its own thread; each outcome that changed a list file
// rebuilds the index at once, on this thread, so the filter gains each list's names as soon as
// they are stored. The first error wins, a rebuild's before its outcome's own.
Result<void> Engine::refreshPass(std::stop_token stop, bool force) {
  Result<std::vector<BlockList>> lists = store_->Lists();
  BV_RETURN_IF_ERROR(lists);

  OutcomeQueue queue;
  std::vector<std::jthread> workers;
  size_t started = 0;
  for (const BlockList& list : *lists) {
    if (!list.Enabled) continue;
    ++started;
    try {
      workers.emplace_back(
          [this, &queue, stop, list, force] { queue.put(refreshOne(stop, list, force)); });
    } catch (const std::system_error&) {
      // No thread to be had: this list waits for its turn here instead.
      queue.put(refreshOne(stop, list, force));
    }
  }

  Result<void> first;
  for (size_t i = 0; i < started; ++i) {
    RefreshOutcome outcome = queue.take();
    if (outcome.changed) {
      Result<void> rebuilt = RebuildListIndex();
      if (first.ok() && !rebuilt.ok()) first = rebuilt;
    }
    if (first.ok() && !outcome.err.ok()) first = outcome.err;
  }
  return first;
}

Result<bool> Engine::stillListed(const BlockList& list) {
  Result<std::vector<BlockList>> lists = store_->Lists();
  BV_RETURN_IF_ERROR(lists);
  return std::ranges::any_of(*lists, [&](const BlockList& stored) {
    return stored.ID == list.ID && stored.URL == list.URL;
  });
}

Engine::RefreshOutcome Engine::refreshOne(std::stop_token stop, const BlockList& list, bool force) {
  const std::string path = listPath(list.ID);
  // A download time in the future (the clock was set back) proves nothing: the list is stale.
  const int64_t age = list.UpdatedAt ? now() - *list.UpdatedAt : -1;
  const bool fresh = age >= 0 && age < kListFreshMS;
  if (!force && fresh && PathExists(path)) return {};

  // Download failures are recorded on the list, never returned; its old file stays in force.
  Result<std::string> body = platform_.download(stop, list.URL);
  const size_t names = body ? ParseList(std::string(*body)).size() : 0;

  // The list may have been removed while it downloaded and its id given to a list added since:
  // the outcome belongs to the list only while it still has the address that was downloaded.
  MutexLock files(listFiles_.mutex());
  Result<bool> current = stillListed(list);
  if (!current) return {false, current.failure()};
  if (!*current) return {};
  if (!body || names == 0) {
    const std::string why = body ? kEmptyListError : body.error();
    if (Result<void> noted = store_->ListFailed(list.ID, why); !noted) {
      Logf("could not note that list %s failed (%s): %s", list.Name.c_str(), why.c_str(),
           noted.error().c_str());
    }
    return {};
  }

  if (Result<void> written = listFiles_.Write(list.ID, *body); !written) return {false, written};
  return {true, store_->ListRefreshed(list.ID, static_cast<int64_t>(names), now())};
}

Result<void> Engine::AddList(std::stop_token stop, std::string_view name, std::string_view url,
                             std::string_view category) {
  const std::string address(TrimSpace(url));
  if (!address.starts_with("https://") && !address.starts_with("http://")) {
    return Fail(ErrorKind::Invalid, kListAddressError);
  }
  const std::string_view chosen = category.empty() ? std::string_view("ads") : category;
  if (!isListCategory(chosen)) {
    return Fail(ErrorKind::Invalid,
                "Choose one of the categories: " + quoteText(category) + " isn't one of them");
  }
  std::string listName(TrimSpace(name));
  if (listName.empty()) listName = address;

  // A new list turns on and off with its category: one added to a category whose lists are all
  // off stays off, so the category does not read as on while its own lists stay off.
  Result<std::vector<BlockList>> lists = store_->Lists();
  BV_RETURN_IF_ERROR(lists);
  bool categoryHasLists = false;
  bool categoryOn = false;
  for (const BlockList& list : *lists) {
    const std::string_view counted =
        isListCategory(list.Category) ? std::string_view(list.Category) : std::string_view("ads");
    if (counted != chosen) continue;
    categoryHasLists = true;
    categoryOn = categoryOn || list.Enabled;
  }

  Result<int64_t> added =
      store_->AddList(listName, address, chosen, categoryOn || !categoryHasLists);
  if (!added) {
    if (added.kind() == ErrorKind::Exists) return Fail(ErrorKind::Exists, kListExistsError);
    return added.failure();
  }
  ForgetOnExit forget([this] { forgetAnswers(); });
  // The new list has no file, so this downloads it with every other list that is due.
  return RefreshLists(std::move(stop), false);
}

Result<void> Engine::RemoveList(int64_t id) {
  {
    MutexLock files(listFiles_.mutex());
    if (Result<void> removed = store_->RemoveList(id); !removed) return removed;
    listFiles_.Remove(id);
  }
  ForgetOnExit forget([this] { forgetAnswers(); });
  return RebuildListIndex();
}

Result<void> Engine::SetListEnabled(std::stop_token stop, int64_t id, bool on) {
  if (Result<void> stored = store_->SetListEnabled(id, on); !stored) return stored;
  ForgetOnExit forget([this] { forgetAnswers(); });
  Result<void> refreshed;
  if (on) refreshed = RefreshLists(std::move(stop), false);
  // Rebuilt whatever the refresh reported: a list whose file was fresh, and a list being
  // disabled, change the index only here.
  Result<void> rebuilt = RebuildListIndex();
  if (!refreshed) return refreshed;
  return rebuilt;
}

}  // namespace brelvane
