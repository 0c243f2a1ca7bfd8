/*
 * Provides a completion port on top of epoll, with an optional pool of worker threads. Completions
 * enter a port's queue from PostCompletionStatus or from the watcher thread, which Associate
 * starts and which reports readiness and byte counts without reading the data. GetCompletionStatus
 * takes them out, for pool threads and outside callers alike. CloseAllThreads ends the pool by
 * queuing one stop per thread, which only pool threads may take. Callers hold a port by
 * shared_ptr, so Create can replace it while others still wait on the old one.
 */
#include "sockhub/IOCPHdlr.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/DebugOut.h"
#include "platform/LastError.h"

namespace {

// A wait ended because its port was closed under it.
constexpr uint32_t kErrorAbandonedWait0 = 735;
// Readiness events taken from the kernel in one pass of the watcher.
constexpr int kWatchBatch = 16;

// The pool this thread runs in, if any.
thread_local const IOCPHdlr* tPoolOwner = nullptr;

// Sets both error channels and returns 0, so callers can fail in a single return statement; error
// may be null.
int Fail(int* error, uint32_t code) {
  plat::SetLastError(code);
  if (error != nullptr) *error = static_cast<int>(code);
  return 0;
}

int Processors() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is unknown.
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace

// Closes the descriptors only; the watcher must have been joined by ClosePort before, as
// destroying a joinable std::thread ends the process.
IOCPHdlr::Port::~Port() {
  if (epollFd >= 0) ::close(epollFd);
  if (wakeFd >= 0) ::close(wakeFd);
}

IOCPHdlr::IOCPHdlr() = default;

IOCPHdlr::~IOCPHdlr() {
  // The pool is stopped while the port still exists, because its threads receive their stops
  // through the queue. Threads that had stopped the pool themselves are joined next, and the port
  // is closed last.
  CloseAllThreads();
  std::vector<std::thread> left;
  {
    std::lock_guard<std::mutex> l(threadsLock_);
    left.swap(selfStopped_);
  }
  JoinThreads(left);
  std::shared_ptr<Port> port;
  {
    std::lock_guard<std::mutex> l(portLock_);
    port.swap(port_);
  }
  if (port) ClosePort(*port);
}

std::shared_ptr<IOCPHdlr::Port> IOCPHdlr::CurrentPort() const {
  // The lock covers only the copy of the pointer; the copy then keeps the port alive for the
  // caller.
  std::lock_guard<std::mutex> l(portLock_);
  return port_;
}

void IOCPHdlr::ClosePort(Port& port) {
  std::thread watcher;
  {
    std::lock_guard<std::mutex> l(port.lock);
    port.closed = true;
    port.queue.clear();
    port.poolStops = 0;
    // The watcher is moved out and joined after the lock is released, because Watch takes the same
    // lock to see closed and the join would otherwise never return.
    watcher = std::move(port.watcher);
  }
  port.ready.notify_all();
  if (watcher.joinable()) {
    uint64_t one = 1;
    // The watcher sleeps in epoll_wait without a time-out, so only this event makes it look at
    // closed.
    if (::write(port.wakeFd, &one, sizeof one) != sizeof one)
      TL_DBG("port watcher not woken: %s\n", std::strerror(errno));
    watcher.join();
  }
}

void IOCPHdlr::Watch(Port* port) {
  epoll_event events[kWatchBatch];
  for (;;) {
    int n = ::epoll_wait(port->epollFd, events, kWatchBatch, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      TL_DBG("port watcher ends: %s\n", std::strerror(errno));
      return;
    }
    {
      std::lock_guard<std::mutex> l(port->lock);
      if (port->closed) return;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        // The wake event carries no completion; it serves to get the thread to the closed check
        // above.
        if (fd == port->wakeFd) continue;
        auto it = port->keys.find(fd);
        if (it == port->keys.end()) continue;
        int ready = 0;
        // When the peer ends with no input left, the count is 0, and the completion is still
        // queued.
        if (::ioctl(fd, FIONREAD, &ready) != 0 || ready < 0) ready = 0;
        port->queue.push_back({it->second, static_cast<unsigned long>(ready), nullptr, false});
      }
    }
    port->ready.notify_all();
  }
}

int IOCPHdlr::Create(int concurrentThreads, int* error) {
  if (concurrentThreads < 0) return Fail(error, plat::kErrorInvalidParameter);
  auto port = std::make_shared<Port>();
  port->concurrency = concurrentThreads == 0 ? Processors() : concurrentThreads;
  std::shared_ptr<Port> old;
  {
    std::lock_guard<std::mutex> l(portLock_);
    old = std::exchange(port_, std::move(port));
  }
  // Closed outside portLock_, since this joins the old watcher. Readers still waiting on the old
  // port return with the abandoned-wait code.
  if (old) ClosePort(*old);
  return 1;
}

