/*
 * Puts argument checks in front of the socket library's TCP client, whose lengths are of type int.
 * An object holds one connection at a time: connecting again drops the former one first, and a
 * failed connect is followed by Close.
 */
#include "switchscript/MsTcpConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <limits>

#include <platform/DebugOut.h>

MsTcpConnection::~MsTcpConnection() { Close(); }

bool MsTcpConnection::NonBlockConnect(const std::string& address, int port, int timeoutMs) {
  Close();
  in_addr parsed{};
  // Only a dotted address: a switcher is configured by its address, never looked up.
  if (!address.empty() && (port <= 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &parsed) != 1)) {
    TL_DBG("Not an IPv4 address and port: %s:%d\n", address.c_str(), port);
    return false;
  }
  // A time-out of 0 would make the socket wait for ever.
  if (!m_client.NonBlockConnect(address, port, timeoutMs > 0 ? timeoutMs : 1)) {
    Close();
    return false;
  }
  return true;
}

int MsTcpConnection::Send(const uint8_t* data, size_t len) {
  // A larger length would change its value in the cast to int.
  if (len > static_cast<size_t>(std::numeric_limits<int>::max())) return -1;
  return m_client.Send(reinterpret_cast<const char*>(data), static_cast<int>(len));
}

int MsTcpConnection::Receive(uint8_t* buffer, size_t maxLen) {
  if (buffer == nullptr || maxLen == 0) return -1;
  int count = 0;
  // Capping only makes the read shorter; Send refuses instead, since a cut there would lose the
  // end of a command.
  int cap = maxLen > static_cast<size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                          : static_cast<int>(maxLen);
  return m_client.Receive(reinterpret_cast<char*>(buffer), &count, cap);
}

// May be called repeatedly, as the connect and the destructor both rely on it.
void MsTcpConnection::Close() {
  if (m_client.HasSocket()) m_client.Close();
}
