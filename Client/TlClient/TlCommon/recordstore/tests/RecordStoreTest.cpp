#include <recordstore/ConnectionHdlr.h>
#include <recordstore/QueryDispatcher.h>
#include <recordstore/QueryExecutor.h>
#include <recordstore/RecordHdlr.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <platform/DebugOut.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Every test gets a fresh folder, database file and log folder; lines are captured.
class RecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("recordstore-" + std::to_string(getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "log");
    setenv("TILORA_ROOT", dir_.string().c_str(), 1);
    db_ = (dir_ / "wall.db").string();
    plat::SetDebugSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(m_);
      lines_.emplace_back(l);
    });
    TlDB::ConnectionHdlr::SetSettings({});
  }
  void TearDown() override {
    CQueryDispatcher().Disconnect();
    plat::SetDebugSink({});
    TlDB::ConnectionHdlr::SetSettings({});
    fs::remove_all(dir_);
  }
  std::string Lines() {
    std::lock_guard<std::mutex> g(m_);
    std::string all;
    for (auto& l : lines_) all += l + "\n";
    return all;
  }
  fs::path dir_;
  std::string db_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST_F(RecordStoreTest, QueriesReadRecordsThroughOdbc) {
  CQueryDispatcher q;
  ASSERT_EQ(q.Connect(db_), 1);
  auto conn = TlDB::ConnectionHdlr::GetInstance();
  EXPECT_EQ(conn->IsConnected(), 1);
  EXPECT_EQ(conn->ExecProcNoRet("CREATE TABLE device (id TEXT, name TEXT, level INTEGER)"), 0);
  EXPECT_EQ(conn->ExecProcNoRet("INSERT INTO device VALUES ('VM001', 'Lobby', 3), ('VM002', NULL, 7), "
                                "('VM003', 'Ünïcødé ☃ 表示', -1)"),
            3);
  ASSERT_EQ(q.ExecQuery("SELECT id, name, level FROM device ORDER BY id"), 1);
  EXPECT_EQ(q.GetRecordCount(), 3);
  std::string v;
  q.GetField("ID", v);  // names match without regard to case
  EXPECT_EQ(v, "VM001");
  q.GetField(2, v);
  EXPECT_EQ(v, "3");
  ASSERT_EQ(q.MoveNext(), 1);
  q.GetField("name", v);
  EXPECT_EQ(v, "");  // null
  ASSERT_EQ(q.MoveNext(), 1);
  q.GetField(1, v);
  EXPECT_EQ(v, "Ünïcødé ☃ 表示");  // kept whole, not passed through a narrow code page
  q.GetField("level", v);
  EXPECT_EQ(v, "-1");
  EXPECT_EQ(q.MoveNext(), 0);
  EXPECT_EQ(q.MoveNext(), 0);
  q.GetField("id", v);
  EXPECT_EQ(v, "");

  // An index equal to the field count: the empty text and its line.
  ASSERT_EQ(q.ExecQuery("SELECT id, name, level FROM device"), 1);
  v = "x";
  q.GetField(3, v);
  EXPECT_EQ(v, "");
  EXPECT_NE(Lines().find("Out of range 3"), std::string::npos);
}

TEST_F(RecordStoreTest, FailuresGiveZeroAndALogLine) {
  TlDB::RecordHdlr r;
  std::string v = "x";
  r.GetField("id", v);
  EXPECT_EQ(v, "");
  EXPECT_NE(Lines().find("Recordset is NULL"), std::string::npos);
  EXPECT_EQ(r.MoveNext(), 0);
  EXPECT_EQ(r.GetRecordCount(), 0);
  // No connection made yet.
  EXPECT_EQ(r.ExecQuery("SELECT 1"), 0);
  EXPECT_EQ(TlDB::ConnectionHdlr::GetInstance()->ExecProcNoRet("SELECT 1"), 0);

  ASSERT_EQ(CQueryDispatcher().Connect(db_), 1);
  EXPECT_EQ(r.ExecQuery("SELECT * FROM no_such_table"), 0);
  EXPECT_NE(Lines().find("_Recordset open failed"), std::string::npos);
  EXPECT_NE(Lines().find("no_such_table"), std::string::npos);
  EXPECT_EQ(TlDB::ConnectionHdlr::GetInstance()->ExecProcNoRet("NOT SQL AT ALL"), 0);
}

