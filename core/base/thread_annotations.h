// Clang's thread-safety annotations, so the compiler checks which lock guards which field and
// which functions need a lock held. They compile to nothing elsewhere (GCC); the `tsa` preset
// builds with clang and -Werror=thread-safety to check them.
//
// Lock order of the whole program. A thread holding a lock takes only locks of a later rank;
// locks of one rank are never held together.
//   1. The engine's operation locks, which serialise one kind of change each and are taken with
//      no other lock held: ProtectionControl::changeMu_ (a change of the system's DNS settings,
//      across its tool runs), Engine::rebuildMu_ (a rebuild of the filter's list index),
//      Reports::rulesMu_ (a rule's write through the install of the table read after it),
//      ListFiles::mutex() (a list's row and its file, from a download's check through the write,
//      and across a removal), AlertDesk::summaryMu_ (a summary alert's count in the gate, its
//      insert-or-update and its notice; the notifier it calls takes only leaves).
//   2. The engine's shared state: state_. (network_ is a snapshot that readers take without a
//      lock; a change publishes a new value under the snapshot's own lock, Snapshot::mu_, a leaf.)
//   3. The filter's installer (Filter::writer_), under rebuildMu_ or Reports::rulesMu_.
//   4. The store's writer connection (Store::db_): the innermost lock that others are held around.
//   Leaves, taken last and holding nothing inside: the protection record (ProtectionControl's
//   state_), the log queue's rings and its bell (LogQueue::bellMu_), every Snapshot::mu_, curl's
//   share locks (CurlShare::locks_, taken and let go by curl), the store's reader pool and the
//   checkpointer's request; the answer memory, host-name and neighbour caches, refresh gate,
//   forget timer, alert gate's hour, notifier, security alerts of the day and router override;
//   the slot pools' worker lists, the refresh outcome queue, the tray's kick, the kept services,
//   the log sink, the kit's work queues, the web interface's page sessions
//   (PageSessions::table_), the encrypted client's inbox and the stop source of the
//   protection's tool runs (StoppableRunner::current_).
// The DNS receive loops take no lock of ranks 1 to 4 but network_, and answer blocked names to
// loopback clients without any. A new lock goes into this list when it is added.
#pragma once

#if defined(__clang__)
#define BV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define BV_CAPABILITY(name) BV_THREAD_ANNOTATION(capability(name))
// An object that holds a lock from its construction to its destruction.
#define BV_SCOPED_CAPABILITY BV_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define BV_GUARDED_BY(lock) BV_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target is read or written only with the lock held.
#define BV_PT_GUARDED_BY(lock) BV_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function called only with the locks held (exclusively, or at least shared).
#define BV_REQUIRES(...) BV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define BV_REQUIRES_SHARED(...) BV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function that takes or gives back the locks (none named: the object itself).
#define BV_ACQUIRE(...) BV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define BV_ACQUIRE_SHARED(...) BV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define BV_RELEASE(...) BV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define BV_RELEASE_SHARED(...) BV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define BV_RELEASE_GENERIC(...) BV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define BV_TRY_ACQUIRE(...) BV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that must not be called with the locks held (it takes them itself).
#define BV_EXCLUDES(...) BV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns a reference to the lock named, so callers may lock it by that name.
#define BV_RETURN_CAPABILITY(lock) BV_THREAD_ANNOTATION(lock_returned(lock))
// A function whose locking the analysis cannot follow (a lock handed out or taken over);
// each use says why beside it.
#define BV_NO_THREAD_SAFETY_ANALYSIS BV_THREAD_ANNOTATION(no_thread_safety_analysis)
