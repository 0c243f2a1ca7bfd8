#include "QueryExecutor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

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
};

QueryExecutor& QueryExecutor::GetInstance() {
  static QueryExecutor onlyOne;  // OnlyOne
  return onlyOne;
}

QueryExecutor::QueryExecutor() : state_(std::make_shared<State>()) {}

QueryExecutor::~QueryExecutor() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> g(state_->m);
    state_->packets.push_back(std::nullopt);
  }
  state_->posted.notify_all();
  if (ended_->Wait(1000))
    worker_.join();
  else
    worker_.detach();  // the process ends; it holds its own state
}

bool QueryExecutor::StartQueryExecWorker() {
  if (worker_.joinable()) return true;
  ended_ = std::make_shared<plat::Event>(true, false);
  try {
    worker_ = std::thread(&QueryExecutor::WorkerStartPoint, state_, ended_);
  } catch (const std::system_error&) {
    return false;
  }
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
  if (!worker_.joinable()) return false;
  {
    std::unique_lock<std::mutex> g(state_->m);
    state_->freed.wait(g, [&] { return state_->packets.size() < static_cast<size_t>(kMaxWaiting); });
    state_->packets.push_back(std::nullopt);
  }
  state_->posted.notify_one();
  bool ended = ended_->Wait(static_cast<long>(ms));
  if (ended)
    worker_.join();
  else
    worker_.detach();  // forgotten; it ends at its stop packet
  // Statements posted after the stop wait for the next start.
  return ended;
}

size_t QueryExecutor::Waiting() const {
  std::lock_guard<std::mutex> g(state_->m);
  return state_->packets.size();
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
  ended->Set();
}
