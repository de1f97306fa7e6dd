// The published snapshot: whole values under concurrent changes, a held value staying whole, and
// one thread reading many snapshots of one type.
#include "core/base/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brelvane {
namespace {

// Two fields that every change keeps in step, and a text long enough to live on the heap: a
// reader that saw half of a change, or a freed value, breaks the pair.
struct Pair {
  int64_t a = 0;
  int64_t b = 0;
  std::string text = std::string(40, '0');
};

TEST(SnapshotTest, ReadersSeeWholeValuesInOrderWhileChangesArePublished) {
  Snapshot<Pair> snapshot;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int64_t> reads{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!done.load()) {
        auto value = snapshot.Read();
        ASSERT_EQ(value->b, 2 * value->a);
        ASSERT_EQ(value->text, std::string(40, static_cast<char>('0' + value->a % 10)));
        ASSERT_GE(value->a, last);  // never an older value after a newer one
        last = value->a;
        reads.fetch_add(1);
      }
    });
  }
  // The changes start once the readers read: on a busy machine the 2000 changes take less time
  // than starting a thread, and would otherwise all be published before anyone reads.
  while (reads.load() == 0) std::this_thread::yield();
  for (int i = 1; i <= 2000; ++i) {
    snapshot.Update([i](Pair& p) {
      p.a = i;
      p.b = 2 * i;
      p.text = std::string(40, static_cast<char>('0' + i % 10));
    });
    if (i % 100 == 0) std::this_thread::yield();
  }
  done.store(true);
  for (std::thread& r : readers) r.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(snapshot.Read()->a, 2000);
  EXPECT_EQ(snapshot.Share()->b, 4000);
}

TEST(SnapshotTest, AHeldValueStaysWholeAcrossChangesAndLaterReadsSeeTheNewOne) {
  Snapshot<Pair> snapshot(Pair{1, 2, "first"});
  {
    auto held = snapshot.Read();
    snapshot.Update([](Pair& p) {
      p.a = 3;
      p.text = "second";
    });
    EXPECT_EQ(held->a, 1);
    EXPECT_EQ(held->text, "first");
    {
      auto during = snapshot.Read();  // the same thread, while its copy is pinned
      EXPECT_EQ(during->a, 3);
      EXPECT_EQ(during->text, "second");
      snapshot.Update([](Pair& p) { p.text = "third"; });
      EXPECT_EQ(during->text, "second");
    }
    EXPECT_EQ(held->text, "first");
    // Changes build on the latest value, whatever a reader holds.
    EXPECT_EQ(snapshot.Read()->a, 3);
  }
  auto after = snapshot.Read();
  EXPECT_EQ(after->a, 3);
  EXPECT_EQ(after->b, 2);
  EXPECT_EQ(after->text, "third");
}

// A thread reads more snapshots of one type than it keeps copies of, and a snapshot made where an
// old one was never shows the old one's value.
TEST(SnapshotTest, OneThreadReadsManySnapshotsOfAType) {
  std::vector<std::unique_ptr<Snapshot<Pair>>> snapshots;
  for (int i = 0; i < 7; ++i) snapshots.push_back(std::make_unique<Snapshot<Pair>>(Pair{i, 0}));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 7; ++i) {
      auto value = snapshots[i]->Read();
      ASSERT_EQ(value->a, i);
      ASSERT_EQ(value->b, round);
      snapshots[i]->Update([](Pair& p) { ++p.b; });
    }
  }
  // Every copy pinned at once: the reads beyond the copies still see their own values.
  {
    auto r0 = snapshots[0]->Read(), r1 = snapshots[1]->Read(), r2 = snapshots[2]->Read(),
         r3 = snapshots[3]->Read(), r4 = snapshots[4]->Read(), r5 = snapshots[5]->Read();
    EXPECT_EQ(r0->a + r1->a + r2->a + r3->a + r4->a + r5->a, 15);
    EXPECT_EQ(r5->b, 3);
  }
  for (int i = 0; i < 20; ++i) {
    snapshots[0].reset();
    snapshots[0] = std::make_unique<Snapshot<Pair>>(Pair{100 + i, 0});
    EXPECT_EQ(snapshots[0]->Read()->a, 100 + i);
  }
}

}  // namespace
}  // namespace brelvane
