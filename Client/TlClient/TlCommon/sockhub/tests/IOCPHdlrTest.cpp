/*
 * Exercises a completion port and its worker pools from outside: completions are posted or come
 * from tied descriptors, pool threads or a direct reader take them, and CloseAllThreads ends the
 * pool with one stop key per thread. A port needs Create before anything else works on it, and a
 * second Create replaces the queue. Workers record what they take under a mutex and count their
 * progress in atomics, which the test thread polls with WaitUntil. The worker object must outlive
 * the pool threads, so a pool is stopped before its worker goes out of scope.
 */
#include "sockhub/IOCPHdlr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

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

// The port hands its errors out through an int, so the tests cast that to uint32_t before
// comparing it with these codes.
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kInvalidHandle = 6;

// Polls every 2 ms until the condition holds or the deadline passes. The condition is tested
// before the clock, so one that is already true succeeds even with a time of 0. The sleep is
// outside the predicate, so a lock taken in it is free between polls and the workers can go on.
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
    // Raised only after the thread id is stored, so a test that sees the full count also finds the
    // full set of ids.
    started++;
    for (;;) {
      unsigned long key = 0, bytes = 0;
      void* ov = nullptr;
      int err = 0;
      // The wait has no time limit, so a zero return here is an error and not a time-out; it ends
      // this thread without a stop key and shows up in failures.
      if (!port_.GetCompletionStatus(&key, &bytes, &ov, &err, IOCPHdlr::kInfinite)) {
        failures++;
        break;
      }
      // The key comes back as unsigned long, so the enumerator is cast to the same type before the
      // two are compared.
      if (key == static_cast<unsigned long>(IOCPWorker::KeyToStopWorker)) {
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(ov, nullptr);
        stopKeys++;
        break;
      }
      // Locked only after the wait has returned: a lock held during an endless wait would shut out
      // the other pool threads and the test's own predicate.
      std::lock_guard<std::mutex> l(m);
      taken.push_back({key, bytes, ov});
    }
    // The last access to this object, so once a test sees the full count no pool thread reads or
    // writes the worker's members any more.
    returned++;
  }

  struct Taken {
    unsigned long key;
    unsigned long bytes;
    void* ov;
  };
  // The counters may be read at any time without the lock. The two containers below change while
  // the pool runs and need m.
  std::atomic<int> started{0}, returned{0}, stopKeys{0}, failures{0};
  std::mutex m;
  std::set<std::thread::id> threadIds;
  std::vector<Taken> taken;

 private:
  // Only a reference: the tests declare the port first and the worker second, so the worker is
  // destroyed first and the pool must be closed before that point.
  IOCPHdlr& port_;
};

