// The owner of a loopback peer: this process's own user is let in; as root, a child that
// changes to another user before it connects is refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PeerCheck.h"
#include "platform/DebugOut.h"

namespace bridge {
namespace {

// Binding with port 0 lets the kernel choose a free port, and getsockname writes the chosen one
// back into addr, so Connect can use addr as it stands.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  Listener() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(fd, 4);
  }
  ~Listener() { ::close(fd); }
};

// The caller owns the returned descriptor; on failure the socket is already closed and -1 comes
// back.
int Connect(const sockaddr_in& addr) {
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(c);
    return -1;
  }
  return c;
}

TEST(PeerCheckTest, OwnUserIsLetIn) {
  plat::SetDebugEnabled(false);
  Listener l;
  int c = Connect(l.addr);
  ASSERT_GE(c, 0);
  int a = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(a, 0);
  EXPECT_EQ(LoopbackPeerUid(a), ::geteuid());
  // The test process owns both ends, so either end sees this same user as its peer.
  EXPECT_EQ(LoopbackPeerUid(c), ::geteuid()) << "both ends";
  EXPECT_TRUE(PeerAllowed(a));
  ::close(a);
  ::close(c);
  // With no connection there is no peer to look up: the uid comes back empty and the answer is a
  // refusal.
  int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(LoopbackPeerUid(unconnected).has_value());
  EXPECT_FALSE(PeerAllowed(unconnected));
  ::close(unconnected);
}

TEST(PeerCheckTest, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  plat::SetDebugEnabled(false);
  Listener l;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because once setuid has given up root the process may no longer change
    // its group. Exit codes 2 and 3 tell the parent's status check which step failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    int c = Connect(l.addr);
    if (c < 0) _exit(3);
    char b = 0;
    (void)!::read(ready[0], &b, 1);  // holds the connection until the parent has looked
    _exit(0);
  }
  int a = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(a, 0);
  EXPECT_EQ(LoopbackPeerUid(a), static_cast<uid_t>(65534));
  EXPECT_FALSE(PeerAllowed(a));
  (void)!::write(ready[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(a);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace bridge
