// Waiting on a socket against an absolute deadline. Every wait polls for the time left until the
// deadline, so a peer that trickles one byte at a time cannot stretch an exchange; callers fix
// the deadline once per exchange, never per read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brelvane {

// Milliseconds on the steady clock: the time base of every deadline here.
int64_t steadyMS();

// Waits until fd is ready for `events` (or has hung up or failed) or the deadline passes. False
// on time-out, on a closed descriptor and on a poll failure.
bool waitReady(int fd, short events, int64_t deadlineMS);

// Reads exactly size bytes. False on time-out, end of stream or a read error.
bool readFull(int fd, uint8_t* data, size_t size, int64_t deadlineMS);

// Writes all size bytes (without raising SIGPIPE). False on time-out or a write error.
bool writeFull(int fd, const uint8_t* data, size_t size, int64_t deadlineMS);

}  // namespace brelvane