int IOCPHdlr::GetConcurrency() const {
  auto port = CurrentPort();
  return port ? port->concurrency : 0;
}

int IOCPHdlr::Associate(int handle, unsigned long key, int* error) {
  auto port = CurrentPort();
  if (!port) return Fail(error, plat::kErrorInvalidHandle);
  // F_GETFD fails on a number that is not an open descriptor, which catches it before epoll is set
  // up.
  if (handle < 0 || ::fcntl(handle, F_GETFD) < 0) return Fail(error, plat::kErrorInvalidHandle);
  std::lock_guard<std::mutex> l(port->lock);
  if (port->closed) return Fail(error, plat::kErrorInvalidHandle);
  if (port->epollFd < 0) {
    port->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (port->epollFd < 0) return Fail(error, plat::ErrnoToWindows(errno));
  }
  if (port->wakeFd < 0) {
    port->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port->wakeFd < 0) return Fail(error, plat::ErrnoToWindows(errno));
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = port->wakeFd;
    if (::epoll_ctl(port->epollFd, EPOLL_CTL_ADD, port->wakeFd, &wake) != 0) {
      uint32_t code = plat::ErrnoToWindows(errno);
      ::close(port->wakeFd);
      // Reset so that a later Associate tries again with a new descriptor instead of skipping this
      // step.
      port->wakeFd = -1;
      return Fail(error, code);
    }
  }
  // Started by the first Associate, so a port used only for posted completions has no extra
  // thread.
  if (!port->watcher.joinable()) {
    try {
      port->watcher = std::thread(&IOCPHdlr::Watch, port.get());
    } catch (const std::system_error& e) {
      TL_DBG("port watcher not started: %s\n", e.what());
      return Fail(error, plat::ErrnoToWindows(e.code().value()));
    }
  }
  // One completion per arrival of input (edge-triggered), and one when the peer ends.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.fd = handle;
  if (::epoll_ctl(port->epollFd, EPOLL_CTL_ADD, handle, &ev) != 0) {
    int err = errno;
    if (err == EEXIST) return Fail(error, plat::kErrorInvalidParameter);  // tied already
    TL_DBG("descriptor %d not tied to the port: %s\n", handle, std::strerror(err));
    return Fail(error, err == EPERM ? plat::kErrorInvalidHandle : plat::ErrnoToWindows(err));
  }
  // The descriptor is already in epoll here, but the watcher needs port->lock to look up the key,
  // so it cannot miss it.
  port->keys[handle] = key;
  return 1;
}

int IOCPHdlr::Associate(unsigned int handle, unsigned long key, int* error) {
  if (handle > 0x7FFFFFFFU) return Fail(error, plat::kErrorInvalidHandle);
  return Associate(static_cast<int>(handle), key, error);
}

int IOCPHdlr::PostCompletionStatus(unsigned long key, unsigned long bytes, void* overlapped, int* error) {
  auto port = CurrentPort();
  if (!port) return Fail(error, plat::kErrorInvalidHandle);
  bool stopsWaiting;
  {
    std::lock_guard<std::mutex> l(port->lock);
    if (port->closed) return Fail(error, plat::kErrorInvalidHandle);
    port->queue.push_back({key, bytes, overlapped, false});
    stopsWaiting = port->poolStops > 0;
  }
  // With pool stops queued the one woken might be a pool thread taking a stop instead.
  if (stopsWaiting) port->ready.notify_all();
  else port->ready.notify_one();
  return 1;
}

bool IOCPHdlr::IsPoolThread() const { return tPoolOwner == this; }

