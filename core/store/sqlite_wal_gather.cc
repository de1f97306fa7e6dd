#include "core/store/sqlite_wal_gather.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace brelvane {
namespace {

// The unix VFS writes at most 128 KiB - 1 bytes in one call; a run is written out before it
// grows past this.
constexpr size_t kHeldMax = 124 * 1024;
// The log's own header is written at offset 0 whenever the log starts over; each frame is a
// header of this size (bytes 4-7: the database size in pages for a commit frame, else 0),
// written on its own, then the page.
constexpr int kFrameHeaderSize = 24;
constexpr sqlite3_int64 kLogHeaderSize = 32;

sqlite3_vfs* base = nullptr;  // the default VFS, set once before registration

// SQLite allocates this record (with the wrapped file right behind it) and zeroes nothing:
// xOpen fills every field.
struct GatherFile {
  sqlite3_file file;  // first, so SQLite's pointer is ours
  sqlite3_file* real;
  // Write-ahead log files only:
  char* held;  // appends not yet written, heldSize bytes from heldAt
  size_t heldSize;
  sqlite3_int64 heldAt;
  sqlite3_int64 appendAt;   // where the log's next append goes, as far as we know
  bool commitFrameStarted;  // the last held write is the header of a commit frame
};

GatherFile* of(sqlite3_file* f) {
  return reinterpret_cast<GatherFile*>(f);
}
sqlite3_file* real(sqlite3_file* f) {
  return of(f)->real;
}

int writeHeld(GatherFile* f) {
  if (f->heldSize == 0) return SQLITE_OK;
  int size = static_cast<int>(f->heldSize);
  f->heldSize = 0;
  return f->real->pMethods->xWrite(f->real, f->held, size, f->heldAt);
}

bool isCommitFrameHeader(const void* data) {
  const unsigned char* h = static_cast<const unsigned char*>(data);
  return (h[4] | h[5] | h[6] | h[7]) != 0;
}

// ---- io methods ----

int fClose(sqlite3_file* f) {
  GatherFile* g = of(f);
  int written = writeHeld(g);
  int closed = g->real->pMethods ? g->real->pMethods->xClose(g->real) : SQLITE_OK;
  sqlite3_free(g->held);
  g->held = nullptr;
  return written != SQLITE_OK ? written : closed;
}

int fRead(sqlite3_file* f, void* out, int size, sqlite3_int64 offset) {
  if (int rc = writeHeld(of(f)); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xRead(real(f), out, size, offset);
}

// Appends gather again right behind this write: after a rewrite inside the log, or where
// another connection left the log's end (it may have started the log over).
int writeThrough(GatherFile* g, const void* data, int size, sqlite3_int64 offset) {
  if (int rc = writeHeld(g); rc != SQLITE_OK) return rc;
  int rc = g->real->pMethods->xWrite(g->real, data, size, offset);
  if (rc == SQLITE_OK) g->appendAt = offset + size;
  return rc;
}

int hold(GatherFile* g, const void* data, int size, sqlite3_int64 offset) {
  if (g->heldSize + static_cast<size_t>(size) > kHeldMax) {
    if (int rc = writeHeld(g); rc != SQLITE_OK) return rc;
  }
  if (g->heldSize == 0) g->heldAt = offset;
  std::memcpy(g->held + g->heldSize, data, static_cast<size_t>(size));
  g->heldSize += static_cast<size_t>(size);
  g->appendAt = offset + size;  // held bytes always end where the next append goes
  return SQLITE_OK;
}

int fWrite(sqlite3_file* f, const void* data, int size, sqlite3_int64 offset) {
  GatherFile* g = of(f);
  if (!g->held) return g->real->pMethods->xWrite(g->real, data, size, offset);
  const bool frameHeader = size == kFrameHeaderSize && offset >= kLogHeaderSize;
  // The page that follows a commit frame's header completes the commit.
  const bool endsCommit = !frameHeader && g->commitFrameStarted;
  g->commitFrameStarted = frameHeader && isCommitFrameHeader(data);
  // Rewrites inside the log (checksums redone after a page was written twice in one
  // transaction, frames of a rolled-back transaction written again) go out at once, in order.
  const bool append = offset == g->appendAt && size > 0 && static_cast<size_t>(size) <= kHeldMax;
  int rc = append ? hold(g, data, size, offset) : writeThrough(g, data, size, offset);
  // The commit is whole in the file before SQLite publishes it to other connections.
  if (rc == SQLITE_OK && endsCommit) rc = writeHeld(g);
  return rc;
}

int fTruncate(sqlite3_file* f, sqlite3_int64 size) {
  GatherFile* g = of(f);
  if (int rc = writeHeld(g); rc != SQLITE_OK) return rc;
  int rc = g->real->pMethods->xTruncate(g->real, size);
  if (rc == SQLITE_OK) g->appendAt = std::min(g->appendAt, size);
  return rc;
}

int fSync(sqlite3_file* f, int flags) {
  if (int rc = writeHeld(of(f)); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xSync(real(f), flags);
}

int fFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = writeHeld(of(f)); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFileSize(real(f), size);
}

int fLock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xLock(real(f), level);
}
int fUnlock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xUnlock(real(f), level);
}
int fCheckReservedLock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}

int fFileControl(sqlite3_file* f, int op, void* arg) {
  if (int rc = writeHeld(of(f)); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}

int fSectorSize(sqlite3_file* f) {
  return real(f)->pMethods->xSectorSize(real(f));
}
int fDeviceCharacteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}

