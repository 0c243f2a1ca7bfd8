// The frame queue between the receive thread and a pad's streaming thread.
#include <gtest/gtest.h>

#include <thread>

#include "rtspsource/FrameQueue.h"

namespace rtspsource {
namespace {

std::unique_ptr<QueuedFrame> Frame(int64_t time) {
  auto f = std::make_unique<QueuedFrame>();
  f->time = time;
  f->data = {1, 2, 3};
  return f;
}

// Push takes the frame by reference and empties the caller's pointer only when it accepts it, so a
// refused frame can still be used or dropped by the caller.
TEST(FrameQueueTest, KeepsOrderCountsDurationAndRefusesTheFrameOver4000) {
  FrameQueue q;
  EXPECT_EQ(q.Pop(10), nullptr);
  EXPECT_EQ(q.FrontTime(), 0);
  std::unique_ptr<QueuedFrame> null;
  EXPECT_FALSE(q.Push(null));
  auto first = Frame(1000000);
  ASSERT_TRUE(q.Push(first));
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(q.BufferedDuration(), 0) << "one frame";
  // Duration is the span between first and last frame, so a single frame buffers nothing however
  // long it would last.
  EXPECT_FALSE(q.WaitBuffered(1));
  for (int i = 1; i < 4000; ++i) {
    // Times are in 100-ns units: 400000 is 40 ms between frames.
    auto f = Frame(1000000 + i * 400000LL);
    ASSERT_TRUE(q.Push(f)) << i;
  }
  auto over = Frame(0);
  EXPECT_FALSE(q.Push(over));
  ASSERT_NE(over, nullptr) << "a refused frame stays with the caller";
  EXPECT_EQ(q.Size(), 4000u);
  EXPECT_EQ(q.FrontTime(), 1000000);
  // The result is in milliseconds: 4000 frames have 3999 gaps of 40 ms, 159960 in all.
  EXPECT_EQ(q.BufferedDuration(), 3999 * 40);
  EXPECT_TRUE(q.WaitBuffered(1));
  EXPECT_EQ(q.Pop()->time, 1000000);
  EXPECT_EQ(q.Pop()->time, 1400000);
  q.Clear();
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.Pop(10), nullptr);
}

TEST(FrameQueueTest, PopWaitsForAFrameFromAnotherThread) {
  FrameQueue q;
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto f = Frame(7);
    q.Push(f);
  });
  std::unique_ptr<QueuedFrame> got = q.Pop(10000);
  // Joined before the assertion, since a failed ASSERT returns at once and destroying a joinable
  // thread ends the process.
  producer.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->time, 7);
}

}  // namespace
}  // namespace rtspsource

#include "rtspsource/PresentationClock.h"

namespace rtspsource {
namespace {

// The offset is the gap between the pads' first frame times, 7000000 - 5000000 = 2000000, and zero
// while one of them is still 0.
TEST(PresentationClockTest, PadsShareAnchorsAndTheOffsetOfTheirFirstFrames) {
  PresentationClock c;
  c.Reset({5000000, 7000000});
  EXPECT_EQ(c.Offset(), 2000000);
  c.Reset({0, 7000000});
  EXPECT_EQ(c.Offset(), 0) << "a pad without a frame yet";
  c.Reset({10000000, 10000000 + 2000000});
  // The first frame, whatever its kind, anchors the unsynchronised frames.
  EXPECT_EQ(c.OutputTime(100, false, 30000000), 2000000 + 30000000 + PresentationClock::kLead);
  // The anchor is set by now, so the clock value 99999999 has no effect: the output is the anchor
  // plus 400100 - 100 = 400000.
  EXPECT_EQ(c.OutputTime(400100, false, 99999999), 2000000 + 30000000 + PresentationClock::kLead + 400000);
  EXPECT_EQ(c.OutputTime(50, false, 0), 2000000 + 30000000 + PresentationClock::kLead) << "never before the anchor";
  // The first synchronised frame gets its own anchor.
  EXPECT_EQ(c.OutputTime(9000, true, 40000000), 2000000 + 40000000 + PresentationClock::kLead);
  // Measured from the synchronised anchor at 9000, not from the earlier one at 100.
  EXPECT_EQ(c.OutputTime(9000 + 200000, true, 0), 2000000 + 40000000 + PresentationClock::kLead + 200000);
}

}  // namespace
}  // namespace rtspsource
