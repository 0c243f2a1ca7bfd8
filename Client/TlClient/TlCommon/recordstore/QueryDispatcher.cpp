/*
 * Forwards connecting and disconnecting to the shared ConnectionHdlr, so Disconnect on one
 * dispatcher closes the connection for the others too.
 */
#include "QueryDispatcher.h"

#include "ConnectionHdlr.h"

int CQueryDispatcher::Connect(std::string_view catalog, std::string_view server) {
  return TlDB::ConnectionHdlr::GetInstance()->Connect(catalog, server);
}

int CQueryDispatcher::Connect(std::string_view databaseFile) {
  return TlDB::ConnectionHdlr::GetInstance()->Connect(databaseFile);
}

void CQueryDispatcher::Disconnect() { TlDB::ConnectionHdlr::DropInstance(); }
