#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PlayerExecuter.h"
#include "PlayerQueue.h"

namespace {

using namespace std::chrono_literals;

// Busy for the first busyChecks checks (-1: always).
class FakeLocator : public ILayoutLocator {
 public:
  std::atomic<int> busyChecks{0};
  std::atomic<int> checks{0};
  std::atomic<int> stops{0};
  std::atomic<int> wallIds{0};
  std::atomic<int> hides{0};
  std::atomic<int> patternStops{0};
  std::atomic<int> textStops{0};
  std::atomic<int> playlistDigests{0};
  bool IsBusy() override {
    int n = checks++;
    return busyChecks < 0 || n < busyChecks;
  }
  bool StopPlayingContents() override { return ++stops, true; }
  void UpdateWallID() override { ++wallIds; }
  bool HideIdentifyNumber() override { return ++hides, true; }
  bool StopPatternImage() override { return ++patternStops, true; }
  bool StopText() override { return ++textStops, true; }
  std::string GetStatusFolder() override { return "/nonexistent-status"; }
  void SetPlaylistDigest(const BodyDigest&) override { ++playlistDigests; }
  void ResetSceneSyncElapsed() override {}
};

class FakeWindow : public IPlayerWindow {
 public:
  std::atomic<int> pauses{0};
  std::atomic<bool> paused{false};
  std::atomic<int> captures{0};
  std::atomic<int> reloads{0};
  std::atomic<int> applies{0};
  bool TogglePause() override {
    ++pauses;
    paused = !paused;
    return paused;
  }
  bool CaptureScreen() override { return ++captures, false; }
  bool GetBindingAddress(std::string* a) override {
    *a = "10.0.0.1";
    return true;
  }
  bool ReloadConfig() override { return ++reloads, true; }
  bool ApplyChangedConfig() override { return ++applies, true; }
};

// Commands that record their type and, when held, wait until released.
class FakeCommands : public IPlayerCommands {
 public:
  std::mutex lock;
  std::condition_variable cv;
  std::vector<uint32_t> built;
  std::vector<uint32_t> ran;
  std::vector<bool> flags;
  bool hold = false;
  int running = 0;

  class Job : public ServiceObject {
   public:
    Job(FakeCommands* owner, uint32_t type) : owner_(owner), type_(type) {}
    bool DoProcess(void*) override {
      std::unique_lock<std::mutex> g(owner_->lock);
      ++owner_->running;
      owner_->cv.notify_all();
      owner_->cv.wait(g, [this] { return !owner_->hold; });
      owner_->ran.push_back(type_);
      --owner_->running;
      owner_->cv.notify_all();
      return true;
    }

   private:
    FakeCommands* owner_;
    uint32_t type_;
  };

  std::unique_ptr<ServiceObject> MakeCommand(CommandRequest& r) override {
    std::lock_guard<std::mutex> g(lock);
    built.push_back(r.type);
    flags.push_back(r.on);
    return std::make_unique<Job>(this, r.type);
  }
  size_t Ran() {
    std::lock_guard<std::mutex> g(lock);
    return ran.size();
  }
  size_t Built() {
    std::lock_guard<std::mutex> g(lock);
    return built.size();
  }
};

class ExecuterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exec_.SetMainWindow(&window_);
    exec_.SetLayoutLocator(&locator_);
    exec_.SetCommands(&commands_);
    exec_.SetBusyWaitMs(5);
    ASSERT_TRUE(exec_.Start(&queue_));
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> g(commands_.lock);
      commands_.hold = false;
    }
    commands_.cv.notify_all();
    exec_.Stop();
  }
  void Push(uint32_t type, std::unique_ptr<PlayerPayload> payload = nullptr) {
    queue_.Push(std::make_unique<PlayerObject>(type, std::move(payload)));
  }
  // Waits until the queue is empty and one more poll has passed.
  void Drain() {
    for (int i = 0; i < 300 && queue_.Size() > 0; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(250ms);
  }
  template <class F>
  bool WaitFor(F f) {
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }

  PlayerQueue queue_;
  FakeLocator locator_;
  FakeWindow window_;
  FakeCommands commands_;
  PlayerExecuter exec_;
};

