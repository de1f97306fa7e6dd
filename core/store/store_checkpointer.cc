#include "core/store/store_checkpointer.h"

#include "core/base/log.h"

namespace brelvane {

Checkpointer::Checkpointer(Database connection)
    : db_(std::move(connection)), thread_([this](std::stop_token stop) { run(stop); }) {}

Checkpointer::~Checkpointer() {
  Stop();
}

void Checkpointer::Request() {
  *Locked(requested_) = true;
  wake_.notify_one();
}

void Checkpointer::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  db_.Close();
}

void Checkpointer::run(std::stop_token stop) {
  for (;;) {
    {
      Locked requested(requested_);
      if (!wake_.wait(requested.guard(), stop, [&] { return *requested; })) return;
      *requested = false;
    }
    // A failure (another checkpoint under way, a reader on an old snapshot) leaves the pages in
    // the log for the next pass; nothing is lost.
    if (Result<void> done = db_.Checkpoint(); !done) LogDebug("checkpoint: " + done.error());
  }
}

}  // namespace brelvane
