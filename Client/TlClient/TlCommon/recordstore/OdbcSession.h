#pragma once
// The ODBC engine behind the database classes; nothing outside this library sees it.
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TlDB {
namespace odbc {

// What the driver said about a failure.
struct Diag {
  std::string state;
  long native = 0;
  std::string message;
  std::string Text() const;
};

class Handle {
 public:
  Handle() = default;
  Handle(SQLSMALLINT type, SQLHANDLE h) : type_(type), h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : type_(o.type_), h_(o.h_) { o.h_ = SQL_NULL_HANDLE; }
  Handle& operator=(Handle&& o) noexcept;
  SQLHANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != SQL_NULL_HANDLE; }
  void reset();

 private:
  SQLSMALLINT type_ = 0;
  SQLHANDLE h_ = SQL_NULL_HANDLE;
};

// One bound parameter of a procedure call.
struct Param {
  enum Direction { In = 1, Out = 2 };
  enum Type { WText = 202, Integer = 3 };
  std::string name;
  Type type;
  Direction dir;
  int size;
  std::string text;
  int32_t value = 0;
  bool valueSet = false;  // an output that the driver filled
};

struct ResultSet {
  std::vector<std::string> names;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

}  // namespace odbc

// The connection object: one ODBC environment and connection.
struct DbConnection {
  odbc::Handle env;
  odbc::Handle dbc;
  bool open = false;

  bool Open(const std::string& connectionString, odbc::Diag* diag);
  void Close();
  // Open and not reported dead by the driver.
  bool IsOpen();
  // Rows affected, or -1 with diag.
  long ExecNoResult(const std::string& sql, odbc::Diag* diag);
  // Runs sql with params (outputs filled), reading its first result set whole.
  bool Query(const std::string& sql, std::vector<odbc::Param>& params, odbc::ResultSet* rs, odbc::Diag* diag);
};

}  // namespace TlDB
