#pragma once
// The process's one database connection, over ODBC: to a database file or to a
// server catalog with the system's own login.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace TlDB {

struct DbConnection;

// Where the connection strings come from; each field is a setting with these defaults.
struct ConnectionSettings {
  // The ODBC driver of database files.
  std::string fileDriver = "SQLite3";
  // The login of database files: user "admin" with the empty password.
  std::string fileUser = "admin";
  std::string filePassword;
  // The ODBC driver of server catalogs (the system's own login is used).
  std::string serverDriver = "ODBC Driver 18 for SQL Server";
};

class ConnectionHdlr {
 public:
  ConnectionHdlr();
  ~ConnectionHdlr();  // Close()
  ConnectionHdlr(const ConnectionHdlr&) = delete;
  ConnectionHdlr& operator=(const ConnectionHdlr&) = delete;

  // The shared instance, made on first use.
  static std::shared_ptr<ConnectionHdlr> GetInstance();
  // Closes and forgets the shared instance; the next use makes a new one. Holders of
  // the old one keep it until they let go.
  static void DropInstance();

  static ConnectionSettings GetSettings();
  static void SetSettings(const ConnectionSettings& settings);

  // 1 when the connection opened, else 0 (logged).
  int Connect(std::string_view databaseFile);
  int Connect(std::string_view catalog, std::string_view server);
  // 1 when open; a closed connection is opened again with its stored string.
  int IsConnected();
  void Close();
  // Runs SQL text that returns no records: the number of records affected; 0 when not
  // connected or on failure (logged).
  int ExecProcNoRet(std::string_view sql);
  // A new reference to the connection object (null before the first Connect).
  std::shared_ptr<DbConnection> GetConnectPtr();

  // The connection string with its password hidden, for logs.
  static std::string Redacted(const std::string& connectionString);

 private:
  int _Connect(const std::string& connectionString);

  std::recursive_mutex m_;  // one statement at a time on the connection
  std::shared_ptr<DbConnection> conn_;
  std::string connectionString_;
};

}  // namespace TlDB
