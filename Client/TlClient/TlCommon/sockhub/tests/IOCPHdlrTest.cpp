#include "sockhub/IOCPHdlr.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kInvalidHandle = 6;

bool WaitUntil(const std::function<bool()>& pred, int ms = 20000) {
  auto end = steady_clock::now() + milliseconds(ms);
  while (!pred()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// The usual worker: take completions until the stop key comes.
class RecordingWorker : public IOCPWorker {
 public:
  explicit RecordingWorker(IOCPHdlr& port) : port_(port) {}
  void WorkerProc() override {
    {
      std::lock_guard<std::mutex> l(m);
      threadIds.insert(std::this_thread::get_id());
    }
    started++;
    for (;;) {
      unsigned long key = 0, bytes = 0;
      void* ov = nullptr;
      int err = 0;
      if (!port_.GetCompletionStatus(&key, &bytes, &ov, &err, IOCPHdlr::kInfinite)) {
        failures++;
        break;
      }
      if (key == static_cast<unsigned long>(IOCPWorker::KeyToStopWorker)) {
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(ov, nullptr);
        stopKeys++;
        break;
      }
      std::lock_guard<std::mutex> l(m);
      taken.push_back({key, bytes, ov});
    }
    returned++;
  }

  struct Taken {
    unsigned long key;
    unsigned long bytes;
    void* ov;
  };
  std::atomic<int> started{0}, returned{0}, stopKeys{0}, failures{0};
  std::mutex m;
  std::set<std::thread::id> threadIds;
  std::vector<Taken> taken;

 private:
  IOCPHdlr& port_;
};

TEST(IOCPHdlr, CountZeroStartsTwicePerProcessorAndCloseStopsThemAll) {
  const int expected = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  IOCPHdlr port;
  ASSERT_EQ(port.Create(0, nullptr), 1);
  RecordingWorker w(port);
  int err = -1;
  ASSERT_EQ(port.CreateThreadPool(&w, 0, &err), 1);
  EXPECT_EQ(port.GetThreadCount(), expected);
  ASSERT_TRUE(WaitUntil([&] { return w.started.load() == expected; })) << w.started.load();
  {
    std::lock_guard<std::mutex> l(w.m);
    EXPECT_EQ(static_cast<int>(w.threadIds.size()), expected);  // one worker run per thread
  }

  port.CloseAllThreads();
  // The stop waits: every thread has returned when it does, each on its own stop key.
  EXPECT_EQ(w.returned.load(), expected);
  EXPECT_EQ(w.stopKeys.load(), expected);
  EXPECT_EQ(w.failures.load(), 0);
  // Nothing is left over for a later reader.
  unsigned long key = 0;
  EXPECT_EQ(port.GetCompletionStatus(&key, nullptr, nullptr, &err, 0), 0);
  EXPECT_EQ(static_cast<uint32_t>(err), kWaitTimeout);
  port.CloseAllThreads();  // a second stop has nothing to do
}

TEST(IOCPHdlr, CompletionsFromManyPostersReachThePoolWhole) {
  IOCPHdlr port;
  ASSERT_EQ(port.Create(0, nullptr), 1);
  RecordingWorker w(port);
  ASSERT_EQ(port.CreateThreadPool(&w, 4, nullptr), 1);

  constexpr int kPosters = 4, kEach = 500;
  std::vector<char> records(kPosters * kEach);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        int n = p * kEach + i;
        EXPECT_EQ(port.PostCompletionStatus(1000 + n, n * 3, &records[n], nullptr), 1);
      }
    });
  for (auto& t : posters) t.join();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> l(w.m);
    return w.taken.size() == records.size();
  }));
  port.CloseAllThreads();

  std::lock_guard<std::mutex> l(w.m);
  ASSERT_EQ(w.taken.size(), records.size());
  std::set<unsigned long> keys;
  for (auto& t : w.taken) {
    unsigned long n = t.key - 1000;
    ASSERT_LT(n, records.size());
    EXPECT_EQ(t.bytes, n * 3);
    EXPECT_EQ(t.ov, &records[n]);  // the overlapped record comes back as posted
    keys.insert(t.key);
  }
  EXPECT_EQ(keys.size(), records.size());  // each exactly once
  EXPECT_EQ(w.stopKeys.load(), 4);
}

TEST(IOCPHdlr, OneReaderTakesCompletionsInPostingOrder) {
  IOCPHdlr port;
  ASSERT_EQ(port.Create(1, nullptr), 1);
  EXPECT_EQ(port.GetConcurrency(), 1);
  for (unsigned long k = 10; k < 20; ++k) ASSERT_EQ(port.PostCompletionStatus(k, k, nullptr, nullptr), 1);
  for (unsigned long k = 10; k < 20; ++k) {
    unsigned long key = 0, bytes = 0;
    void* ov = &key;
    ASSERT_EQ(port.GetCompletionStatus(&key, &bytes, &ov, nullptr, 0), 1);
    EXPECT_EQ(key, k);
    EXPECT_EQ(bytes, k);
    EXPECT_EQ(ov, nullptr);
  }
}

