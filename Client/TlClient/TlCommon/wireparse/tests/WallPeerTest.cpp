// A wall server peer written in Python from the wire format sends a Contents Update;
// an agent-side receiver built on this library answers with a Result.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <wireparse/MessageControl.h>
#include <wireparse/TiloraParser.h>

#include "XmlTestUtil.h"

extern char** environ;

namespace {

// Closes the socket on every way out, including a failed ASSERT, which returns from the test at
// once.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(WallPeer, ContentsUpdateFromAnIndependentServerIsAnsweredWithAResult) {
  // The peer gets the same key as the text "5AC30F96" below; the two must agree or neither side
  // can read the other.
  const ScrambleKeyBytes key = {0x5A, 0xC3, 0x0F, 0x96};
  SetScrambleKey(key);
  // The key is shared by the process, so a destructor restores it even when an ASSERT ends the
  // test early.
  struct KeyReset {
    ~KeyReset() { ResetScrambleKey(); }
  } keyReset;
  Fd sock;
  sock.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock.fd, 0);
  // The port stays zero, so the system picks a free one. getsockname then reads it back for the
  // peer's command line.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t alen = sizeof addr;
  ASSERT_EQ(::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&addr), &alen), 0);

  const std::string script = FixturePath("../peers/wall_server_peer.py");
  const std::string fileName = "Lobby & Hall <1>.tll";
  std::vector<std::string> args = {"python3", script, std::to_string(ntohs(addr.sin_port)), "5AC30F96",
                                   "VM042", "CNT-0815", fileName, "7"};
  std::vector<char*> argv;
  // The pointers refer into the strings of args, so args must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  PeerProcess peer;
  ASSERT_EQ(::posix_spawnp(&peer.pid, "python3", nullptr, nullptr, argv.data(), environ), 0);

  pollfd pfd{sock.fd, POLLIN, 0};
  // Waits at most 20 seconds, so a peer that fails to start cannot hang the test.
  ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << "no datagram from the peer";
  std::vector<uint8_t> dgram(2048);
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  // The sender's address is kept because the reply goes back to it over the same socket.
  ssize_t n = ::recvfrom(sock.fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
  ASSERT_GT(n, 0);

  MessageControl rx;
  ASSERT_EQ(rx.SetMessageData(dgram.data(), static_cast<int>(n)), 0x1002);
  TiloraParser parser;
  ASSERT_TRUE(rx.Parse(&parser));
  std::string vmid, contentId, file;
  int16_t scene = -1;
  ASSERT_TRUE(parser.GetVMID(vmid));
  ASSERT_TRUE(parser.GetFileID(contentId));
  ASSERT_TRUE(parser.GetFilename(file));
  ASSERT_TRUE(parser.GetSceneNumber(scene));
  EXPECT_EQ(vmid, "VM042");
  EXPECT_EQ(contentId, "CNT-0815");
  EXPECT_EQ(file, fileName);
  EXPECT_EQ(scene, 7);

  TiloraParser reply;
  // The content id from the request is returned as the result id, so the server can match the
  // answer to its update.
  ASSERT_TRUE(reply.SetResultStatus(0x1012, "Contents Update", TL_RESULT_OK, "", contentId, ""));
  MessageControl tx;
  const uint8_t node[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  ASSERT_TRUE(tx.SetMessageHeader(node, 2, 2, 0x1012));
  std::vector<uint8_t> out;
  uint16_t len = 0;
  ASSERT_TRUE(tx.GetContent(out, len, &reply));
  ASSERT_EQ(::sendto(sock.fd, out.data(), len, 0, reinterpret_cast<sockaddr*>(&from), flen), len);

  // An exit status of 0 is the peer's own verdict on the reply, reached without this library's
  // parser.
  EXPECT_EQ(peer.Wait(), 0) << "the peer refused the reply (see its stderr)";
}

}  // namespace
