/*
 * Wraps the ODBC C interface: opens and closes a connection, runs statements and reads records
 * into memory as text. Open must succeed before ExecNoResult or Query can get a statement handle,
 * which a local Handle frees on return. Query binds the parameters, executes, reads the first
 * result set, runs through the remaining results and only then copies the outputs back. On failure
 * the caller's Diag is filled, unless the pointer is null.
 */
#include "OdbcSession.h"

#include <algorithm>
#include <cstring>

namespace TlDB {
namespace odbc {
namespace {

bool Ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

Diag ReadDiag(SQLSMALLINT type, SQLHANDLE h) {
  Diag d;
  if (h == SQL_NULL_HANDLE) {
    d.message = "no handle";
    return d;
  }
  SQLCHAR state[6] = {0};
  SQLCHAR msg[1024] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  // A message too long for msg is cut and reported as success with info, which the second call
  // accepts; both ask for record 1, so the answer is the same.
  if (SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len) == SQL_SUCCESS ||
      SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len) == SQL_SUCCESS_WITH_INFO) {
    d.state = reinterpret_cast<char*>(state);
    d.native = native;
    d.message = reinterpret_cast<char*>(msg);
  }
  return d;
}

}  // namespace

std::string Diag::Text() const {
  return "[" + state + "] (" + std::to_string(native) + ") " + message;
}

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    // What this handle held is freed first, and the source is emptied below, so that one owner is
    // left to free it.
    reset();
    type_ = o.type_;
    h_ = o.h_;
    o.h_ = SQL_NULL_HANDLE;
  }
  return *this;
}

void Handle::reset() {
  if (h_ != SQL_NULL_HANDLE) {
    // ODBC frees a connection handle only after it is disconnected.
    if (type_ == SQL_HANDLE_DBC) SQLDisconnect(h_);
    SQLFreeHandle(type_, h_);
  }
  h_ = SQL_NULL_HANDLE;
}

}  // namespace odbc

using odbc::Diag;
using odbc::Handle;
using odbc::Ok;
using odbc::ReadDiag;

bool DbConnection::Open(const std::string& connectionString, Diag* diag) {
  Close();
  SQLHANDLE e = SQL_NULL_HANDLE;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) {
    if (diag) diag->message = "no ODBC environment";
    return false;
  }
  env = Handle(SQL_HANDLE_ENV, e);
  // The version must be set before a connection handle is allocated from the environment.
  SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLHANDLE c = SQL_NULL_HANDLE;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, e, &c))) {
    if (diag) *diag = ReadDiag(SQL_HANDLE_ENV, e);
    return false;
  }
  SQLRETURN r = SQLDriverConnect(c, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(connectionString.c_str())),
                                 SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (!Ok(r)) {
    // Read before the handle is freed, as the diagnostic goes with it. The handle never connected,
    // so it is freed directly, without the disconnect that Handle would do.
    if (diag) *diag = ReadDiag(SQL_HANDLE_DBC, c);
    SQLFreeHandle(SQL_HANDLE_DBC, c);
    return false;
  }
  dbc = Handle(SQL_HANDLE_DBC, c);
  open = true;
  return true;
}

void DbConnection::Close() {
  // The connection goes before its environment, which ODBC will not free while a connection handle
  // is still allocated from it.
  dbc.reset();
  env.reset();
  open = false;
}

bool DbConnection::IsOpen() {
  if (!open || !dbc) return false;
  SQLUINTEGER dead = SQL_CD_FALSE;
  // A driver that cannot answer counts as alive. A dead answer is remembered in open, and the
  // handles stay until the next Open or Close.
  if (Ok(SQLGetConnectAttr(dbc.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE) {
    open = false;
    return false;
  }
  return true;
}

long DbConnection::ExecNoResult(const std::string& sql, Diag* diag) {
  SQLHANDLE s = SQL_NULL_HANDLE;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc.get(), &s))) {
    if (diag) *diag = ReadDiag(SQL_HANDLE_DBC, dbc.get());
    return -1;
  }
  Handle stmt(SQL_HANDLE_STMT, s);
  SQLRETURN r = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
  // ODBC 3 reports an update or delete that matched no row as SQL_NO_DATA, which is not a failure.
  if (!Ok(r) && r != SQL_NO_DATA) {
    if (diag) *diag = ReadDiag(SQL_HANDLE_STMT, s);
    return -1;
  }
  SQLLEN rows = 0;
  // Drivers give -1 when the count is unknown; it becomes 0, because -1 means failure to the
  // caller.
  if (!Ok(SQLRowCount(s, &rows)) || rows < 0) rows = 0;
  return static_cast<long>(rows);
}

