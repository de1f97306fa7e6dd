// Copying the write-ahead log into the database file, on a thread and a connection of its own.
// A checkpoint copies every page the log holds into the database file and syncs both files: up
// to a second of disk work while the log writer is busy. Done on the writer's thread it stalled
// the inserts for that long; here the writer only asks for one and goes on committing. A passive
// checkpoint takes none of the locks a commit needs, so the two run side by side; what the
// writer commits meanwhile waits for the next pass. Internal to the store.
#pragma once

#include <condition_variable>
#include <thread>

#include "core/base/guarded.h"
#include "core/store/sqlite.h"

namespace brelvane {

class Checkpointer {
 public:
  explicit Checkpointer(Database connection);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Asks for a pass over the log as it stands; never waits. Requests that come while a pass
  // runs make one more pass after it.
  void Request();
  // Ends the thread (after a pass under way) and closes the connection. Safe to call twice.
  void Stop();

 private:
  void run(std::stop_token stop);

  Guarded<bool> requested_;
  std::condition_variable_any wake_;  // waits on requested_'s lock
  Database db_;                       // the thread's alone
  std::jthread thread_;
};

}  // namespace brelvane
