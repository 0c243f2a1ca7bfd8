/*
 * Builds ODBC connection strings, opens the shared connection with them and runs statements that
 * return no records. Both Connect overloads take a copy of the settings, assemble a string and
 * hand it to _Connect, which stores it so that IsConnected can reopen a lost connection.
 * ExecProcNoRet goes through IsConnected first and so reconnects by itself. The instance and the
 * settings have a lock each, and m_ guards the connection.
 */
#include "ConnectionHdlr.h"

#include <eventjournal/Logger.h>

#include "OdbcSession.h"

namespace TlDB {
namespace {

std::mutex g_instanceLock;
std::shared_ptr<ConnectionHdlr> g_instance;  // pOnlyOneDbConnction
std::mutex g_settingsLock;
ConnectionSettings g_settings;

// A value that holds a separator or a brace is braced, so that it can never add an
// attribute of its own to the connection string.
std::string Value(std::string_view v) {
  if (v.find_first_of(";{}") == std::string_view::npos) return std::string(v);
  std::string out = "{";
  for (char c : v) {
    out.push_back(c);
    // Doubling a closing brace keeps it from ending the value early: a;b}c becomes {a;b}}c}.
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::string DriverValue(std::string_view v) {
  // A name with a space but no separator or brace is braced here, giving {ODBC Driver 18 for SQL
  // Server}; Value would leave it bare, as it does SQLite3.
  if (v.find(' ') != std::string_view::npos && v.find_first_of(";{}") == std::string_view::npos)
    return "{" + std::string(v) + "}";
  return Value(v);
}

// The string reaches ODBC as NUL-terminated text, so a NUL in a name would cut off what follows
// it, such as the login.
bool HasNul(std::string_view v) { return v.find('\0') != std::string_view::npos; }

}  // namespace

ConnectionHdlr::ConnectionHdlr() = default;

ConnectionHdlr::~ConnectionHdlr() { Close(); }

std::shared_ptr<ConnectionHdlr> ConnectionHdlr::GetInstance() {
  std::lock_guard<std::mutex> g(g_instanceLock);
  if (!g_instance) g_instance = std::make_shared<ConnectionHdlr>();
  return g_instance;
}

void ConnectionHdlr::DropInstance() {
  std::shared_ptr<ConnectionHdlr> old;
  {
    std::lock_guard<std::mutex> g(g_instanceLock);
    if (!g_instance) g_instance = std::make_shared<ConnectionHdlr>();
    old = std::move(g_instance);
  }
  // Closed outside g_instanceLock, because Close waits for m_, which a running ExecProcNoRet
  // holds; GetInstance stays usable meanwhile.
  old->Close();
}

ConnectionSettings ConnectionHdlr::GetSettings() {
  std::lock_guard<std::mutex> g(g_settingsLock);
  return g_settings;
}

// Affects later Connect calls only; IsConnected reopens with the string built from the earlier
// settings.
void ConnectionHdlr::SetSettings(const ConnectionSettings& settings) {
  std::lock_guard<std::mutex> g(g_settingsLock);
  g_settings = settings;
}

// Copies the string pair by pair and replaces the value of pwd or password, in upper or lower
// case. UID=admin;PWD={a;b}; comes out as UID=admin;PWD=***; since the separator inside the braces
// does not end the value.
std::string ConnectionHdlr::Redacted(const std::string& cs) {
  std::string out;
  size_t i = 0;
  while (i < cs.size()) {
    size_t eq = cs.find('=', i);
    if (eq == std::string::npos) {
      out += cs.substr(i);
      break;
    }
    std::string key = cs.substr(i, eq - i);
    size_t end = eq + 1;
    if (end < cs.size() && cs[end] == '{') {
      // A braced value ends at a single closing brace.
      ++end;
      while (end < cs.size()) {
        if (cs[end] == '}') {
          if (end + 1 < cs.size() && cs[end + 1] == '}') {
            end += 2;
            continue;
          }
          ++end;
          break;
        }
        ++end;
      }
    }
    end = cs.find(';', end);
    if (end == std::string::npos) end = cs.size();
    std::string lower;
    for (char c : key) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    while (!lower.empty() && lower.front() == ' ') lower.erase(lower.begin());
    out += key + "=";
    if (lower == "pwd" || lower == "password")
      out += "***";
    else
      out += cs.substr(eq + 1, end - eq - 1);
    if (end < cs.size()) out += ";";
    i = end + 1;
  }
  return out;
}

int ConnectionHdlr::Connect(std::string_view databaseFile) {
  ConnectionSettings s = GetSettings();
  if (HasNul(databaseFile)) {
    Logger("TlDB::ConnectionHdlr::Connect", __LINE__, Logger::Error)("database file name holds a NUL");
    return 0;
  }
  std::string cs = "Driver=" + DriverValue(s.fileDriver) + ";Database=" + Value(databaseFile) +
                   ";UID=" + Value(s.fileUser) + ";PWD=" + Value(s.filePassword) + ";";
  return _Connect(cs);
}

int ConnectionHdlr::Connect(std::string_view catalog, std::string_view server) {
  ConnectionSettings s = GetSettings();
  if (HasNul(catalog) || HasNul(server)) {
    Logger("TlDB::ConnectionHdlr::Connect", __LINE__, Logger::Error)("catalog or server name holds a NUL");
    return 0;
  }
  std::string cs = "Driver=" + DriverValue(s.serverDriver) + ";Database=" + Value(catalog) +
                   ";Trusted_Connection=yes;Server=" + Value(server) + ";";
  return _Connect(cs);
}

int ConnectionHdlr::_Connect(const std::string& cs) {
  std::lock_guard<std::recursive_mutex> g(m_);
  if (conn_) conn_->Close();
  conn_ = std::make_shared<DbConnection>();
  // Stored before the attempt, so that IsConnected can try again with it after a failed Open.
  connectionString_ = cs;
  odbc::Diag d;
  if (!conn_->Open(cs, &d)) {
    Logger("TlDB::ConnectionHdlr::_Connect", __LINE__, Logger::Error)("%s - ConnectionHdlr::_Connect",
                                                                     d.Text().c_str());
    return 0;
  }
  // Never the password, whatever it is.
  Logger("TlDB::ConnectionHdlr::_Connect", __LINE__, Logger::Debug)("DB Connection Opened (%s)",
                                                                    Redacted(cs).c_str());
  return 1;
}

int ConnectionHdlr::IsConnected() {
  std::lock_guard<std::recursive_mutex> g(m_);
  // After Close there is no object, so nothing is reopened until the next Connect, though
  // connectionString_ is still set.
  if (!conn_) return 0;
  if (conn_->IsOpen()) return 1;
  odbc::Diag d;
  if (conn_->Open(connectionString_, &d)) return 1;
  Logger("TlDB::ConnectionHdlr::IsConnected", __LINE__, Logger::Error)("%s - ConnectionHdlr::IsOpen",
                                                                      d.Text().c_str());
  return 0;
}

void ConnectionHdlr::Close() {
  std::lock_guard<std::recursive_mutex> g(m_);
  if (conn_) conn_->Close();
  conn_.reset();
}

int ConnectionHdlr::ExecProcNoRet(std::string_view sql) {
  std::lock_guard<std::recursive_mutex> g(m_);
  // IsConnected takes m_ again while it is held here, which is why the mutex is recursive.
  if (!IsConnected()) return 0;
  odbc::Diag d;
  long rows = conn_->ExecNoResult(std::string(sql), &d);
  // A negative count marks failure. A statement that ran but changed nothing also returns 0, so 0
  // alone does not tell the caller that it failed.
  if (rows < 0) {
    Logger("TlDB::ConnectionHdlr::ExecProcNoRet", __LINE__, Logger::Error)(
        "%s - (%.*s)", d.Text().c_str(), static_cast<int>(sql.size()), sql.data());
    return 0;
  }
  return static_cast<int>(rows);
}

std::shared_ptr<DbConnection> ConnectionHdlr::GetConnectPtr() {
  std::lock_guard<std::recursive_mutex> g(m_);
  return conn_;
}

}  // namespace TlDB