TEST_F(ExecuterTest, BusyLocatorIsWaitedForAsManyTimesAsEachCodeAllows) {
  struct Case {
    uint32_t type;
    int tries;  // sleeps while busy; 0: dropped at once
  };
  const Case cases[] = {
      {3925, 10}, {3944, 5}, {3945, 5}, {3946, 20}, {0x1010, 5}, {0x1013, 5},
      {3926, 0},  {0x1011, 0}, {0x3001, 0}, {0x3004, 0}, {0x3101, 0}, {0x3102, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Always busy: the request is dropped after its last try.
    locator_.busyChecks = -1;
    locator_.checks = 0;
    size_t before = commands_.Built();
    Push(c.type);
    // Its last try seen, then a poll more: on a slow machine the tries take longer.
    EXPECT_TRUE(WaitFor([&] { return locator_.checks.load() >= c.tries + 1; }));
    Drain();
    EXPECT_EQ(commands_.Built(), before);
    EXPECT_EQ(locator_.checks.load(), c.tries + 1);
    // Busy for as long as the waits cover: the command is built after them.
    if (c.tries > 0) {
      locator_.busyChecks = c.tries;
      locator_.checks = 0;
      Push(c.type);
      EXPECT_TRUE(WaitFor([&] { return commands_.Built() >= before + 1; }));
      Drain();
      EXPECT_EQ(commands_.Built(), before + 1);
      EXPECT_EQ(locator_.checks.load(), c.tries + 1);
    }
  }
  // The template start stops the contents only when the locator is free, but always
  // builds its backup command.
  locator_.busyChecks = -1;
  size_t before = commands_.Built();
  int stops = locator_.stops.load();
  Push(3924);
  Drain();
  EXPECT_EQ(commands_.Built(), before + 1);
  EXPECT_EQ(locator_.stops.load(), stops);
}

TEST_F(ExecuterTest, WithoutLocatorOnlyLocatorFreeRequestsRun) {
  exec_.SetLayoutLocator(nullptr);
  for (uint32_t t : {3925u, 3926u, 3931u, 3944u, 3945u, 3946u, 3947u, 0x1010u, 0x1011u, 0x1013u, 0x3004u, 0x3101u})
    Push(t);
  for (uint32_t t : {3927u, 3929u, 3933u, 3950u, 3951u, 0x7777u}) Push(t);
  Drain();
  std::lock_guard<std::mutex> g(commands_.lock);
  EXPECT_EQ(commands_.built, (std::vector<uint32_t>{3927u, 3929u, 3933u}));
}

TEST_F(ExecuterTest, RepeatedPublishIsDroppedUntilAnotherKindComesBetween) {
  Push(3945);
  Push(3945);  // same (empty) body: a repeat
  Push(3946);
  Push(3945);  // another kind came between: runs again
  auto playlist = [](uint8_t fill) {
    auto p = std::make_unique<PlayerPayload>();
    p->raw.assign(kLmMsgScheduleObjSize + 52, fill);
    return p;
  };
  Push(3948, playlist(1));
  Push(3948, playlist(1));
  Push(3948, playlist(2));
  auto shortOne = std::make_unique<PlayerPayload>();
  shortOne->raw.assign(100, 3);
  Push(3948, std::move(shortOne));
  Push(0x1013);  // play idle forgets the digests
  Push(3948, playlist(2));
  Drain();
  std::lock_guard<std::mutex> g(commands_.lock);
  EXPECT_EQ(commands_.built, (std::vector<uint32_t>{3945, 3946, 3945, 3948, 3948, 0x1013, 3948}));
  EXPECT_EQ(locator_.playlistDigests.load(), 3);
}

TEST(DuplicateGuard, DigestsAreMd5AndKindsClearEachOther) {
  BodyDigest d{};
  ASSERT_TRUE(ComputeBodyDigest(reinterpret_cast<const uint8_t*>("abc"), 3, &d));
  const BodyDigest md5abc = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                             0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(d, md5abc);
  PlayerExecuter e;
  const uint8_t a[] = {1, 2, 3};
  const uint8_t b[] = {4, 5, 6};
  EXPECT_FALSE(e.IsDuplicated(a, 3, 3945));
  EXPECT_TRUE(e.IsDuplicated(a, 3, 3945));
  EXPECT_FALSE(e.IsDuplicated(a, 3, 3946));  // same bytes, other kind: new
  EXPECT_FALSE(e.IsDuplicated(a, 3, 3945));  // the media publish cleared the layout digest
  EXPECT_FALSE(e.IsDuplicated(b, 3, 3945));
  e.ClearDigests();
  EXPECT_FALSE(e.IsDuplicated(b, 3, 3945));
  EXPECT_FALSE(e.IsDuplicated(b, 3, 0x1010));  // not a guarded kind
}

TEST_F(ExecuterTest, EleventhCommandWaitsForAFreeWorkerInsteadOfBeingLost) {
  {
    std::lock_guard<std::mutex> g(commands_.lock);
    commands_.hold = true;
  }
  for (int i = 0; i < 11; ++i) Push(0x1011);
  ASSERT_TRUE(WaitFor([&] { return exec_.HasPendingCommand(); }));
  // The ten workers took theirs (each may still be on its way into it).
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(commands_.lock);
    return commands_.running == PlayerExecuter::kWorkers;
  }));
  {
    std::lock_guard<std::mutex> g(commands_.lock);
    EXPECT_EQ(commands_.running, PlayerExecuter::kWorkers);
    EXPECT_EQ(commands_.built.size(), 11u);
    commands_.hold = false;
  }
  commands_.cv.notify_all();
  EXPECT_TRUE(WaitFor([&] { return commands_.Ran() == 11; }));
  // The poll clears the mark just after handing the command over, so a worker may finish it
  // first: the mark must go, not be gone at that instant.
  EXPECT_TRUE(WaitFor([&] { return !exec_.HasPendingCommand(); }));
}

