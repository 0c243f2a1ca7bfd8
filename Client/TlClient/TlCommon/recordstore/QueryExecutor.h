#pragma once
// Runs SQL statements one after another on a worker thread, in the order they came,
// with at most 1000 waiting.
#include <cstddef>
#include <cstdint>
#include <memory>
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

  // True also when the worker already runs.
  bool StartQueryExecWorker();
  // Queues a copy of sql: 1, or 0 for null or when 1000 already wait.
  int ExecSQLStatement(const char* sql);
  // Queues the stop (waiting for a free place), waits up to ms for the worker to end
  // and forgets it; true when it ended in time. False without a worker.
  bool StopQueryExecWorker(unsigned long ms);
  // Statements waiting now.
  size_t Waiting() const;

  static int ConnectMSSQL(std::string_view catalog, std::string_view server);
  static void Close();

  struct State;

 private:
  QueryExecutor();
  static void WorkerStartPoint(std::shared_ptr<State> state, std::shared_ptr<plat::Event> ended);
  static int ExecProcNoRet(std::string_view sql);

  std::shared_ptr<State> state_;           // made once: statements may wait before a start
  std::shared_ptr<plat::Event> ended_;     // the running worker's end
  std::thread worker_;
};