// Shared memory and memory mapping, when the wrapped file has them (version 2 and 3).
int fShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (real(f)->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int fShmLock(sqlite3_file* f, int offset, int n, int flags) {
  if (real(f)->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void fShmBarrier(sqlite3_file* f) {
  if (real(f)->pMethods->iVersion >= 2) real(f)->pMethods->xShmBarrier(real(f));
}
int fShmUnmap(sqlite3_file* f, int deleteFlag) {
  if (real(f)->pMethods->iVersion < 2) return SQLITE_OK;
  return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}
int fFetch(sqlite3_file* f, sqlite3_int64 offset, int size, void** out) {
  if (real(f)->pMethods->iVersion < 3) {
    *out = nullptr;  // no mapping: SQLite reads instead
    return SQLITE_OK;
  }
  return real(f)->pMethods->xFetch(real(f), offset, size, out);
}
int fUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  if (real(f)->pMethods->iVersion < 3) return SQLITE_OK;
  return real(f)->pMethods->xUnfetch(real(f), offset, page);
}

const sqlite3_io_methods kMethods = {
    3,
    fClose,
    fRead,
    fWrite,
    fTruncate,
    fSync,
    fFileSize,
    fLock,
    fUnlock,
    fCheckReservedLock,
    fFileControl,
    fSectorSize,
    fDeviceCharacteristics,
    fShmMap,
    fShmLock,
    fShmBarrier,
    fShmUnmap,
    fFetch,
    fUnfetch,
};

// ---- vfs methods: open wraps, the rest forward ----

int vOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  GatherFile* g = of(file);
  g->file.pMethods = nullptr;
  g->real = reinterpret_cast<sqlite3_file*>(g + 1);
  g->held = nullptr;
  g->heldSize = 0;
  g->heldAt = 0;
  g->appendAt = 0;
  g->commitFrameStarted = false;
  if ((flags & SQLITE_OPEN_WAL) != 0) {
    g->held = static_cast<char*>(sqlite3_malloc(static_cast<int>(kHeldMax)));
    if (!g->held) return SQLITE_NOMEM;
  }
  int rc = base->xOpen(base, name, g->real, flags, outFlags);
  if (rc != SQLITE_OK || !g->real->pMethods) {
    if (g->real->pMethods) g->real->pMethods->xClose(g->real);
    sqlite3_free(g->held);
    g->held = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  g->file.pMethods = &kMethods;
  return SQLITE_OK;
}

int vDelete(sqlite3_vfs*, const char* name, int syncDir) {
  return base->xDelete(base, name, syncDir);
}
int vAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base->xAccess(base, name, flags, out);
}
int vFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base->xFullPathname(base, name, size, out);
}
void* vDlOpen(sqlite3_vfs*, const char* name) {
  return base->xDlOpen(base, name);
}
void vDlError(sqlite3_vfs*, int size, char* out) {
  base->xDlError(base, size, out);
}
void (*vDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return base->xDlSym(base, handle, symbol);
}
void vDlClose(sqlite3_vfs*, void* handle) {
  base->xDlClose(base, handle);
}
int vRandomness(sqlite3_vfs*, int size, char* out) {
  return base->xRandomness(base, size, out);
}
int vSleep(sqlite3_vfs*, int micros) {
  return base->xSleep(base, micros);
}
int vCurrentTime(sqlite3_vfs*, double* out) {
  return base->xCurrentTime(base, out);
}
int vGetLastError(sqlite3_vfs*, int size, char* out) {
  return base->xGetLastError(base, size, out);
}
int vCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return base->xCurrentTimeInt64(base, out);
}
int vSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return base->xSetSystemCall(base, name, call);
}
sqlite3_syscall_ptr vGetSystemCall(sqlite3_vfs*, const char* name) {
  return base->xGetSystemCall(base, name);
}
const char* vNextSystemCall(sqlite3_vfs*, const char* name) {
  return base->xNextSystemCall(base, name);
}

const char* registerGatherVfs() {
  static sqlite3_vfs vfs;
  base = sqlite3_vfs_find(nullptr);
  if (!base) return nullptr;
  vfs.iVersion = std::min(base->iVersion, 3);
  vfs.szOsFile = static_cast<int>(sizeof(GatherFile)) + base->szOsFile;
  vfs.mxPathname = base->mxPathname;
  vfs.zName = "brelvane-wal-gather";
  vfs.xOpen = vOpen;
  vfs.xDelete = vDelete;
  vfs.xAccess = vAccess;
  vfs.xFullPathname = vFullPathname;
  vfs.xDlOpen = base->xDlOpen ? vDlOpen : nullptr;
  vfs.xDlError = base->xDlError ? vDlError : nullptr;
  vfs.xDlSym = base->xDlSym ? vDlSym : nullptr;
  vfs.xDlClose = base->xDlClose ? vDlClose : nullptr;
  vfs.xRandomness = vRandomness;
  vfs.xSleep = vSleep;
  vfs.xCurrentTime = vCurrentTime;
  vfs.xGetLastError = vGetLastError;
  if (vfs.iVersion >= 2)
    vfs.xCurrentTimeInt64 = base->xCurrentTimeInt64 ? vCurrentTimeInt64 : nullptr;
  if (vfs.iVersion >= 3) {
    vfs.xSetSystemCall = base->xSetSystemCall ? vSetSystemCall : nullptr;
    vfs.xGetSystemCall = base->xGetSystemCall ? vGetSystemCall : nullptr;
    vfs.xNextSystemCall = base->xNextSystemCall ? vNextSystemCall : nullptr;
  }
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return vfs.zName;
}

}  // namespace

const char* WalGatherVfs() {
  static const char* const name = registerGatherVfs();
  return name;
}

}  // namespace brelvane