bool DbConnection::Query(const std::string& sql, std::vector<odbc::Param>& params, odbc::ResultSet* rs,
                         Diag* diag) {
  SQLHANDLE s = SQL_NULL_HANDLE;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc.get(), &s))) {
    if (diag) *diag = ReadDiag(SQL_HANDLE_DBC, dbc.get());
    return false;
  }
  Handle stmt(SQL_HANDLE_STMT, s);
  // Bound values stay in place until the statement is done.
  std::vector<std::vector<char>> textBufs(params.size());
  // Sized once before the loop, since the driver keeps the addresses of these elements and growth
  // would move them.
  std::vector<SQLINTEGER> ints(params.size(), 0);
  std::vector<SQLLEN> lens(params.size(), 0);
  for (size_t i = 0; i < params.size(); ++i) {
    auto& p = params[i];
    SQLSMALLINT io = p.dir == odbc::Param::Out ? SQL_PARAM_OUTPUT : SQL_PARAM_INPUT;
    SQLRETURN r;
    if (p.type == odbc::Param::Integer) {
      ints[i] = p.value;
      // An output the driver leaves alone stays null.
      lens[i] = io == SQL_PARAM_OUTPUT ? SQL_NULL_DATA : 0;
      r = SQLBindParameter(s, static_cast<SQLUSMALLINT>(i + 1), io, SQL_C_SLONG, SQL_INTEGER, 0, 0, &ints[i], 0,
                           &lens[i]);
    } else {
      textBufs[i].assign(p.text.begin(), p.text.end());
      // Room for four bytes per declared character, or for the whole text if that is longer, and a
      // closing NUL: size 24 with 5 bytes of text gives max(5, 96) + 1 = 97.
      textBufs[i].resize(std::max<size_t>(p.text.size(), static_cast<size_t>(p.size) * 4) + 1, '\0');
      lens[i] = io == SQL_PARAM_INPUT ? static_cast<SQLLEN>(p.text.size()) : SQL_NULL_DATA;
      r = SQLBindParameter(s, static_cast<SQLUSMALLINT>(i + 1), io, SQL_C_CHAR, SQL_WVARCHAR, p.size, 0,
                           textBufs[i].data(), static_cast<SQLLEN>(textBufs[i].size()), &lens[i]);
    }
    if (!Ok(r)) {
      if (diag) *diag = ReadDiag(SQL_HANDLE_STMT, s);
      return false;
    }
  }
  SQLRETURN r = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
  if (!Ok(r) && r != SQL_NO_DATA) {
    if (diag) *diag = ReadDiag(SQL_HANDLE_STMT, s);
    return false;
  }
  SQLSMALLINT cols = 0;
  if (Ok(SQLNumResultCols(s, &cols)) && cols > 0) {
    for (SQLUSMALLINT c = 1; c <= cols; ++c) {
      SQLCHAR name[256] = {0};
      SQLSMALLINT nameLen = 0;
      SQLDescribeCol(s, c, name, sizeof name, &nameLen, nullptr, nullptr, nullptr, nullptr);
      rs->names.emplace_back(reinterpret_cast<char*>(name));
    }
    for (;;) {
      r = SQLFetch(s);
      if (r == SQL_NO_DATA) break;
      if (!Ok(r)) {
        if (diag) *diag = ReadDiag(SQL_HANDLE_STMT, s);
        return false;
      }
      std::vector<std::optional<std::string>> row;
      for (SQLUSMALLINT c = 1; c <= cols; ++c) {
        std::string value;
        bool isNull = false;
        char buf[1024];
        // With the 1024-byte buffer, a value of 2500 bytes arrives as 1023, 1023 and 454 bytes,
        // since a NUL takes one place in each fill; the last call returns SQL_SUCCESS and ends the
        // loop.
        for (;;) {
          SQLLEN ind = 0;
          r = SQLGetData(s, c, SQL_C_CHAR, buf, sizeof buf, &ind);
          if (r == SQL_NO_DATA) break;
          if (!Ok(r)) {
            if (diag) *diag = ReadDiag(SQL_HANDLE_STMT, s);
            return false;
          }
          if (ind == SQL_NULL_DATA) {
            isNull = true;
            break;
          }
          // A long value comes in pieces, each but the last filling the buffer.
          size_t piece = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf)) ? sizeof buf - 1
                                                                                          : static_cast<size_t>(ind);
          value.append(buf, piece);
          if (r == SQL_SUCCESS) break;
        }
        row.push_back(isNull ? std::nullopt : std::optional<std::string>(std::move(value)));
      }
      rs->rows.push_back(std::move(row));
    }
  }
  // Output parameters arrive once every result has been read.
  while (Ok(SQLMoreResults(s))) {
  }
  for (size_t i = 0; i < params.size(); ++i) {
    auto& p = params[i];
    if (p.dir != odbc::Param::Out) continue;
    // valueSet stays false here, which tells a null output from a real 0.
    if (lens[i] == SQL_NULL_DATA) continue;
    if (p.type == odbc::Param::Integer) {
      p.value = ints[i];
    } else {
      p.text.assign(textBufs[i].data());
    }
    p.valueSet = true;
  }
  return true;
}

}  // namespace TlDB
