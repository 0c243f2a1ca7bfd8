/*
 * Looks up the far end of a connected socket in the kernel's table of TCP sockets and decides by
 * the user id found there. LoopbackPeerUid returns nothing when any step fails, and PeerAllowed
 * turns that into a refusal.
 */
#include "PeerCheck.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "platform/DebugOut.h"

namespace bridge {

std::optional<uid_t> LoopbackPeerUid(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0 || local.sin_family != AF_INET ||
      remote.sin_family != AF_INET)
    return std::nullopt;
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return std::nullopt;
  char line[512];
  std::optional<uid_t> uid;
  std::fgets(line, sizeof line, f);  // the column titles
  while (!uid && std::fgets(line, sizeof line, f) != nullptr) {
    unsigned la = 0, lp = 0, ra = 0, rp = 0, u = 0;
    // The other end's socket: its local address is our remote one and the other way round.
    if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %u", &la, &lp, &ra, &rp, &u) != 5) continue;
    if (la == remote.sin_addr.s_addr && lp == ntohs(remote.sin_port) && ra == local.sin_addr.s_addr &&
        rp == ntohs(local.sin_port))
      uid = static_cast<uid_t>(u);
  }
  std::fclose(f);
  return uid;
}

bool PeerAllowed(int fd) {
  std::optional<uid_t> uid = LoopbackPeerUid(fd);
  if (!uid) {
    plat::DebugOut("bridge: the peer's user cannot be found, refused\n");
    return false;
  }
  if (*uid == ::geteuid() || *uid == 0) return true;
  plat::DebugPrintf("bridge: a peer of user %u refused\n", static_cast<unsigned>(*uid));
  return false;
}

}  // namespace bridge
