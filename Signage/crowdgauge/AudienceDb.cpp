/*
 * Stores audience and pedestrian records in the SQLite file Face.db. FlushRecords drives it: it
 * opens the database under a file lock, makes sure that the tables exist, writes the rows of the
 * record book and, on request, deletes old ones. Each statement goes through Execute as a
 * transaction of its own, so one bad row does not undo the others. Rows that could not be written
 * stay in the book for the next flush.
 */
#include "AudienceDb.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

#include <ldutil/LdLogWriter.h>

namespace cg {

namespace {

// A macro, so that __LINE__ is the line of the log call and not of a shared function.
#define DB_LOG(level) LdLogWriter(".\\AudienceDb", __LINE__, level)

// IF NOT EXISTS lets this run on each flush. The time columns are NUMERIC but get text such as
// "2024-05-15 13:40:00"; SQLite keeps it as text because it does not read as a number.
const char* kCreateAudience =
    "CREATE TABLE IF NOT EXISTS AUDIENCE (KEYID INTEGER PRIMARY KEY, ID INTEGER unsigned NOT NULL, "
    "TYPE INTEGER unsigned, INTIME NUMERIC, OUTTIME NUMERIC, DWELLTIME INTEGER unsigned, "
    "ATTENTIONTIME INTEGER unsigned, CAMID INT, RESERVED1 INT);";
const char* kCreatePedestrian =
    "CREATE TABLE IF NOT EXISTS PEDESTRIAN (KEYID INTEGER PRIMARY KEY, ID INTEGER unsigned NOT NULL, "
    "DETECTTIME NUMERIC, TYPE MEDIUMINT unsigned, CAMID INT, RESERVED1 INT)";
// KEYID is assigned by SQLite, and CAMID and RESERVED1 stay NULL. The bind numbers follow the
// order of this list, not that of the table.
const char* kInsertAudience =
    "INSERT INTO AUDIENCE   (ID, TYPE, INTIME, OUTTIME, DWELLTIME, ATTENTIONTIME) VALUES (?, ?, ?, ?, ?, ?);";
const char* kInsertPedestrian = "INSERT INTO PEDESTRIAN (ID, TYPE, DETECTTIME) VALUES (?, ?, ?);";
// This compares text, which works because times are written year first with fixed widths. A row
// exactly at the cutoff stays.
const char* kPurgeAudience = "DELETE FROM AUDIENCE WHERE INTIME < ?;";
const char* kPurgePedestrian = "DELETE FROM PEDESTRIAN WHERE DETECTTIME < ?;";

// The numbers keep the signed 32-bit value the rows have always held.
bool BindInt(sqlite3_stmt* s, int i, uint32_t v) {
  // Values above 2147483647 turn negative: 4294967295 is stored as -1.
  return sqlite3_bind_int64(s, i, static_cast<int32_t>(v)) == SQLITE_OK;
}
bool BindText(sqlite3_stmt* s, int i, const std::string& t) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the call.
  return sqlite3_bind_text(s, i, t.c_str(), static_cast<int>(t.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

}  // namespace

// Gives local time, not UTC, or an empty string when the time cannot be converted.
std::string TimeText(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// Goes back 604800 s, which is 7 days, and then to the start of that local day. On 2024-05-15 at
// 13:40 the cutoff is "2024-05-08 00:00:00", so the whole of 8 May is kept.
std::string PurgeCutoff(int64_t now) {
  std::time_t t = static_cast<std::time_t>(now - 604800);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d 00:00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

AudienceDb::~AudienceDb() { Close(); }

bool AudienceDb::Open(const std::filesystem::path& folder, int lockWaitMs) {
  Close();
  std::error_code ec;
  // The error code is not looked at: if the folder is missing, opening the lock file fails next
  // and is logged.
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path lockPath = folder / "Face.db.lock";
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, and the lock with
  // it.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    DB_LOG(LDLOG_LEVEL_ERROR)("AMS : db lock err : %s", lockPath.c_str());
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lockWaitMs);
  // Tries without blocking every 5 ms, so the wait has an end. With lockWaitMs 0 there is exactly
  // one try.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return false;  // another program is writing: this flush writes nothing
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  lockFd_ = fd;
  const std::string path = (folder / "Face.db").string();
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking, so the connection must not be used by two
  // threads at once.
  const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    DB_LOG(LDLOG_LEVEL_ERROR)("AMS : db open err : %d", rc);
    // SQLite usually hands out a handle even when the open fails, and it must be closed all the
    // same.
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
    ::close(lockFd_);
    lockFd_ = -1;
    return false;
  }
  // The file lock binds only programs that take it; this wait covers others that have Face.db
  // locked.
  sqlite3_busy_timeout(db_, kDbBusyTimeoutMs);
  return true;
}

// The database is closed before the lock is released, so the next holder does not meet this
// connection. Calling it again does nothing and returns true.
bool AudienceDb::Close() {
  bool ok = true;
  if (db_ != nullptr) {
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
      DB_LOG(LDLOG_LEVEL_ERROR)("AMS : db close err : %d", rc);
      sqlite3_close_v2(db_);  // freed once its last statement is gone
      ok = false;
    }
    db_ = nullptr;
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
  return ok;
}

// Runs one statement in its own transaction. An empty bind means no parameters; failFmt must take
// the SQL text and then an int code.
bool AudienceDb::Execute(const char* sql, const std::function<bool(sqlite3_stmt*)>& bind, const char* failFmt) {
  if (db_ == nullptr) {
    DB_LOG(LDLOG_LEVEL_ERROR)(failFmt, sql, 1000);
    return false;
  }
  int rc = sqlite3_exec(db_, "begin transaction;", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // Each step runs only while rc is still SQLITE_OK, so the logged code is that of the first
  // failure.
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK && bind && !bind(stmt)) rc = SQLITE_RANGE;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
  }
  // The detail text must be read before anything else runs on the connection.
  const std::string detail = rc != SQLITE_OK ? sqlite3_errmsg(db_) : "";
  // Finalized before the commit, since an unfinished statement can hold it up. Finalizing null is
  // harmless.
  sqlite3_finalize(stmt);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "commit transaction;", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  DB_LOG(LDLOG_LEVEL_ERROR)(failFmt, sql, rc);
  if (!detail.empty()) DB_LOG(LDLOG_LEVEL_ERROR)("AMS : db error text : %s", detail.c_str());
  // A failed statement must not leave its transaction open for the rest of the flush.
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "rollback transaction;", nullptr, nullptr, nullptr);
  return false;
}

bool AudienceDb::CreateTables() {
  // Both results are taken before they are combined, so the second table is tried even when the
  // first fails.
  const bool a = Execute(kCreateAudience, nullptr, "AMS : db create err : %s : code %d");
  const bool p = Execute(kCreatePedestrian, nullptr, "AMS : db create err : %s : code %d");
  return a && p;
}

bool AudienceDb::InsertAudience(const AudienceRow& row) {
  const std::string in = TimeText(row.inTime);
  const std::string out = TimeText(row.outTime);
  return Execute(
      kInsertAudience,
      [&](sqlite3_stmt* s) {
        return BindInt(s, 1, row.id) && BindInt(s, 2, row.type) && BindText(s, 3, in) && BindText(s, 4, out) &&
               BindInt(s, 5, row.dwell) && BindInt(s, 6, row.attention);
      },
      "AMS : db insert audi err : %s : code %d");
}

bool AudienceDb::InsertPedestrian(const PassRow& row) {
  const std::string t = TimeText(row.detectTime);
  return Execute(
      kInsertPedestrian,
      [&](sqlite3_stmt* s) { return BindInt(s, 1, row.id) && BindInt(s, 2, row.type) && BindText(s, 3, t); },
      "AMS : db insert pede err : %s : code %d");
}

bool AudienceDb::Purge(int64_t now) {
  const std::string cutoff = PurgeCutoff(now);
  // Without a cutoff nothing is deleted.
  if (cutoff.empty()) return false;
  auto bind = [&](sqlite3_stmt* s) { return BindText(s, 1, cutoff); };
  const bool a = Execute(kPurgeAudience, bind, "AMS : db delete old log : %s : code %d");
  const bool p = Execute(kPurgePedestrian, bind, "AMS : db delete old log : %s : code %d");
  return a && p;
}

FlushResult FlushRecords(RecordBook& book, const std::filesystem::path& folder, bool& purgeRequest, int64_t now,
                         const std::function<void()>& pause, const std::function<void()>& resume, int lockWaitMs) {
  FlushResult res;
  AudienceDb db;
  // When the lock or the database is not to be had, the rows and the purge request stay as they
  // are and pause is not called.
  if (!db.Open(folder, lockWaitMs)) return res;
  res.opened = true;
  // The result is not needed: if a table is missing, its inserts fail and the rows are kept.
  db.CreateTables();
  // Called only after Open, so the wait for the file lock does not lengthen the pause.
  if (pause) pause();
  {
    // Held from the first insert to the last swap, so a row added by another thread under this
    // lock cannot be lost in between.
    std::lock_guard<std::mutex> g(book.Lock());
    auto& audience = book.Audience();
    // Of three rows with the second failing, two count as stored, one as failed, and the book is
    // left with just the second.
    std::vector<AudienceRow> keptA;
    for (const AudienceRow& row : audience) {
      if (db.InsertAudience(row)) {
        ++res.audienceStored;
      } else {
        ++res.audienceFailed;
        keptA.push_back(row);
        DB_LOG(LDLOG_LEVEL_ERROR)("AMS : INSERT_AUDIENCE_DATA FAIL");
      }
    }
    audience.swap(keptA);
    auto& passers = book.Pedestrians();
    std::vector<PassRow> keptP;
    for (const PassRow& row : passers) {
      if (db.InsertPedestrian(row)) {
        ++res.pedestrianStored;
      } else {
        ++res.pedestrianFailed;
        keptP.push_back(row);
        DB_LOG(LDLOG_LEVEL_ERROR)("AMS : INSERT_PEDESTRIAN_DATA FAIL");
      }
    }
    passers.swap(keptP);
    if (purgeRequest) {
      res.purged = db.Purge(now);
      // Cleared whatever Purge returned; res.purged tells whether it worked.
      purgeRequest = false;
      DB_LOG(LDLOG_LEVEL_TRACE)("AMS : DELETE_OLD_AUDIENCE_PEDESTRIAN_DATA");
    }
  }
  // Called after the book's lock is released, so whatever resumes can take it at once.
  if (resume) resume();
  db.Close();
  return res;
}

}  // namespace cg
