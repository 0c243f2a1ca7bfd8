#pragma once
// Runs SQL statements one after another on a worker thread, in the order they came,
// with at most 1000 waiting.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace plat {
class Event;
}

class QueryExecutor {
 public:
  // The packet that ends the worker.
  static constexpr uintptr_t StopKey = 0;
  // Statements that may wait at once.
  static constexpr int kMaxWaiting = 1000;

  static QueryExecutor& GetInstance();
  ~QueryExecutor();
  QueryExecutor(const QueryExecutor&) = delete;
  QueryExecutor& operator=(const QueryExecutor&) = delete;

  // True also when the worker already runs. False while a worker whose stop timed out
  // still runs: it owns the queue until it reaches its stop.
  bool StartQueryExecWorker();
  // Queues a copy of sql: 1, or 0 for null or when 1000 already wait.
  int ExecSQLStatement(const char* sql);
  // Queues the stop (waiting for a free place), waits up to ms for the worker to end
  // and forgets it; true when it ended in time. False without a worker. A worker that
  // did not end in time is kept and joined once it has.
  bool StopQueryExecWorker(unsigned long ms);
  // Statements waiting now.
  size_t Waiting() const;
  // Worker threads that have not ended yet.
  int LiveWorkers() const;

  static int ConnectMSSQL(std::string_view catalog, std::string_view server);
  static void Close();

  struct State;

 private:
  QueryExecutor();
  // A worker thread and the event it sets when it ends.
  struct Worker {
    std::thread thread;
    std::shared_ptr<plat::Event> ended;
  };
  static void WorkerStartPoint(std::shared_ptr<State> state, std::shared_ptr<plat::Event> ended);
  static int ExecProcNoRet(std::string_view sql);
  // Joins the stopped worker once it has ended; false while it still runs.
  bool ReapStopped();

  std::shared_ptr<State> state_;  // made once: statements may wait before a start
  std::mutex control_;            // start, stop and the end of the executor, one at a time
  Worker running_;                // the started worker
  Worker stopped_;                // a worker whose stop timed out, until it ends
};