TEST_F(RecordStoreTest, PasswordNeverReachesTheLogOrTheLogFile) {
  TlDB::ConnectionSettings s;
  s.filePassword = "s3cret-pw";
  TlDB::ConnectionHdlr::SetSettings(s);
  ASSERT_EQ(CQueryDispatcher().Connect(db_), 1);
  std::string lines = Lines();
  EXPECT_NE(lines.find("DB Connection Opened"), std::string::npos);
  EXPECT_EQ(lines.find("s3cret-pw"), std::string::npos);
  for (auto& e : fs::recursive_directory_iterator(dir_ / "log")) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str().find("s3cret-pw"), std::string::npos) << e.path();
  }
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Driver=SQLite3;Database=/x.db;UID=admin;PWD=abc;", "Driver=SQLite3;Database=/x.db;UID=admin;PWD=***;"},
      {"Driver=X;pwd={a;b}}c};Server=s", "Driver=X;pwd=***;Server=s"},
      {"Password=p;Database=d", "Password=***;Database=d"},
      {"PWD=;", "PWD=***;"},
  };
  for (auto& c : cases) EXPECT_EQ(TlDB::ConnectionHdlr::Redacted(c.in), c.out) << c.in;
}

TEST_F(RecordStoreTest, NamesFromOutsideCannotAddConnectionAttributes) {
  // A file name that tries to name another database is braced as one value.
  std::string hostile = (dir_ / "a.db;Database=").string() + (dir_ / "b.db").string();
  CQueryDispatcher().Connect(hostile);
  EXPECT_FALSE(fs::exists(dir_ / "a.db"));
  EXPECT_FALSE(fs::exists(dir_ / "b.db"));
  EXPECT_EQ(CQueryDispatcher().Connect(std::string("x\0y", 3)), 0);
}

// SQLite has no stored procedures and no output parameters: the two procedure forms
// reach the driver as an ODBC call with bound values and an output "@Result", and
// SQLite refuses the call; what it can show is that the refusal is a clean 0 with a
// line naming the procedure (never its values), and that a name that is not a name
// never reaches the driver at all.
TEST_F(RecordStoreTest, ProcedureFormsAsFarAsSQLiteAllows) {
  ASSERT_EQ(CQueryDispatcher().Connect(db_), 1);
  auto conn = TlDB::ConnectionHdlr::GetInstance();
  conn->ExecProcNoRet("CREATE TABLE t (a INTEGER)");
  TlDB::RecordHdlr r;
  int result = 42;
  EXPECT_EQ(r.ExecQuery("usp_GetResult", result), 0);
  EXPECT_NE(Lines().find("usp_GetResult"), std::string::npos);
  EXPECT_EQ(r.MoveNext(), 0);
  EXPECT_EQ(r.ExecQuery("usp_Status", "id-secret-value", "DEV01", 3, "fine", result), 0);
  EXPECT_EQ(Lines().find("id-secret-value"), std::string::npos);

  EXPECT_EQ(r.ExecQuery("x() ; DROP TABLE t; --", result), 0);
  EXPECT_NE(Lines().find("refused procedure name"), std::string::npos);
  ASSERT_EQ(r.ExecQuery("SELECT count(*) FROM t"), 1);  // the table is still there
}

TEST_F(RecordStoreTest, DisconnectDropsTheSharedConnection) {
  CQueryDispatcher q;
  ASSERT_EQ(q.Connect(db_), 1);
  auto before = TlDB::ConnectionHdlr::GetInstance();
  q.Disconnect();
  EXPECT_EQ(before->IsConnected(), 0);
  EXPECT_NE(TlDB::ConnectionHdlr::GetInstance(), before);
  EXPECT_EQ(q.ExecQuery("SELECT 1"), 0);
  q.Disconnect();
  q.Disconnect();  // twice: a fresh unconnected object is made and dropped
  EXPECT_EQ(TlDB::ConnectionHdlr::GetInstance()->IsConnected(), 0);
}