int IOCPHdlr::GetCompletionStatus(unsigned long* key, unsigned long* bytes, void** overlapped, int* error,
                                  unsigned long timeoutMs) {
  if (overlapped != nullptr) *overlapped = nullptr;
  const bool pool = IsPoolThread();
  auto port = CurrentPort();
  // Decided once per call, before any port is looked at, because a pool thread is also served
  // without one.
  if (!port) {
    // A pool stopped while it had no port still gets its stops.
    int stops = pool ? portlessStops_.load() : 0;
    // A failed exchange reloads stops, so two pool threads cannot take the same stop and the count
    // never drops below 0.
    while (stops > 0 && !portlessStops_.compare_exchange_weak(stops, stops - 1)) {
    }
    if (stops <= 0) return Fail(error, plat::kErrorInvalidHandle);
    if (key != nullptr) *key = static_cast<unsigned long>(IOCPWorker::KeyToStopWorker);
    if (bytes != nullptr) *bytes = 0;
    return 1;
  }
  std::unique_lock<std::mutex> l(port->lock);
  // Pool threads take the queue in order; other readers pass over the pool's stops.
  auto ready = [&] { return port->closed || port->queue.size() > (pool ? 0 : port->poolStops); };
  if (timeoutMs == kInfinite) {
    port->ready.wait(l, ready);
  } else if (!port->ready.wait_for(l, std::chrono::milliseconds(timeoutMs), ready)) {
    l.unlock();
    return Fail(error, plat::kWaitTimeout);
  }
  if (port->closed) {
    l.unlock();
    return Fail(error, kErrorAbandonedWait0);
  }
  // The predicate guarantees that an outside reader finds an entry that is not a stop, so the
  // iterator is valid.
  auto it = pool ? port->queue.begin()
                 : std::find_if(port->queue.begin(), port->queue.end(), [](const Completion& c) { return !c.poolStop; });
  Completion c = *it;
  port->queue.erase(it);
  if (c.poolStop) --port->poolStops;
  l.unlock();
  if (key != nullptr) *key = c.key;
  if (bytes != nullptr) *bytes = c.bytes;
  if (overlapped != nullptr) *overlapped = c.overlapped;
  return 1;
}

unsigned IOCPHdlr::IOCPWorkerStartingPoint(IOCPHdlr* owner, IOCPWorker* worker) {
  // Marks the thread for IsPoolThread while WorkerProc runs; the stop handling in
  // GetCompletionStatus and CloseAllThreads depends on it.
  tPoolOwner = owner;
  worker->WorkerProc();
  tPoolOwner = nullptr;
  return 0;
}

int IOCPHdlr::CreateThreadPool(IOCPWorker* worker, int count, int* error) {
  // A count of 0 asks for the default, two threads per processor: 8 on four processors.
  threadCount_ = count == 0 ? 2 * Processors() : count;
  if (threadCount_ <= 0) return 1;
  if (worker == nullptr) return Fail(error, plat::kErrorInvalidParameter);
  std::lock_guard<std::mutex> l(threadsLock_);
  for (int i = 0; i < threadCount_; ++i) {
    try {
      threads_.emplace_back(&IOCPHdlr::IOCPWorkerStartingPoint, this, worker);
    } catch (const std::system_error& e) {
      TL_DBG("pool thread %d of %d not started: %s\n", i + 1, threadCount_, e.what());
      if (error != nullptr) return Fail(error, plat::ErrnoToWindows(e.code().value()));
    }
  }
  return 1;
}

// Takes threadsLock_ for the calling thread's own entry, so callers must not hold it.
void IOCPHdlr::JoinThreads(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      // A worker that stops the pool itself cannot wait for its own end.
      std::lock_guard<std::mutex> l(threadsLock_);
      selfStopped_.push_back(std::move(t));
    } else {
      t.join();
    }
  }
  threads.clear();
}

void IOCPHdlr::CloseAllThreads() {
  std::vector<std::thread> threads, earlier;
  {
    std::lock_guard<std::mutex> l(threadsLock_);
    // Swapping the list out under the lock means that two callers never stop or join the same
    // thread.
    threads.swap(threads_);
    // Threads that stopped their own pool have had their stops; they are only joined here.
    if (!IsPoolThread()) earlier.swap(selfStopped_);
  }
  const size_t stops = threads.size();
  auto port = CurrentPort();
  bool posted = false;
  if (port && stops > 0) {
    std::lock_guard<std::mutex> l(port->lock);
    if (!port->closed) {
      // One stop for each thread, behind the work already queued, so pool threads take that work
      // first.
      for (size_t i = 0; i < stops; ++i) port->queue.push_back({IOCPWorker::KeyToStopWorker, 0, nullptr, true});
      port->poolStops += stops;
      posted = true;
    }
  }
  // Without an open port the stops are counted in portlessStops_, from which GetCompletionStatus
  // hands them out.
  if (posted) port->ready.notify_all();
  else if (stops > 0) portlessStops_ += static_cast<int>(stops);
  JoinThreads(threads);
  JoinThreads(earlier);
  if (IsPoolThread()) return;
  // Stops that no pool thread took (a worker that ended on its own) must not end a later pool.
  std::lock_guard<std::mutex> l(threadsLock_);
  // A pool started meanwhile may have stops of its own on the way, so nothing is cleared then.
  if (!threads_.empty()) return;
  portlessStops_ = 0;
  if (port = CurrentPort(); port) {
    std::lock_guard<std::mutex> pl(port->lock);
    // Erasing the stops and zeroing the counter must happen under one lock, since outside readers
    // compare the queue size with poolStops.
    std::erase_if(port->queue, [](const Completion& c) { return c.poolStop; });
    port->poolStops = 0;
  }
}
