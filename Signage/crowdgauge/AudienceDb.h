// The audience database Face.db in the proof-of-play folder, shared with the signage
// player's programs. A lock file beside it (Face.db.lock, flock) serialises the flushes
// of every program that writes it; it is held from open to close.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "AudienceRecords.h"

struct sqlite3;
struct sqlite3_stmt;

namespace cg {

constexpr int kDbLockWaitMs = 100;
constexpr int kDbBusyTimeoutMs = 60000;

// Local time text "%Y-%m-%d %H:%M:%S"; empty when it cannot be made.
std::string TimeText(int64_t seconds);
// The purge cut-off text: local midnight seven days before now.
std::string PurgeCutoff(int64_t now);

class AudienceDb {
 public:
  AudienceDb() = default;
  ~AudienceDb();
  AudienceDb(const AudienceDb&) = delete;
  AudienceDb& operator=(const AudienceDb&) = delete;

  // Takes the lock (polled up to lockWaitMs) and opens folder/Face.db; false when
  // either fails (the lock then is not held).
  bool Open(const std::filesystem::path& folder, int lockWaitMs = kDbLockWaitMs);
  bool CreateTables();
  bool InsertAudience(const AudienceRow& row);
  bool InsertPedestrian(const PassRow& row);
  bool Purge(int64_t now);
  // Closes the connection and always releases the lock.
  bool Close();
  bool IsOpen() const { return db_ != nullptr; }

 private:
  // begin, the statement with its values bound, commit; a failure is rolled back so
  // the connection stays usable for the rest of the flush.
  bool Execute(const char* sql, const std::function<bool(sqlite3_stmt*)>& bind, const char* failFmt);

  sqlite3* db_ = nullptr;
  int lockFd_ = -1;
};

struct FlushResult {
  bool opened = false;
  int audienceStored = 0;
  int audienceFailed = 0;
  int pedestrianStored = 0;
  int pedestrianFailed = 0;
  bool purged = false;
};

// One flush: open, tables, pause the engine, store and remove the queued records,
// purge when asked (the request is then cleared), resume, close.
FlushResult FlushRecords(RecordBook& book, const std::filesystem::path& folder, bool& purgeRequest, int64_t now,
                         const std::function<void()>& pause = nullptr,
                         const std::function<void()>& resume = nullptr, int lockWaitMs = kDbLockWaitMs);

}  // namespace cg
