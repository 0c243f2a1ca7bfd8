/*
 * Uses the exclusive binding of a socket address as a lock: the bind that succeeds owns the name,
 * and closing the descriptor frees it. No data passes through the socket.
 */
#include "InstanceLock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace plat {

namespace {

// Returns the exact length, because an abstract name is all the bytes that length covers: for
// "agent" without a prefix, 17 name bytes follow the leading NUL.
socklen_t LockAddress(std::string_view name, sockaddr_un* addr) {
  std::string full = "tilora-lock:";
  if (const char* p = std::getenv("TILORA_BUS_PREFIX"); p != nullptr) full += p;
  full += name;
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  size_t n = full.size() < sizeof(addr->sun_path) - 1 ? full.size() : sizeof(addr->sun_path) - 1;
  std::memcpy(addr->sun_path + 1, full.data(), n);  // abstract: leading NUL
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

}  // namespace

InstanceLock::~InstanceLock() { Release(); }

bool InstanceLock::Acquire(std::string_view name) {
  if (m_fd >= 0) return true;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  socklen_t len = LockAddress(name, &addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return false;
  }
  m_fd = fd;
  return true;
}

void InstanceLock::Release() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool InstanceLock::Exists(std::string_view name) {
  // When the name was free, the probe holds it briefly, until its destructor releases it.
  InstanceLock probe;
  return !probe.Acquire(name);
}

}  // namespace plat
