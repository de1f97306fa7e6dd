// The downloaded block lists on disk: one "<id>.txt" file per list in the data folder's "lists"
// folder, each written whole under a temporary name and renamed into place, so the next rebuild
// of the list index reads the old content or the new one, never a part.
//
// A list's row in the store and its file belong together: mutex() is held (a MutexLock) from a
// download's check that its list still has the downloaded address through the file's write and
// the row's update, and across a list's removal, so a removed list's id, given to a list added
// since, never gets the old list's file. It is taken with no other engine lock held and takes
// only the store inside. Write and Remove require it, so the compiler finds a caller without it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/mutex.h"
#include "core/base/result.h"
#include "core/base/thread_annotations.h"

namespace brelvane {

class ListFiles {
 public:
  explicit ListFiles(std::string folder) : folder_(std::move(folder)) {}

  const std::string& Folder() const { return folder_; }
  // The file of the list with this id.
  std::string Path(int64_t id) const;
  // Replaces the list's file whole with the body.
  Result<void> Write(int64_t id, std::string_view body) const BV_REQUIRES(mu_);
  // Removes the list's file; a missing one is no error.
  void Remove(int64_t id) const BV_REQUIRES(mu_);
  // Deletes the list files whose id is not known. The folder is listed first and the ids read
  // after it, so a list added meanwhile, whose file may already be in the listing, is kept.
  void Sweep(const std::function<std::optional<std::set<int64_t>>()>& knownIds) const;

  // Ties a list's row to its file while held (see above).
  Mutex& mutex() const BV_RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  const std::string folder_;
  mutable Mutex mu_;
};

}  // namespace brelvane
