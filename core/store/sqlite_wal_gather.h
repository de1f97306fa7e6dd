// A SQLite VFS over the platform's default one that gathers the write-ahead log's appends into
// large writes. SQLite writes each frame of a commit as two small writes (a 24-byte header, then
// the page), so a commit that touches 450 pages costs 900 system calls; through this VFS it
// costs a handful. Everything else passes straight through to the default VFS, so connections
// through it and through the default one share the same files and locks.
//
// Why holding writes back is safe: only appends at the log's end are held, and all of them are
// written before the write that completes a commit frame returns. SQLite publishes a commit to
// other connections only after that write, so no reader can look for a frame that is not yet in
// the file, and a failed write fails the commit as it would without this VFS. Reads, syncs,
// size queries, truncation, file controls, closing and every write that is not an append write
// out what is held first, so SQLite never finds the file without its own earlier writes.
#pragma once

namespace brelvane {

// The VFS name to open a connection with; registers the VFS on the first call. Null when SQLite
// has no default VFS to wrap, or refused the registration (then open with the default VFS).
const char* WalGatherVfs();

}  // namespace brelvane
