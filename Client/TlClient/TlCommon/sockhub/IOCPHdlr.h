#pragma once
// A completion port and the pool of threads that serve it. Posters queue completions
// (key, byte count, overlapped record); every pool thread runs the same worker, which
// loops on GetCompletionStatus until it takes the stop key.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class IOCPWorker {
 public:
  // The completion key that tells a pool thread to return.
  static constexpr int KeyToStopWorker = 1;

  virtual ~IOCPWorker() = default;
  // Body of every pool thread; all threads of a pool run it on one object at once.
  virtual void WorkerProc() = 0;
};

class IOCPHdlr {
 public:
  // Waits without end.
  static constexpr unsigned long kInfinite = 0xFFFFFFFFUL;

  IOCPHdlr();
  // Stops and joins the pool threads still running, then closes the port.
  ~IOCPHdlr();
  IOCPHdlr(const IOCPHdlr&) = delete;
  IOCPHdlr& operator=(const IOCPHdlr&) = delete;

  // Every operation that can fail stores the system error in *error (when given).

  // A new port. concurrentThreads 0 means one per processor; the value is kept, but any
  // waiting thread may take a completion (nothing here can tell a worker that blocks).
  // A port made earlier is closed: threads waiting on it return 0.
  int Create(int concurrentThreads, int* error);
  // Ties a socket, pipe or other pollable descriptor to the port with a key: from then on
  // every arrival of input on it (or its end) queues one completion with that key, the
  // bytes ready to read (0 at the end) and no overlapped record. The descriptor must be
  // open and pollable (regular files are refused) and is tied to one port, once; closing
  // it unties it.
  int Associate(int handle, unsigned long key, int* error);
  int Associate(unsigned int handle, unsigned long key, int* error);
  // Queues one completion; overlapped is carried back untouched.
  int PostCompletionStatus(unsigned long key, unsigned long bytes, void* overlapped, int* error);
  // Takes the oldest completion, waiting up to timeoutMs (kInfinite: no limit). 0 with
  // the wait time-out (258) when none came, *overlapped then null.
  int GetCompletionStatus(unsigned long* key, unsigned long* bytes, void** overlapped, int* error,
                          unsigned long timeoutMs);
  // count threads running worker->WorkerProc(); count 0: twice the number of processors.
  // The threads are kept until CloseAllThreads joins them.
  int CreateThreadPool(IOCPWorker* worker, int count, int* error);
  // Posts one stop key per running pool thread and waits until every one has returned.
  // These stops go to pool threads only: another thread reading the port never takes one.
  void CloseAllThreads();

  // Threads made by the last CreateThreadPool.
  int GetThreadCount() const { return threadCount_; }
  int GetConcurrency() const;

 private:
  struct Completion {
    unsigned long key;
    unsigned long bytes;
    void* overlapped;
    bool poolStop;  // a stop of CloseAllThreads, for pool threads only
  };
  struct Port {
    ~Port();
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Completion> queue;
    size_t poolStops = 0;  // entries of the queue with poolStop set
    int concurrency = 0;
    bool closed = false;
    // Readiness of the associated descriptors, watched by one thread from the first Associate.
    std::unordered_map<int, unsigned long> keys;  // descriptor -> key
    int epollFd = -1;
    int wakeFd = -1;
    std::thread watcher;
  };

  static unsigned IOCPWorkerStartingPoint(IOCPHdlr* owner, IOCPWorker* worker);
  std::shared_ptr<Port> CurrentPort() const;
  static void ClosePort(Port& port);
  static void Watch(Port* port);
  bool IsPoolThread() const;
  void JoinThreads(std::vector<std::thread>& threads);

  mutable std::mutex portLock_;  // guards port_ itself, not what it points to
  std::shared_ptr<Port> port_;
  int threadCount_ = 0;
  std::mutex threadsLock_;
  std::vector<std::thread> threads_;
  // A pool thread that stopped its own pool cannot join itself; it is joined later.
  std::vector<std::thread> selfStopped_;
  // Stops that found no port to go through; pool threads take them from here.
  std::atomic<int> portlessStops_{0};
};
