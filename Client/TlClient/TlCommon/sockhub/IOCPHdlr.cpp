#include "sockhub/IOCPHdlr.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "platform/DebugOut.h"
#include "platform/LastError.h"

namespace {

// A wait ended because its port was closed under it.
constexpr uint32_t kErrorAbandonedWait0 = 735;

int Fail(int* error, uint32_t code) {
  plat::SetLastError(code);
  if (error != nullptr) *error = static_cast<int>(code);
  return 0;
}

int Processors() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace

IOCPHdlr::IOCPHdlr() = default;

IOCPHdlr::~IOCPHdlr() {
  CloseAllThreads();
  std::shared_ptr<Port> port;
  {
    std::lock_guard<std::mutex> l(portLock_);
    port.swap(port_);
  }
  if (port) ClosePort(*port);
}

std::shared_ptr<IOCPHdlr::Port> IOCPHdlr::CurrentPort() const {
  std::lock_guard<std::mutex> l(portLock_);
  return port_;
}

void IOCPHdlr::ClosePort(Port& port) {
  std::lock_guard<std::mutex> l(port.lock);
  port.closed = true;
  port.queue.clear();
  port.ready.notify_all();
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
  if (handle < 0 || ::fcntl(handle, F_GETFD) < 0) return Fail(error, plat::kErrorInvalidHandle);
  std::lock_guard<std::mutex> l(port->lock);
  auto& a = port->associations;
  if (std::any_of(a.begin(), a.end(), [&](const auto& p) { return p.first == handle; }))
    return Fail(error, plat::kErrorInvalidParameter);  // a descriptor belongs to one port, once
  a.emplace_back(handle, key);
  return 1;
}

int IOCPHdlr::Associate(unsigned int handle, unsigned long key, int* error) {
  if (handle > 0x7FFFFFFFU) return Fail(error, plat::kErrorInvalidHandle);
  return Associate(static_cast<int>(handle), key, error);
}

int IOCPHdlr::PostCompletionStatus(unsigned long key, unsigned long bytes, void* overlapped, int* error) {
  auto port = CurrentPort();
  if (!port) return Fail(error, plat::kErrorInvalidHandle);
  {
    std::lock_guard<std::mutex> l(port->lock);
    if (port->closed) return Fail(error, plat::kErrorInvalidHandle);
    port->queue.push_back({key, bytes, overlapped});
  }
  port->ready.notify_one();
  return 1;
}

int IOCPHdlr::GetCompletionStatus(unsigned long* key, unsigned long* bytes, void** overlapped, int* error,
                                  unsigned long timeoutMs) {
  if (overlapped != nullptr) *overlapped = nullptr;
  auto port = CurrentPort();
  if (!port) return Fail(error, plat::kErrorInvalidHandle);
  std::unique_lock<std::mutex> l(port->lock);
  auto ready = [&] { return port->closed || !port->queue.empty(); };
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
  Completion c = port->queue.front();
  port->queue.pop_front();
  l.unlock();
  if (key != nullptr) *key = c.key;
  if (bytes != nullptr) *bytes = c.bytes;
  if (overlapped != nullptr) *overlapped = c.overlapped;
  return 1;
}

unsigned IOCPHdlr::IOCPWorkerStartingPoint(IOCPWorker* worker) {
  worker->WorkerProc();
  return 0;
}

int IOCPHdlr::CreateThreadPool(IOCPWorker* worker, int count, int* error) {
  threadCount_ = count == 0 ? 2 * Processors() : count;
  if (threadCount_ <= 0) return 1;
  if (worker == nullptr) return Fail(error, plat::kErrorInvalidParameter);
  std::lock_guard<std::mutex> l(threadsLock_);
  for (int i = 0; i < threadCount_; ++i) {
    try {
      threads_.emplace_back(&IOCPHdlr::IOCPWorkerStartingPoint, worker);
    } catch (const std::system_error& e) {
      TL_DBG("pool thread %d of %d not started: %s\n", i + 1, threadCount_, e.what());
      if (error != nullptr) return Fail(error, plat::ErrnoToWindows(e.code().value()));
    }
  }
  return 1;
}

void IOCPHdlr::CloseAllThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(threadsLock_);
    threads.swap(threads_);
  }
  for (size_t i = 0; i < threads.size(); ++i)
    PostCompletionStatus(static_cast<unsigned long>(IOCPWorker::KeyToStopWorker), 0, nullptr, nullptr);
  for (auto& t : threads) {
    // A worker that stops the pool itself cannot wait for its own end.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}