template <typename F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(RecordStoreTest, ExecutorRunsStatementsInOrderAndRefusesThe1001stWhileBlocked) {
  ASSERT_EQ(CQueryDispatcher().Connect(db_), 1);
  auto conn = TlDB::ConnectionHdlr::GetInstance();
  conn->ExecProcNoRet("CREATE TABLE log (n INTEGER)");
  // A thousand single-statement transactions: no disk flush for each.
  conn->ExecProcNoRet("PRAGMA synchronous=OFF");

  // A second connection holds the database, so the worker's first statement waits.
  TlDB::ConnectionHdlr locker;
  ASSERT_EQ(locker.Connect(db_), 1);
  ASSERT_EQ(locker.ExecProcNoRet("BEGIN EXCLUSIVE"), 0);
  ASSERT_EQ(TlDB::RecordHdlr().ExecQuery("SELECT 1"), 1);

  QueryExecutor& ex = QueryExecutor::GetInstance();
  EXPECT_EQ(ex.ExecSQLStatement(nullptr), 0);
  ASSERT_TRUE(ex.StartQueryExecWorker());
  ASSERT_TRUE(ex.StartQueryExecWorker());
  ASSERT_EQ(ex.ExecSQLStatement("INSERT INTO log VALUES (0)"), 1);
  ASSERT_TRUE(WaitFor([&] { return ex.Waiting() == 0; }));  // taken by the blocked worker
  for (int i = 1; i <= QueryExecutor::kMaxWaiting; ++i) {
    std::string sql = "INSERT INTO log VALUES (" + std::to_string(i) + ")";
    ASSERT_EQ(ex.ExecSQLStatement(sql.c_str()), 1) << i;
  }
  EXPECT_EQ(ex.ExecSQLStatement("INSERT INTO log VALUES (-1)"), 0);
  EXPECT_EQ(ex.Waiting(), 1000u);

  locker.ExecProcNoRet("COMMIT");
  ASSERT_TRUE(WaitFor([&] { return ex.Waiting() == 0; }));
  EXPECT_TRUE(ex.StopQueryExecWorker(30000));
  EXPECT_FALSE(ex.StopQueryExecWorker(100));

  TlDB::RecordHdlr r;
  ASSERT_EQ(r.ExecQuery("SELECT n FROM log ORDER BY rowid"), 1);
  ASSERT_EQ(r.GetRecordCount(), 1001);
  std::string v;
  for (int i = 0; i <= 1000; ++i) {
    r.GetField(0, v);
    ASSERT_EQ(v, std::to_string(i));
    r.MoveNext();
  }
}

TEST_F(RecordStoreTest, AStartAfterATimedOutStopNeverRunsASecondWorker) {
  ASSERT_EQ(CQueryDispatcher().Connect(db_), 1);
  auto conn = TlDB::ConnectionHdlr::GetInstance();
  conn->ExecProcNoRet("CREATE TABLE log (n INTEGER)");
  TlDB::ConnectionHdlr locker;
  ASSERT_EQ(locker.Connect(db_), 1);
  ASSERT_EQ(locker.ExecProcNoRet("BEGIN EXCLUSIVE"), 0);

  QueryExecutor& ex = QueryExecutor::GetInstance();
  ASSERT_EQ(ex.LiveWorkers(), 0);
  ASSERT_TRUE(ex.StartQueryExecWorker());
  ASSERT_EQ(ex.ExecSQLStatement("INSERT INTO log VALUES (1)"), 1);
  ASSERT_TRUE(WaitFor([&] { return ex.Waiting() == 0; }));  // the worker waits on the lock
  EXPECT_FALSE(ex.StopQueryExecWorker(200));
  EXPECT_FALSE(ex.StopQueryExecWorker(200));  // forgotten: no worker to stop
  ASSERT_EQ(ex.ExecSQLStatement("INSERT INTO log VALUES (2)"), 1);  // behind the stop

  // The old worker still owns the queue: no second one, from any number of callers.
  std::vector<std::thread> starters;
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i)
    starters.emplace_back([&] {
      for (int j = 0; j < 20; ++j) started += ex.StartQueryExecWorker() ? 1 : 0;
    });
  for (auto& t : starters) t.join();
  EXPECT_EQ(started, 0);
  EXPECT_EQ(ex.LiveWorkers(), 1);
  EXPECT_NE(Lines().find("the stopped worker still runs"), std::string::npos);

  // Freed, the old worker runs its statement, takes its own stop and ends; the statement
  // posted after the stop stays for the next worker.
  locker.ExecProcNoRet("COMMIT");
  ASSERT_TRUE(WaitFor([&] { return ex.LiveWorkers() == 0; }));
  EXPECT_EQ(ex.Waiting(), 1u);

  starters.clear();
  for (int i = 0; i < 4; ++i)
    starters.emplace_back([&] {
      for (int j = 0; j < 20; ++j) started += ex.StartQueryExecWorker() ? 1 : 0;
    });
  for (auto& t : starters) t.join();
  EXPECT_EQ(started, 80);  // true for the one that started it and for every later call
  EXPECT_EQ(ex.LiveWorkers(), 1);
  ASSERT_TRUE(WaitFor([&] { return ex.Waiting() == 0; }));
  EXPECT_TRUE(ex.StopQueryExecWorker(30000));
  EXPECT_EQ(ex.LiveWorkers(), 0);

  TlDB::RecordHdlr r;
  ASSERT_EQ(r.ExecQuery("SELECT n FROM log ORDER BY rowid"), 1);
  ASSERT_EQ(r.GetRecordCount(), 2);
  std::string v;
  r.GetField(0, v);
  EXPECT_EQ(v, "1");
  r.MoveNext();
  r.GetField(0, v);
  EXPECT_EQ(v, "2");
}

}  // namespace
