#pragma once
// The records of one query on the shared connection: SQL text, or a stored procedure
// with one of two fixed parameter lists. The records are read whole when the query
// runs (a client-side static cursor).
#include <memory>
#include <string>
#include <string_view>

namespace TlDB {

struct RecordSet;

class RecordHdlr {
 public:
  RecordHdlr();
  ~RecordHdlr();
  RecordHdlr(const RecordHdlr&) = delete;
  RecordHdlr& operator=(const RecordHdlr&) = delete;

  // 1 when the query ran, else 0 (logged). The first record is current.
  int ExecQuery(std::string_view sql);
  // Procedure with the output "@Result" only.
  int ExecQuery(std::string_view procedure, int& result);
  // Status report: "ID", "DevID", "status", "strStatus", then the output "@Result".
  int ExecQuery(std::string_view procedure, std::string_view id, std::string_view devId, int status,
                std::string_view strStatus, int& result);

  // Moves to the next record; 1 while a record is current.
  int MoveNext();
  int GetRecordCount();
  // The current record's field as text; the empty text for a null, a missing field
  // or no record.
  void GetField(std::string_view name, std::string& value);
  void GetField(int index, std::string& value);

 private:
  int IsConnected();
  int RunProcedure(std::string_view procedure, void* params, int& result, const char* who);

  std::unique_ptr<RecordSet> rs_;
};

}  // namespace TlDB
