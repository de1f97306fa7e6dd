// Misuses of the locks that the thread-safety check must reject, each marked with the diagnostic
// clang gives for the line below the mark. The lock check of scripts/test.sh compiles this file
// with -verify: it fails when a marked line is accepted (the annotations lost their effect) or
// when anything else is reported.
#include "core/base/guarded.h"
#include "core/base/mutex.h"
#include "core/engine/list_files.h"

namespace brelvane {

struct Counter {
  Mutex mu;
  int value BV_GUARDED_BY(mu) = 0;
  SharedMutex tableMu;
  int table BV_GUARDED_BY(tableMu) = 0;
};

void unlocked(Counter& c) {
  // expected-error@+1 {{writing variable 'value' requires holding mutex 'c.mu' exclusively}}
  c.value = 1;
}

void lockedThenLetGo(Counter& c) {
  MutexLock lock(c.mu);
  c.value = 1;
  lock.Unlock();
  // expected-error@+1 {{writing variable 'value' requires holding mutex 'c.mu' exclusively}}
  c.value = 2;
}

int readShared(Counter& c) {
  ReaderLock lock(c.tableMu);
  // expected-error@+1 {{writing variable 'table' requires holding shared mutex 'c.tableMu'}}
  c.table = 1;
  return c.table;
}

void writeExclusive(Counter& c) {
  WriterLock lock(c.tableMu);
  c.table = 1;
}

struct Config {
  int port = 0;
};

// A holder keeps its Guarded locked from its declaration to the end of its scope.
void takenTwice(Guarded<Config>& config) {
  // expected-note@+1 {{mutex acquired here}}
  Locked first(config);
  // expected-error@+1 {{acquiring mutex 'config' that is already held}}
  Locked second(config);
}

void needsConfig(Guarded<Config>& config) BV_REQUIRES(config);

void calledWithoutTheHolder(Guarded<Config>& config) {
  // expected-error@+1 {{calling function 'needsConfig' requires holding mutex 'config'}}
  needsConfig(config);
}

void calledAfterTheHolderLetGo(Guarded<Config>& config) {
  Locked held(config);
  needsConfig(config);
  held.Unlock();
  // expected-error@+1 {{calling function 'needsConfig' requires holding mutex 'config'}}
  needsConfig(config);
}

// A pointer or reference to the value does not outlive its holder.
Config* keptAfterItsHolder(Guarded<Config>& config) {
  Locked held(config);
  // expected-error@+1 {{address of stack memory associated with local variable 'held'}}
  return &*held;
}

int keptPastTheExpression(Guarded<Config>& config) {
  // expected-error@+1 {{temporary bound to local reference 'kept' will be destroyed}}
  Config& kept = *Locked(config);
  return kept.port;
}

// A holder the analysis did not see being made (one a function returns) is not a holder.
Locked<Guarded<Config>> handedOut(Guarded<Config>& config) {
  return Locked(config);
}

int heldElsewhere(Guarded<Config>& config) {
  Locked held = handedOut(config);
  // expected-error@+1 {{releasing mutex 'held' that was not held}}
  return held->port;
}

void listFileWithoutItsHold(ListFiles& files) {
  // expected-error@+1 {{calling function 'Remove' requires holding mutex 'files.mu_'}}
  files.Remove(1);
}

void listFileWithItsHold(ListFiles& files) {
  MutexLock hold(files.mutex());
  files.Remove(1);
  (void)files.Write(1, "a.example\n");
}

}  // namespace brelvane