TEST(IOCPHdlr, WaitsEndWithTheirErrors) {
  int err = 0;
  unsigned long key = 0, bytes = 0;
  void* ov = &key;
  {
    IOCPHdlr none;  // no port yet
    EXPECT_EQ(none.GetCompletionStatus(&key, &bytes, &ov, &err, 0), 0);
    EXPECT_EQ(static_cast<uint32_t>(err), kInvalidHandle);
    EXPECT_EQ(ov, nullptr);
    EXPECT_EQ(none.PostCompletionStatus(1, 0, nullptr, &err), 0);
    EXPECT_EQ(static_cast<uint32_t>(err), kInvalidHandle);
  }

  IOCPHdlr port;
  ASSERT_EQ(port.Create(0, nullptr), 1);
  ov = &key;
  auto t0 = steady_clock::now();
  EXPECT_EQ(port.GetCompletionStatus(&key, &bytes, &ov, &err, 150), 0);
  EXPECT_GE(steady_clock::now() - t0, milliseconds(140));
  EXPECT_EQ(static_cast<uint32_t>(err), kWaitTimeout);
  EXPECT_EQ(ov, nullptr);

  // A wait on a port that is replaced ends instead of hanging on a dead queue.
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    int e = 0;
    result = port.GetCompletionStatus(nullptr, nullptr, nullptr, &e, IOCPHdlr::kInfinite);
  });
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ(port.Create(0, nullptr), 1);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(IOCPHdlr, AssociateChecksTheDescriptor) {
  IOCPHdlr port;
  int err = 0;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(port.Associate(sv[0], 5, &err), 0);  // no port yet
  ASSERT_EQ(port.Create(0, nullptr), 1);

  int closedFd = ::dup(sv[1]);
  ::close(closedFd);
  struct Case {
    int fd;
    int result;
  } cases[] = {{-1, 0}, {closedFd, 0}, {sv[0], 1}, {sv[0], 0} /* already tied */, {sv[1], 1}};
  for (const auto& c : cases) {
    err = 0;
    EXPECT_EQ(port.Associate(c.fd, 7, &err), c.result) << c.fd;
    if (c.result == 0) {
      EXPECT_NE(err, 0) << c.fd;
    }
  }
  err = 0;
  EXPECT_EQ(port.Associate(0xFFFFFFFFu, 7, &err), 0);
  EXPECT_EQ(static_cast<uint32_t>(err), kInvalidHandle);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(IOCPHdlr, PoolSizesAndTheDestructorJoins) {
  IOCPHdlr port;
  ASSERT_EQ(port.Create(0, nullptr), 1);
  RecordingWorker w(port);
  EXPECT_EQ(port.CreateThreadPool(&w, -3, nullptr), 1);  // nothing to make
  EXPECT_EQ(port.GetThreadCount(), -3);
  EXPECT_EQ(w.started.load(), 0);
  auto scoped = std::make_unique<IOCPHdlr>();
  ASSERT_EQ(scoped->Create(0, nullptr), 1);
  RecordingWorker w2(*scoped);
  ASSERT_EQ(scoped->CreateThreadPool(&w2, 3, nullptr), 1);
  ASSERT_EQ(scoped->CreateThreadPool(&w2, 2, nullptr), 1);  // a second pool on the same port
  EXPECT_EQ(scoped->GetThreadCount(), 2);
  ASSERT_TRUE(WaitUntil([&] { return w2.started.load() == 5; }));
  scoped.reset();  // stops both pools before the worker goes
  EXPECT_EQ(w2.returned.load(), 5);
  EXPECT_EQ(w2.stopKeys.load(), 5);
}

// A worker may stop its own pool; it must not wait for itself.
class SelfStoppingWorker : public IOCPWorker {
 public:
  explicit SelfStoppingWorker(IOCPHdlr& port) : port_(port) {}
  void WorkerProc() override {
    unsigned long key = 0;
    while (port_.GetCompletionStatus(&key, nullptr, nullptr, nullptr, IOCPHdlr::kInfinite)) {
      if (key == static_cast<unsigned long>(IOCPWorker::KeyToStopWorker)) break;
      if (key == 42) port_.CloseAllThreads();
    }
    done++;
  }
  std::atomic<int> done{0};

 private:
  IOCPHdlr& port_;
};

TEST(IOCPHdlr, AWorkerCanStopItsOwnPool) {
  IOCPHdlr port;
  ASSERT_EQ(port.Create(0, nullptr), 1);
  SelfStoppingWorker w(port);
  ASSERT_EQ(port.CreateThreadPool(&w, 3, nullptr), 1);
  ASSERT_EQ(port.PostCompletionStatus(42, 0, nullptr, nullptr), 1);
  EXPECT_TRUE(WaitUntil([&] { return w.done.load() == 3; }));
  // The stopping thread was let go rather than joined by itself; give it time to leave
  // the worker before the worker object goes.
  std::this_thread::sleep_for(milliseconds(50));
}

}  // namespace
