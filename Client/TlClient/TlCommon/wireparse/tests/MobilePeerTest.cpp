// A mobile console written in Python from the wire format connects over TCP loopback;
// a wall-PC side built on this library reads its Connect Info and answers with the
// connect result and the client layout of the monitors of a real wall layout.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <layoutcore/CTLLHelper.h>
#include <wireparse/MobileConsoleParser.h>
#include <wireparse/MobileMessageControl.h>

#include "XmlTestUtil.h"

// POSIX leaves this declaration to the program. It is handed to the spawn call so that the child
// inherits the environment and can find its interpreter and modules.
extern char** environ;

namespace {

// Closes the descriptor on every way out, including the early return of a failed ASSERT. It must
// not be copied, since both copies would close the same number.
struct PeerFd {
  int fd = -1;
  ~PeerFd() {
    if (fd >= 0) ::close(fd);
  }
};

// TCP may deliver a message in pieces, so this loops until n bytes have arrived. The 15 seconds
// apply to each wait, not to the whole read. A closed connection or an error gives false, and n =
// 0 succeeds at once.
bool ReadExact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 15000) != 1) return false;
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

TEST(MobilePeer, ConnectInfoIsAnsweredWithResultAndClientLayout) {
  // The monitors the reply lists come from the layout record reader.
  CTLLHelper tll;
  ASSERT_EQ(tll.ParsingTLLFile(FixturePath("../../../layoutcore/tests/fixtures/wall2x2.tll")), 1);
  TllList<_MONITORFORMAT> monitors;
  ASSERT_EQ(tll.GetMonitorMapList(monitors), 1);
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 4u);
  const _MONITORFORMAT& first = monitors->front();

  PeerFd listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener.fd, 0);
  // The port stays 0, so the system picks a free one and getsockname reads it back. Listening
  // starts before the child is launched, so its connection attempt cannot come too early.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.fd, 1), 0);
  socklen_t alen = sizeof addr;
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &alen), 0);

  // The expected monitor count, map id, width and model name go to the console as arguments, so it
  // can compare them with the reply. The password holds XML special characters to test escaping on
  // the way in.
  std::vector<std::string> args = {"python3", FixturePath("../peers/mobile_console_peer.py"),
                                   std::to_string(ntohs(addr.sin_port)), "operator", "pa&ss<1>",
                                   std::to_string(monitors->size()), first.strMapID,
                                   std::to_string(first.nWidth), first.strModelName};
  // These pointers lead into the strings of args, so args must stay unchanged until the spawn
  // call. The null entry ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  PeerProcess peer;
  ASSERT_EQ(::posix_spawnp(&peer.pid, "python3", nullptr, nullptr, argv.data(), environ), 0);

  // accept would block for good if the script failed to start, so the wait is limited to 20
  // seconds first.
  pollfd pfd{listener.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << "the console did not connect";
  PeerFd conn;
  conn.fd = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(conn.fd, 0);

  // One request: the header says how much body follows; refuse anything oversized.
  std::vector<uint8_t> msg(_MobileMessageHeader::kSize);
  ASSERT_TRUE(ReadExact(conn.fd, msg.data(), msg.size()));
  uint32_t bodyLen = plat::LoadU32(&msg[12]);
  ASSERT_LE(bodyLen, 65536u);
  // The size was checked before this line, so the peer cannot make it allocate more than 65536
  // extra bytes. Resizing may move the buffer, which is why the pointer is taken anew for the
  // body.
  msg.resize(msg.size() + bodyLen);
  ASSERT_TRUE(ReadExact(conn.fd, msg.data() + _MobileMessageHeader::kSize, bodyLen));

  MobileMessageControl rx;
  ASSERT_EQ(rx.SetMessageData(msg), 0x9001);
  MobileConsoleParser request;
  ASSERT_TRUE(rx.Parse(&request));
  std::string user, password;
  ASSERT_TRUE(request.GetConnectID(user));
  ASSERT_TRUE(request.GetConnectPW(password));
  EXPECT_EQ(user, "operator");
  EXPECT_EQ(password, "pa&ss<1>");

  const uint8_t node[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  MobileConsoleParser reply;
  MobileMessageControl tx;
  // One header setup serves both replies, as GetContent takes each id from the parser: 0x9001 for
  // the connect result, then 0x9006 for the layout.
  ASSERT_TRUE(tx.SetMessageHeader(node, 1, 0, 0x9001));
  ASSERT_TRUE(reply.SetConnectInfo(TLM_RESULT_OK, "/opt/tilora & wall", ""));
  std::vector<uint8_t> out;
  uint32_t len = 0;
  ASSERT_TRUE(tx.GetContent(out, len, &reply));
  ASSERT_EQ(::send(conn.fd, out.data(), len, 0), static_cast<ssize_t>(len));

  int columns = 0, rows = 0, width = 0, height = 0;
  tll.GetWallArray(columns, rows);
  tll.GetWallBoundary(width, height);
  ASSERT_TRUE(reply.SetClientLayoutInfo(static_cast<int>(monitors->size()), "Regular", "True", width, height, "No",
                                        *monitors));
  ASSERT_TRUE(tx.GetContent(out, len, &reply));
  ASSERT_EQ(::send(conn.fd, out.data(), len, 0), static_cast<ssize_t>(len));

  // The exit code carries the console's verdict on both replies. The connection is still open
  // here, so the console can finish reading.
  EXPECT_EQ(peer.Wait(), 0) << "the console refused a reply (see its stderr)";
}

}  // namespace
