/*
 * Checks HostLocks by comparing addresses and by trying a lock from a second thread, since a
 * recursive mutex would let the holding thread in again. The slots are shared by the process, so
 * each test sets the state it needs.
 */
#include <settingstore/HostLocks.h>

#include <gtest/gtest.h>

#include <future>

TEST(HostLocksTest, DefaultsAreDistinctReentrantAndNeverNull) {
  HostLocks::Reset();
  std::recursive_mutex* a = &HostLocks::Scenes();
  std::recursive_mutex* b = &HostLocks::MediaContents();
  std::recursive_mutex* c = &HostLocks::MediaSources();
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_NE(a, c);
  EXPECT_EQ(a, &HostLocks::Get(HostLockId::kScenes));
  // Re-entrant for the holder.
  std::lock_guard<std::recursive_mutex> l1(*a);
  // Would block forever here if the lock were not re-entrant.
  std::lock_guard<std::recursive_mutex> l2(HostLocks::Scenes());
  // Another thread can't have it while it is held.
  auto other = std::async(std::launch::async, [] { return HostLocks::Scenes().try_lock(); });
  EXPECT_FALSE(other.get());
}

TEST(HostLocksTest, RegisteredLocksReplaceTheDefaults) {
  std::recursive_mutex scenes, contents, sources;
  HostLocks::Register(scenes, contents, sources);
  EXPECT_EQ(&HostLocks::Scenes(), &scenes);
  EXPECT_EQ(&HostLocks::MediaContents(), &contents);
  EXPECT_EQ(&HostLocks::MediaSources(), &sources);
  {
    // Locking through the accessor must block the host's own object, which proves they are one
    // mutex.
    std::lock_guard<std::recursive_mutex> hold(HostLocks::MediaSources());
    auto other = std::async(std::launch::async, [&] { return sources.try_lock(); });
    EXPECT_FALSE(other.get());
  }
  // The registered locks are locals, so the slots must let go of them before the test returns.
  HostLocks::Reset();
  EXPECT_NE(&HostLocks::Scenes(), &scenes);
}
