/*
 * Runs a query or a stored procedure on the shared connection and lets the caller walk through the
 * records. Both paths end in DbConnection::Query, which loads the whole result into a RecordSet,
 * so MoveNext and GetField work in memory and need no connection. The two procedure overloads of
 * ExecQuery differ in their parameter lists and share RunProcedure. While rs_ is null, the readers
 * answer 0 or an empty string.
 */
#include "RecordHdlr.h"

#include <eventjournal/Logger.h>
#include <platform/Text.h>

#include "ConnectionHdlr.h"
#include "OdbcSession.h"

namespace TlDB {

struct RecordSet {
  odbc::ResultSet data;
  size_t current = 0;
};

namespace {

// Declared lengths for binding; they do not cut the text, as Query passes its full length.
constexpr int kIdSize = 100;
constexpr int kDevIdSize = 24;
constexpr int kStatusTextSize = 100;
constexpr size_t kMaxProcedureName = 256;

// A procedure name goes into the call text itself, so it may only be a name.
bool IsProcedureName(std::string_view name) {
  if (name.empty() || name.size() > kMaxProcedureName) return false;
  // No space, quote, parenthesis or semicolon gets through, so the name cannot end the call text
  // and start another statement: dbo.Save passes, Save;x is refused.
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '@' || c == '#' || c == '$' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

RecordHdlr::RecordHdlr() = default;
RecordHdlr::~RecordHdlr() = default;

int RecordHdlr::IsConnected() { return ConnectionHdlr::GetInstance()->IsConnected(); }

int RecordHdlr::ExecQuery(std::string_view sql) {
  auto conn = ConnectionHdlr::GetInstance();
  if (!conn->IsConnected()) return 0;
  // Cleared only once connected, so without a connection the earlier records stay readable; a
  // query that then fails leaves none.
  rs_.reset();
  auto db = conn->GetConnectPtr();
  // IsConnected and GetConnectPtr lock separately, so a Close on another thread in between leaves
  // null here.
  if (!db) return 0;
  auto rs = std::make_unique<RecordSet>();
  std::vector<odbc::Param> none;
  odbc::Diag d;
  if (!db->Query(std::string(sql), none, &rs->data, &d)) {
    Logger("TlDB::RecordHdlr::ExecQuery", __LINE__, Logger::Error)("_Recordset open failed [%ld] - (%.*s) %s",
                                                                   d.native, static_cast<int>(sql.size()),
                                                                   sql.data(), d.Text().c_str());
    return 0;
  }
  rs_ = std::move(rs);
  return 1;
}

// paramList must point to a non-empty vector of odbc::Param whose last element is the integer
// output. Returns 1 when the procedure ran, whatever its result; on 0, result is left untouched.
int RecordHdlr::RunProcedure(std::string_view procedure, void* paramList, int& result, const char* who) {
  auto& params = *static_cast<std::vector<odbc::Param>*>(paramList);
  auto conn = ConnectionHdlr::GetInstance();
  if (!conn->IsConnected()) return 0;
  rs_.reset();
  if (!IsProcedureName(procedure)) {
    Logger(who, __LINE__, Logger::Error)("refused procedure name (%.*s)", static_cast<int>(procedure.size()),
                                         procedure.data());
    return 0;
  }
  auto db = conn->GetConnectPtr();
  if (!db) return 0;
  std::string call = "{call " + std::string(procedure) + "(";
  // One marker per parameter, bound by position and not by name, so the list must follow the
  // procedure's own order. Two parameters for dbo.Save give {call dbo.Save(?, ?)}.
  for (size_t i = 0; i < params.size(); ++i) call += i ? ", ?" : "?";
  call += ")}";
  auto rs = std::make_unique<RecordSet>();
  odbc::Diag d;
  if (!db->Query(call, params, &rs->data, &d)) {
    // The procedure's name, never its values.
    Logger(who, __LINE__, Logger::Error)("_Recordset open failed [%ld] - (%.*s) %s", d.native,
                                         static_cast<int>(procedure.size()), procedure.data(), d.Text().c_str());
    return 0;
  }
  const odbc::Param& out = params.back();
  result = out.valueSet ? out.value : 0;
  // A result below 1 drops the records, so rs_ stays null though the call returns 1.
  if (result >= 1) rs_ = std::move(rs);
  return 1;
}

int RecordHdlr::ExecQuery(std::string_view procedure, int& result) {
  std::vector<odbc::Param> params = {
      {"@Result", odbc::Param::Integer, odbc::Param::Out, 4, {}, 0, false},
  };
  return RunProcedure(procedure, &params, result, "TlDB::RecordHdlr::ExecQuery");
}

int RecordHdlr::ExecQuery(std::string_view procedure, std::string_view id, std::string_view devId, int status,
                          std::string_view strStatus, int& result) {
  std::vector<odbc::Param> params = {
      {"ID", odbc::Param::WText, odbc::Param::In, kIdSize, std::string(id), 0, false},
      {"DevID", odbc::Param::WText, odbc::Param::In, kDevIdSize, std::string(devId), 0, false},
      {"status", odbc::Param::Integer, odbc::Param::In, 4, {}, status, false},
      {"strStatus", odbc::Param::WText, odbc::Param::In, kStatusTextSize, std::string(strStatus), 0, false},
      {"@Result", odbc::Param::Integer, odbc::Param::Out, 4, {}, 0, false},
  };
  return RunProcedure(procedure, &params, result, "TlDB::RecordHdlr::ExecQuery");
}

int RecordHdlr::MoveNext() {
  if (!rs_) return 0;
  // The first record is current right after a run, so it is read before the first move. With 2
  // rows the calls return 1, then 0, and further calls stay at the end.
  if (rs_->current < rs_->data.rows.size()) ++rs_->current;
  return rs_->current < rs_->data.rows.size() ? 1 : 0;
}

int RecordHdlr::GetRecordCount() {
  if (!rs_) return 0;
  return static_cast<int>(rs_->data.rows.size());
}

void RecordHdlr::GetField(std::string_view name, std::string& value) {
  value.clear();
  if (!rs_) {
    Logger("TlDB::RecordHdlr::GetField", __LINE__, Logger::Debug)("Recordset is NULL");
    return;
  }
  const auto& names = rs_->data.names;
  // names.size() stands for not found; of columns with the same name the first is used.
  size_t col = names.size();
  for (size_t i = 0; i < names.size(); ++i)
    if (plat::EqualsNoCase(names[i], name)) {
      col = i;
      break;
    }
  if (col == names.size() || rs_->current >= rs_->data.rows.size()) {
    Logger("TlDB::RecordHdlr::GetField", __LINE__, Logger::Error)(
        "no such field or no current record - (%.*s)", static_cast<int>(name.size()), name.data());
    return;
  }
  const auto& cell = rs_->data.rows[rs_->current][col];
  // A null cell leaves value empty, the same as a missing field.
  if (cell) value = *cell;
}

void RecordHdlr::GetField(int index, std::string& value) {
  value.clear();
  if (!rs_) {
    Logger("TlDB::RecordHdlr::GetField", __LINE__, Logger::Debug)("Recordset is NULL");
    return;
  }
  // index counts from 0, and its sign is tested before the cast, which would turn -1 into a huge
  // number.
  if (index < 0 || static_cast<size_t>(index) >= rs_->data.names.size()) {
    Logger("TlDB::RecordHdlr::GetField", __LINE__, Logger::Debug)("Out of range %d", index);
    return;
  }
  if (rs_->current >= rs_->data.rows.size()) {
    Logger("TlDB::RecordHdlr::GetField", __LINE__, Logger::Error)("no current record - (%d)", index);
    return;
  }
  const auto& cell = rs_->data.rows[rs_->current][static_cast<size_t>(index)];
  if (cell) value = *cell;
}

}  // namespace TlDB
