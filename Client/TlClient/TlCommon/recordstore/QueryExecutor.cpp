#include "QueryExecutor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <eventjournal/Logger.h>
#include <platform/Event.h>

#include "ConnectionHdlr.h"
#include "QueryDispatcher.h"

// The queue that stands in for the completion port: a statement, or no text for the
// stop packet; its length is the semaphore's count of taken places.
struct QueryExecutor::State {
  mutable std::mutex m;
  std::condition_variable posted;
  std::condition_variable freed;
  std::deque<std::optional<std::string>> packets;
  int live = 0;  // worker threads not yet ended
};

QueryExecutor& QueryExecutor::GetInstance() {
  static QueryExecutor onlyOne;  // OnlyOne
  return onlyOne;
}

QueryExecutor::QueryExecutor() : state_(std::make_shared<State>()) {}

QueryExecutor::~QueryExecutor() {
  std::lock_guard<std::mutex> c(control_);
  if (running_.thread.joinable()) {
    {
      std::lock_guard<std::mutex> g(state_->m);
      state_->packets.push_back(std::nullopt);
    }
    state_->posted.notify_all();
    // The statements before the stop still run: a statement handed over is not dropped.
    running_.thread.join();
  }
  if (stopped_.thread.joinable()) stopped_.thread.join();
}

bool QueryExecutor::ReapStopped() {
  if (!stopped_.thread.joinable()) return true;
  if (!stopped_.ended->IsSet()) return false;
  stopped_.thread.join();
  stopped_ = Worker{};
  return true;
}

bool QueryExecutor::StartQueryExecWorker() {
  std::lock_guard<std::mutex> c(control_);
  if (running_.thread.joinable()) return true;
  // Two workers on the one queue would run statements out of order, and the new one
  // could take the old one's stop.
  if (!ReapStopped()) {
    Logger("QueryExecutor::StartQueryExecWorker", __LINE__, Logger::Error)(
        "the stopped worker still runs a statement; not started");
    return false;
  }
  Worker w;
  w.ended = std::make_shared<plat::Event>(true, false);
  {
    std::lock_guard<std::mutex> g(state_->m);
    ++state_->live;
  }
  try {
    w.thread = std::thread(&QueryExecutor::WorkerStartPoint, state_, w.ended);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> g(state_->m);
    --state_->live;
    return false;
  }
  running_ = std::move(w);
  return true;
}

int QueryExecutor::ExecSQLStatement(const char* sql) {
  if (!sql) return 0;
  {
    std::lock_guard<std::mutex> g(state_->m);
    if (state_->packets.size() >= static_cast<size_t>(kMaxWaiting)) return 0;
    state_->packets.emplace_back(std::string(sql));
  }
  state_->posted.notify_one();
  return 1;
}

bool QueryExecutor::StopQueryExecWorker(unsigned long ms) {
  std::lock_guard<std::mutex> c(control_);
  if (!running_.thread.joinable()) return false;
  {
    std::unique_lock<std::mutex> g(state_->m);
    state_->freed.wait(g, [&] { return state_->packets.size() < static_cast<size_t>(kMaxWaiting); });
    state_->packets.push_back(std::nullopt);
  }
  state_->posted.notify_one();
  bool ended = running_.ended->Wait(static_cast<long>(ms));
  if (ended) {
    running_.thread.join();
    running_ = Worker{};
  } else {
    // Forgotten as the running worker, but kept: it ends at its stop packet and is
    // joined by the next start or by the end of the executor.
    stopped_ = std::move(running_);
    running_ = Worker{};
  }
  // Statements posted after the stop wait for the next start.
  return ended;
}

size_t QueryExecutor::Waiting() const {
  std::lock_guard<std::mutex> g(state_->m);
  return state_->packets.size();
}

int QueryExecutor::LiveWorkers() const {
  std::lock_guard<std::mutex> g(state_->m);
  return state_->live;
}

int QueryExecutor::ConnectMSSQL(std::string_view catalog, std::string_view server) {
  return TlDB::ConnectionHdlr::GetInstance()->Connect(catalog, server);
}

void QueryExecutor::Close() { CQueryDispatcher().Disconnect(); }

int QueryExecutor::ExecProcNoRet(std::string_view sql) {
  return TlDB::ConnectionHdlr::GetInstance()->ExecProcNoRet(sql);
}

void QueryExecutor::WorkerStartPoint(std::shared_ptr<State> state, std::shared_ptr<plat::Event> ended) {
  for (;;) {
    std::optional<std::string> packet;
    {
      std::unique_lock<std::mutex> g(state->m);
      state->posted.wait(g, [&] { return !state->packets.empty(); });
      packet = std::move(state->packets.front());
      state->packets.pop_front();
    }
    state->freed.notify_all();  // its place goes back
    if (!packet) break;          // StopKey
    ExecProcNoRet(*packet);
  }
  {
    std::lock_guard<std::mutex> g(state->m);
    --state->live;
  }
  ended->Set();
}
