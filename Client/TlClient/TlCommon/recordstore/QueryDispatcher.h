#pragma once
// A façade for simple readers: the shared connection and one record set.
#include <string>
#include <string_view>

#include <recordstore/RecordHdlr.h>

class CQueryDispatcher {
 public:
  int Connect(std::string_view catalog, std::string_view server);
  int Connect(std::string_view databaseFile);
  // Closes the shared connection and drops it; the next use makes a new one.
  void Disconnect();

  int ExecQuery(std::string_view sql) { return records_.ExecQuery(sql); }
  int MoveNext() { return records_.MoveNext(); }
  int GetRecordCount() { return records_.GetRecordCount(); }
  void GetField(std::string_view name, std::string& value) { records_.GetField(name, value); }
  void GetField(int index, std::string& value) { records_.GetField(index, value); }

 private:
  TlDB::RecordHdlr records_;
};