TEST(IOCPHdlr, CountZeroStartsTwicePerProcessorAndCloseStopsThemAll) {
  // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1. With 8
  // processors the pool has 16 threads, with an unknown number 2.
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
  // A time-out of 0 turns the wait into a single look at the queue; the time-out error then means
  // that it is empty, with no surplus stop key in it.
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
        // Each completion gets a number of its own from which all three fields follow: poster 2
        // with i = 7 gives n = 1007, so key 2007, 3021 bytes and the address of records[1007]. A
        // mix of fields from two completions would not match when checked below.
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
    // A key below 1000 would wrap round to a huge unsigned value, so the one upper bound check
    // catches keys on both sides of the range.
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
    // Starts as a non-null pointer, so the null found afterwards must have been written by the
    // call.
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
  // The bound is 10 ms below the requested 150 ms, which leaves room for coarse timing while still
  // ruling out an immediate return.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(140));
  EXPECT_EQ(static_cast<uint32_t>(err), kWaitTimeout);
  EXPECT_EQ(ov, nullptr);

  // A wait on a port that is replaced ends instead of hanging on a dead queue.
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    int e = 0;
    result = port.GetCompletionStatus(nullptr, nullptr, nullptr, &e, IOCPHdlr::kInfinite);
  });
  // Gives the waiter time to enter its wait on the first queue. If it came later it would wait on
  // the new queue, to which nothing is posted, and the join below would hang.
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

  // A number that was a valid descriptor a moment ago, which tests a closed descriptor as opposed
  // to a negative one.
  int closedFd = ::dup(sv[1]);
  ::close(closedFd);
  // The cases run in order against one port and depend on each other: the third ties sv[0], which
  // is why the fourth, with the same descriptor, is refused.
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
  // The value -1 becomes as a 32-bit unsigned number, so this is the first case once more, now
  // with the exact error code checked.
  EXPECT_EQ(port.Associate(0xFFFFFFFFu, 7, &err), 0);
  EXPECT_EQ(static_cast<uint32_t>(err), kInvalidHandle);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(IOCPHdlr, PoolSizesAndTheDestructorJoins) {
  IOCPHdlr port;
  ASSERT_EQ(port.Create(0, nullptr), 1);
  RecordingWorker w(port);
  // A negative count succeeds and starts no thread, and GetThreadCount gives the number back as it
  // was passed, so a caller cannot take it for a count of running threads in this case.
  EXPECT_EQ(port.CreateThreadPool(&w, -3, nullptr), 1);  // nothing to make
  EXPECT_EQ(port.GetThreadCount(), -3);
  EXPECT_EQ(w.started.load(), 0);
  // Held by pointer so that the port can be destroyed at a chosen point while the worker, whose
  // counters are read afterwards, is still alive.
  auto scoped = std::make_unique<IOCPHdlr>();
  ASSERT_EQ(scoped->Create(0, nullptr), 1);
  RecordingWorker w2(*scoped);
  ASSERT_EQ(scoped->CreateThreadPool(&w2, 3, nullptr), 1);
  ASSERT_EQ(scoped->CreateThreadPool(&w2, 2, nullptr), 1);  // a second pool on the same port
  // The count is that of the latest pool only: 3 + 2 = 5 threads are running at this point, as the
  // wait on started shows.
  EXPECT_EQ(scoped->GetThreadCount(), 2);
  ASSERT_TRUE(WaitUntil([&] { return w2.started.load() == 5; }));
  scoped.reset();  // stops both pools before the worker goes
  EXPECT_EQ(w2.returned.load(), 5);
  EXPECT_EQ(w2.stopKeys.load(), 5);
}

// A connected TCP pair on loopback.
struct LoopbackPair {
  // Binding to port 0 lets the system choose a free port, which getsockname then writes back into
  // the address used for connecting. The connection completes in the listen backlog, so connect
  // and accept can follow one another on a single thread.
  LoopbackPair() {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 1);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = ::accept(l, nullptr, nullptr);
    ::close(l);
  }
  // A test that closes an end itself sets it to -1; closing the old number again could hit a
  // descriptor opened since.
  ~LoopbackPair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  int client = -1, server = -1;
};

// One wait's outcome. When result is 0, key holds the error code instead of a completion key.
struct Got {
  int result;
  unsigned long key, bytes;
  void* ov;
};

// The time limit makes a missing completion fail the test instead of hanging it. ov starts as the
// address of g, so a null in the result was written by the port.
Got Take(IOCPHdlr& port, unsigned long timeoutMs = 10000) {
  Got g{0, 0, 0, &g};
  int err = 0;
  g.result = port.GetCompletionStatus(&g.key, &g.bytes, &g.ov, &err, timeoutMs);
  if (g.result == 0) g.key = static_cast<unsigned long>(err);
  return g;
}