TEST_F(ExecuterTest, WindowRequestsAndOverlayFlags) {
  Push(3958);
  Push(3958);
  Push(3952);
  Push(3925);  // identify number shown
  Push(3931);  // pattern shown
  Push(3927);  // template command gets the pattern flag
  Push(3929);  // finish clears both overlays
  Push(0x6001);
  Drain();
  EXPECT_EQ(window_.pauses.load(), 2);
  EXPECT_FALSE(window_.paused.load());
  EXPECT_EQ(window_.captures.load(), 1);
  EXPECT_EQ(locator_.hides.load(), 1);
  EXPECT_EQ(locator_.patternStops.load(), 1);
  EXPECT_TRUE(WaitFor([&] { return window_.applies.load() == 1; }));
  EXPECT_EQ(window_.reloads.load(), 1);
  std::lock_guard<std::mutex> g(commands_.lock);
  EXPECT_EQ(commands_.built, (std::vector<uint32_t>{3925, 3931, 3927, 3929}));
  EXPECT_EQ(commands_.flags, (std::vector<bool>{true, true, true, false}));
}

}  // namespace

namespace {

// The scene sync forgets the largest elapsed time it heard before a layout or media
// publish and before a played content: the new content's scenes start from its own time.
TEST_F(ExecuterTest, SceneSyncElapsedIsResetBeforeANewContentOnly) {
  std::atomic<int> resets{0};
  exec_.SetSceneSyncReset([&] { ++resets; });
  const std::pair<uint32_t, int> cases[] = {{3945, 1}, {3946, 1}, {0x1010, 1}, {0x1011, 0},
                                            {0x1013, 0}, {3944, 0}, {0x3004, 0}, {0x5001, 0}};
  for (auto [type, expected] : cases) {
    SCOPED_TRACE(type);
    resets = 0;
    auto payload = std::make_unique<PlayerPayload>();
    payload->corvex = std::make_unique<CorvexMessageControl>();
    Push(type, std::move(payload));
    Drain();
    EXPECT_EQ(resets.load(), expected);
  }
}

}  // namespace

namespace {

// While the dispatcher waits for a busy locator, every request waits behind it but the
// agent's heartbeats, which leave the queue at the next of the wait's checks.
TEST_F(ExecuterTest, HeartbeatsAreAnsweredWhileTheDispatcherWaitsForTheLocator) {
  exec_.SetBusyWaitMs(400);
  locator_.busyChecks = -1;
  Push(3946);  // waits 20 x 400 ms
  ASSERT_TRUE(WaitFor([&] { return locator_.checks.load() >= 2; }));
  Push(0x1011);
  Push(0x5001);
  ASSERT_EQ(queue_.Size(), 2u);
  // One check later the heartbeat is gone; the stop still waits.
  EXPECT_TRUE(WaitFor([&] { return queue_.Size() == 1; }));
  EXPECT_LT(locator_.checks.load(), 20);
  locator_.busyChecks = 0;
}

}  // namespace
