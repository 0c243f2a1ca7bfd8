#pragma once
// Who is at the other end of a loopback TCP connection: the bridges talk only to programs
// of their own user or of root.
#include <sys/types.h>

#include <optional>

namespace bridge {

// The user owning the other end of a connected IPv4 loopback socket, from the kernel's
// socket table; nothing when it cannot be found.
std::optional<uid_t> LoopbackPeerUid(int fd);

// Whether that user is this process's own or root.
bool PeerAllowed(int fd);

}  // namespace bridge