TEST(IOCPHdlr, AssociatedDescriptorsDeliverCompletions) {
  IOCPHdlr port;
  ASSERT_EQ(port.Create(0, nullptr), 1);
  LoopbackPair tcp;
  ASSERT_GE(tcp.server, 0);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Input that is there before the association is reported too.
  ASSERT_EQ(::write(sv[1], "abc", 3), 3);
  // Tied first but with nothing to read yet, so the first completion must come from the second
  // descriptor, which already has 3 bytes waiting.
  ASSERT_EQ(port.Associate(tcp.server, 21, nullptr), 1);
  ASSERT_EQ(port.Associate(static_cast<unsigned int>(sv[0]), 22, nullptr), 1);
  Got g = Take(port);
  ASSERT_EQ(g.result, 1);
  EXPECT_EQ(g.key, 22u);
  EXPECT_EQ(g.bytes, 3u);
  EXPECT_EQ(g.ov, nullptr);

  ASSERT_EQ(::send(tcp.client, "hello", 5, 0), 5);
  g = Take(port);
  ASSERT_EQ(g.result, 1);
  EXPECT_EQ(g.key, 21u);
  EXPECT_EQ(g.bytes, 5u);
  char buf[16];
  ASSERT_EQ(::recv(tcp.server, buf, sizeof buf, 0), 5);
  // Nothing arrives: nothing completes.
  g = Take(port, 200);
  // The 3 bytes on sv[0] are still unread here, so input that has been reported once is not
  // reported again just because nobody has read it.
  EXPECT_EQ(g.result, 0);
  EXPECT_EQ(g.key, kWaitTimeout);

  // The same completions reach a pool, and the peer's end is one with 0 bytes.
  RecordingWorker w(port);
  ASSERT_EQ(port.CreateThreadPool(&w, 2, nullptr), 1);
  ASSERT_EQ(::send(tcp.client, "0123456789", 10, 0), 10);
  // The first completion must be taken before the peer closes; otherwise data and end could arrive
  // together and be reported as one.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> l(w.m);
    return w.taken.size() == 1;
  }));
  ::close(tcp.client);
  tcp.client = -1;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> l(w.m);
    return w.taken.size() == 2;
  }));
  port.CloseAllThreads();
  std::lock_guard<std::mutex> l(w.m);
  EXPECT_EQ(w.taken[0].key, 21u);
  EXPECT_EQ(w.taken[0].bytes, 10u);
  EXPECT_EQ(w.taken[1].key, 21u);
  // Nobody reads the ten bytes, so the completion caused by the close counts those same 10.
  EXPECT_EQ(w.taken[1].bytes, 10u);  // the unread bytes are still there at the end
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(IOCPHdlr, AssociateRefusesWhatCannotComplete) {
  IOCPHdlr port;
  ASSERT_EQ(port.Create(0, nullptr), 1);
  char name[] = "/tmp/iocpXXXXXX";
  int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  ::unlink(name);
  int err = 0;
  EXPECT_EQ(port.Associate(file, 3, &err), 0);  // a regular file never becomes ready
  EXPECT_EQ(static_cast<uint32_t>(err), kInvalidHandle);
  ::close(file);
  // A descriptor tied to a replaced port can be tied to the new one.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(port.Associate(sv[0], 4, nullptr), 1);
  // The second Create drops the tie made with key 4; the write below is then reported with key 5,
  // from the new port.
  ASSERT_EQ(port.Create(0, nullptr), 1);
  ASSERT_EQ(port.Associate(sv[0], 5, nullptr), 1);
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  Got g = Take(port);
  ASSERT_EQ(g.result, 1);
  EXPECT_EQ(g.key, 5u);
  ::close(sv[0]);
  ::close(sv[1]);
}

// Runs CloseAllThreads and fails (ending the run rather than hanging it) when it does
// not return within a minute.
void CloseWithin(IOCPHdlr& port) {
  // The future made by std::async waits for its task when it is destroyed, so simply returning
  // after a time-out would hang too. That is why the failure path leaves the process with _Exit.
  auto done = std::async(std::launch::async, [&] { port.CloseAllThreads(); });
  if (done.wait_for(seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "CloseAllThreads hangs";
    std::_Exit(1);
  }
}

TEST(IOCPHdlr, AnotherReaderNeverTakesThePoolsStops) {
  // Whether the reader meets a stop key depends on timing, so the race is run 20 times, each with
  // a fresh port and pool.
  for (int round = 0; round < 20; ++round) {
    IOCPHdlr port;
    ASSERT_EQ(port.Create(0, nullptr), 1);
    RecordingWorker w(port);
    ASSERT_EQ(port.CreateThreadPool(&w, 4, nullptr), 1);
    ASSERT_TRUE(WaitUntil([&] { return w.started.load() == 4; }));
    std::atomic<bool> stop{false};
    std::atomic<int> stolen{0}, taken{0};
    std::thread reader([&] {
      while (!stop) {
        unsigned long key = 0;
        // The short time-out lets the reader look at the stop flag about every 5 ms when the queue
        // is empty.
        if (port.GetCompletionStatus(&key, nullptr, nullptr, nullptr, 5) == 1) {
          if (key == static_cast<unsigned long>(IOCPWorker::KeyToStopWorker)) stolen++;
          else taken++;
        }
      }
    });
    for (int i = 0; i < 50; ++i) port.PostCompletionStatus(100 + i, 0, nullptr, nullptr);
    // The pool is closed while the reader is still competing for the queue; only afterwards is the
    // reader told to end.
    CloseWithin(port);
    stop = true;
    reader.join();
    EXPECT_EQ(stolen.load(), 0);
    EXPECT_EQ(w.stopKeys.load(), 4);
    EXPECT_EQ(w.returned.load(), 4);
    std::lock_guard<std::mutex> l(w.m);
    // The split between reader and pool differs from run to run, but the sum must be 50: a
    // completion lost in the shutdown would make it smaller.
    EXPECT_EQ(taken.load() + static_cast<int>(w.taken.size()), 50);
  }
}

// A pool thread held back until released, then the usual loop.
class GatedWorker : public RecordingWorker {
 public:
  explicit GatedWorker(IOCPHdlr& port) : RecordingWorker(port) {}
  void WorkerProc() override {
    // get_future may be called only once on a promise, so this worker fits a pool of one thread; a
    // second thread would get an exception here.
    gate.get_future().wait();
    RecordingWorker::WorkerProc();
  }
  std::promise<void> gate;
};

TEST(IOCPHdlr, AReaderPassesOverQueuedStops) {
  IOCPHdlr port;
  ASSERT_EQ(port.Create(0, nullptr), 1);
  GatedWorker w(port);
  ASSERT_EQ(port.CreateThreadPool(&w, 1, nullptr), 1);
  // Runs on a thread of its own because the close waits for the pool thread, which stays at the
  // gate until set_value below.
  auto closing = std::async(std::launch::async, [&] { port.CloseAllThreads(); });
  // The stop is queued first; the reader still gets the completion behind it.
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_EQ(port.PostCompletionStatus(77, 9, nullptr, nullptr), 1);
  Got g = Take(port);
  ASSERT_EQ(g.result, 1);
  EXPECT_EQ(g.key, 77u);
  EXPECT_EQ(g.bytes, 9u);
  g = Take(port, 100);
  EXPECT_EQ(g.result, 0);  // the stop is not the reader's
  w.gate.set_value();
  ASSERT_EQ(closing.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(w.stopKeys.load(), 1);

  // A pool whose workers ended on their own leaves no stop behind for the next pool.
  struct AtOnce : IOCPWorker {
    void WorkerProc() override {}
  } atOnce;
  ASSERT_EQ(port.CreateThreadPool(&atOnce, 2, nullptr), 1);
  CloseWithin(port);
  RecordingWorker next(port);
  ASSERT_EQ(port.CreateThreadPool(&next, 2, nullptr), 1);
  ASSERT_EQ(port.PostCompletionStatus(5, 0, nullptr, nullptr), 1);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> l(next.m);
    return next.taken.size() == 1;
  }));
  // One completion has been handled and neither thread has left, so the new pool did not meet
  // stops from the pool before it.
  EXPECT_EQ(next.stopKeys.load(), 0);
  EXPECT_EQ(next.returned.load(), 0);
  CloseWithin(port);
  EXPECT_EQ(next.stopKeys.load(), 2);
}

// A worker may stop its own pool; it must not wait for itself.
class SelfStoppingWorker : public IOCPWorker {
 public:
  explicit SelfStoppingWorker(IOCPHdlr& port) : port_(port) {}
  void WorkerProc() override {
    unsigned long key = 0;
    while (port_.GetCompletionStatus(&key, nullptr, nullptr, nullptr, IOCPHdlr::kInfinite)) {
      if (key == static_cast<unsigned long>(IOCPWorker::KeyToStopWorker)) break;
      // After this call returns, the loop goes round again and this thread takes a stop key like
      // the other two.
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
  // The close is called inside the pool, so the test has no call of its own to wait on and watches
  // done, which each thread raises on leaving its loop.
  EXPECT_TRUE(WaitUntil([&] { return w.done.load() == 3; }));
  // The stopping thread was let go rather than joined by itself; give it time to leave
  // the worker before the worker object goes.
  std::this_thread::sleep_for(milliseconds(50));
}

}  // namespace
