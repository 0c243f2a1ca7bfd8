// The wall harness itself: PCs that hear each other's broadcasts, a clock offset that the
// PC's programs see, shaped links, and a harness killed with SIGKILL whose wall the next
// one sweeps away.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <wallsim/Wall.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

// POSIX leaves it to the program to declare this; posix_spawn below hands it on as the child's
// environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using wallsim::Wall;
using wallsim::WallOptions;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper, and the test body would run on.
#define SKIP_WITHOUT_ROOT()                                               \
  if (std::string why = Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why

// Opens a UDP socket inside the PC and returns it, or -1 if the bind fails. A socket stays in the
// network namespace it was created in, so the test can use it after RunInside has returned. The
// caller closes it.
int Bound(const wallsim::Pc& pc, uint16_t port) {
  int fd = -1;
  pc.RunInside([&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // The address stays zero, which is INADDR_ANY, so the socket takes broadcasts as well as
    // datagrams sent to the PC's own address.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

// A failed ASSERT returns only from this helper: the test is marked failed, but its body goes on
// to the next statement.
void SendTo(int fd, const std::string& to, uint16_t port, const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, to.c_str(), &a.sin_addr);
  ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(text.size()));
}

// One datagram within the time-out: its text and sender address.
std::optional<std::pair<std::string, std::string>> Receive(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // Both a time-out (0) and a poll error (-1) come back as an empty result.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buf[2048];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  if (n < 0) return std::nullopt;
  char addr[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
  return std::make_pair(std::string(buf, static_cast<size_t>(n)), std::string(addr));
}

// Named network namespaces appear as files in this folder, so a look at the path is enough.
bool NetnsExists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

TEST(WallTest, ThreePcsHearEachOthersBroadcasts) {
  SKIP_WITHOUT_ROOT();
  Wall wall;
  ASSERT_EQ(wall.Error(), "");
  ASSERT_EQ(wall.Size(), 3u);
  std::vector<int> fds;
  for (size_t i = 0; i < 3; ++i) {
    // All sockets are bound before the first send, since a UDP datagram that finds no socket is
    // dropped and not kept for later.
    fds.push_back(Bound(wall.pc(i), 20555));
    ASSERT_GE(fds.back(), 0);
  }
  for (size_t from = 0; from < 3; ++from) {
    SendTo(fds[from], wall.pc(from).Broadcast(), 20555, "from " + std::to_string(from));
    // Every PC hears it, the sender included, with the sender's own address.
    for (size_t to = 0; to < 3; ++to) {
      // Each round takes one datagram from every socket, so the queues are empty again before the
      // next sender starts and the texts cannot mix.
      auto got = Receive(fds[to], 5000ms);
      ASSERT_TRUE(got) << "pc" << to << " heard nothing from pc" << from;
      EXPECT_EQ(got->first, "from " + std::to_string(from));
      EXPECT_EQ(got->second, wall.pc(from).Address());
    }
  }
  for (int fd : fds) ::close(fd);

  // Programs run inside their PC, with its adapter, MAC, data root and bus prefix.
  const auto& pc = wall.pc(1);
  auto child = pc.Start({"sh", "-c", "ip -o link show eth0; echo \"$TILORA_ROOT|$TILORA_BUS_PREFIX|$EXTRA|$(pwd)\""},
                        {"EXTRA=x1"});
  ASSERT_TRUE(child);
  auto st = child->Wait(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << child->Output();
  const std::string out = child->Output();
  EXPECT_NE(out.find(pc.Mac()), std::string::npos) << out;
  // The echoed fields are data root, bus prefix, EXTRA and working directory; the first and the
  // last must both be the data root, so the program was started in that folder.
  EXPECT_NE(out.find(pc.DataRoot().string() + "|" + pc.BusPrefix() + "|x1|" + pc.DataRoot().string()),
            std::string::npos)
      << out;
  EXPECT_NE(wall.pc(0).BusPrefix(), pc.BusPrefix());
  EXPECT_NE(wall.pc(0).Mac(), pc.Mac());
}

TEST(WallTest, ClockOffsetIsSeenByThePcsPrograms) {
  SKIP_WITHOUT_ROOT();
  WallOptions opt;
  opt.pc.resize(2);
  // Aims at 60 s before the 32-bit millisecond count wraps: 4294967296 - 60000 = 4294907296.
  opt.pc[0].clockOffset = wallsim::OffsetBeforeTickWrap(60s);
  Wall wall(opt);
  ASSERT_EQ(wall.Error(), "");
  // Prints the full millisecond count, not cut to 32 bits; the test does the modulo itself.
  const char* script = "import time; print(time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000000)";
  std::map<int, int64_t> ms;
  for (int i = 0; i < 2; ++i) {
    auto c = wall.pc(static_cast<size_t>(i)).Start({"python3", "-c", script});
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Wait(30s));
    ms[i] = std::stoll(c->Output());
  }
  // Read after both children have finished, so a child on the host's clock cannot have printed a
  // larger value.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t ours = int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
  // The shifted PC's 32-bit tick count is just short of its wrap (the child took a moment).
  const int64_t tick = ms[0] % (int64_t{1} << 32);
  EXPECT_GE(tick, (int64_t{1} << 32) - 60000);
  // The count has moved on since the offset was worked out, so the child gets a window of 30 s
  // after the 60 s mark to start and print.
  EXPECT_LT(tick, (int64_t{1} << 32) - 60000 + 30000);
  // The other PC keeps the host's clock.
  EXPECT_LE(ms[1], ours);
  EXPECT_GT(ms[1], ours - 30000);
}

TEST(WallTest, ShapedLinksDelayAndLose) {
  SKIP_WITHOUT_ROOT();
  WallOptions opt;
  opt.pc.resize(3);
  opt.pc[0].link.delay = 20ms;    // each way
  opt.pc[2].link.lossPercent = 100;
  Wall wall(opt);
  ASSERT_EQ(wall.Error(), "");
  int a = Bound(wall.pc(0), 20556), b = Bound(wall.pc(1), 20556), c = Bound(wall.pc(2), 20556);
  ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0);

  // A round trip through the delayed PC crosses its shaped link twice.
  for (int round = 0; round < 3; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    SendTo(b, wall.pc(0).Address(), 20556, "ping");
    auto got = Receive(a, 5000ms);
    ASSERT_TRUE(got);
    SendTo(a, wall.pc(1).Address(), 20556, "pong");
    got = Receive(b, 5000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "pong");
    // Two crossings of 20 ms make 40 ms; the bound leaves 1 ms for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 39ms);
  }
  // Broadcasts reach the delayed PC, never the PC whose link loses everything.
  SendTo(b, wall.BroadcastAddress(), 20556, "all");
  EXPECT_TRUE(Receive(a, 5000ms));
  EXPECT_TRUE(Receive(b, 5000ms));  // its own
  // This wait is expected to run out, so it is kept short. The delayed PC has already received the
  // broadcast by now, so 300 ms is ample time for a copy to turn up here.
  EXPECT_FALSE(Receive(c, 300ms));
  for (int fd : {a, b, c}) ::close(fd);
}

// The UDP destination ports of the IPv4 datagrams a PC's adapter takes in, in the order they
// came (one queue: however late it is read, the order stands), until `count` of the given
// ports were seen or the time-out passed.
std::vector<uint16_t> ArrivalOrder(int packetFd, const std::vector<uint16_t>& ports, size_t count,
                                   std::chrono::milliseconds timeout) {
  std::vector<uint16_t> seen;
  const auto end = std::chrono::steady_clock::now() + timeout;
  uint8_t buf[2048];
  while (seen.size() < count) {
    // Recomputed on every pass, so that unrelated traffic cannot stretch the overall time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{packetFd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    const ssize_t n = ::recv(packetFd, buf, sizeof buf, 0);
    // The buffer starts at the IP header. 28 bytes are the smallest IPv4 header (20) plus the UDP
    // header (8); the high half of byte 0 is the version and byte 9 the protocol, 17 for UDP.
    if (n < 28 || (buf[0] >> 4) != 4 || buf[9] != 17) continue;
    // The low half of byte 0 counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
    // With IP options the header can reach 60 bytes, so the 28-byte check alone does not guarantee
    // that the port bytes were received.
    if (static_cast<size_t>(n) < ihl + 4) continue;
    // The destination port is the second field of the UDP header, high byte first: 0x50 0x4D is
    // 20557.
    const uint16_t port = static_cast<uint16_t>(buf[ihl + 2] << 8 | buf[ihl + 3]);
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) seen.push_back(port);
  }
  // After a time-out the list is shorter than count, which makes the caller's comparison fail.
  return seen;
}

// A link shaped for one UDP port delays the datagrams to that port only: one sent to
// another port right after reaches the PC first.
TEST(WallTest, ALinkShapedForOnePortDelaysOnlyThatPort) {
  SKIP_WITHOUT_ROOT();
  WallOptions opt;
  opt.pc.resize(2);
  opt.pc[0].link.delay = 500ms;
  opt.pc[0].link.udpPorts = {20557};
  Wall wall(opt);
  ASSERT_EQ(wall.Error(), "");
  const int shaped = Bound(wall.pc(0), 20557), from = Bound(wall.pc(1), 20559);
  int adapter = -1;
  wall.pc(0).RunInside([&] {
    // A packet socket sees datagrams as they reach the adapter, so port 20558 needs no bound
    // socket to be noticed. SOCK_DGRAM strips the Ethernet header, which is why ArrivalOrder can
    // read from the IP header on.
    adapter = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_IP);
    // Interface indexes belong to a network namespace, so the lookup has to run inside the PC.
    a.sll_ifindex = static_cast<int>(if_nametoindex(wall.pc(0).IfName().c_str()));
    if (adapter >= 0 && ::bind(adapter, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(adapter);
      adapter = -1;
    }
  });
  ASSERT_TRUE(shaped >= 0 && from >= 0 && adapter >= 0);
  for (int round = 0; round < 3; ++round) {
    const auto sent = std::chrono::steady_clock::now();
    // The delayed datagram goes first; the expected order is the reverse of the sending order, so
    // it holds only if the second one overtakes.
    SendTo(from, wall.pc(0).Address(), 20557, "late");
    SendTo(from, wall.pc(0).Address(), 20558, "prompt");
    EXPECT_EQ(ArrivalOrder(adapter, {20557, 20558}, 2, 5000ms), (std::vector<uint16_t>{20558, 20557}));
    // Also empties the shaped socket, so the next round times its own datagram and not this one.
    ASSERT_TRUE(Receive(shaped, 5000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 500ms);
  }
  for (int fd : {shaped, from, adapter}) ::close(fd);
}

TEST(WallTest, EverythingGoesWithTheWall) {
  SKIP_WITHOUT_ROOT();
  std::vector<std::string> names;
  std::filesystem::path folder;
  pid_t pid = -1;
  {
    Wall wall(WallOptions{2, {}, "10.61.0"});
    ASSERT_EQ(wall.Error(), "");
    // Copied out now, because the wall is gone by the time the names are checked.
    names = {wall.HubNetns(), wall.pc(0).Netns(), wall.pc(1).Netns()};
    folder = wall.Folder();
    for (const auto& n : names) EXPECT_TRUE(NetnsExists(n)) << n;
    EXPECT_TRUE(std::filesystem::exists(folder));
    auto c = wall.pc(0).Start({"sleep", "600"});
    ASSERT_TRUE(c);
    pid = c->Pid();
    c.release();  // left running on purpose: the wall's teardown ends it
  }
  for (const auto& n : names) EXPECT_FALSE(NetnsExists(n)) << n;
  EXPECT_FALSE(std::filesystem::exists(folder));
  int st = 0;
  // The sleep is a child of this test process and its handle was released, so it is reaped here.
  // Ending by a signal shows that it was stopped and did not run out its 600 s.
  EXPECT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st));
}

// True once the process is gone or a zombie nobody reaped yet.
bool Ended(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  // The line reads like "12 (sleep) Z 1": the name in brackets may itself hold spaces or brackets,
  // so the last closing one marks its end and the state letter stands two places on.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(WallTest, AKilledHarnessIsSweptByTheNext) {
  SKIP_WITHOUT_ROOT();
  // The command-line program is expected in the same folder as the test binary, whatever the
  // working directory is.
  const auto cli = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "wallsim";
  ASSERT_TRUE(std::filesystem::exists(cli)) << cli;
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the harness; the copy that dup2 makes as
  // its standard output does not carry the flag.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string path = cli.string();
  std::vector<std::string> args = {path, "--pcs", "2", "--no-observe", "--show", "--subnet", "10.62.0", "--", "sleep", "600"};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the spawn; the list
  // has to end in a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t harness = -1;
  ASSERT_EQ(posix_spawn(&harness, path.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  // Read what it made: its namespaces, folder and programs.
  std::string text;
  std::vector<std::string> netns;
  std::vector<pid_t> programs;
  std::filesystem::path root;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (programs.size() < 2 && std::chrono::steady_clock::now() < end) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    char buf[1024];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // The test has closed its own write end, so a read of 0 means that no writer is left. The size
    // checks below then fail and print what did arrive.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A read can end in the middle of a line, so the whole text is parsed anew each time; clearing
    // the lists keeps entries from being added twice.
    netns.clear();
    programs.clear();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream w(line);
      std::string a, b, c, d, e, f, g, h, i, j;
      w >> a >> b >> c >> d;
      if (a == "wall") netns.push_back(d);  // "wall <name> hub <hub>"
      if (a == "pc" && c == "netns") {
        netns.push_back(d);
        // The tenth word of the line is a path inside the wall's folder, and its parent is the
        // folder the sweep has to remove.
        w >> e >> f >> g >> h >> i >> j;
        root = std::filesystem::path(j).parent_path();
      }
      if (a == "pc" && c == "pid") programs.push_back(static_cast<pid_t>(std::stol(d)));
    }
  }
  ::close(out[0]);
  ASSERT_EQ(programs.size(), 2u) << text;
  // One hub and two PCs.
  ASSERT_EQ(netns.size(), 3u) << text;

  // SIGKILL cannot be caught, so the harness gets no chance to run its own teardown.
  ASSERT_EQ(::kill(harness, SIGKILL), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(harness, &st, 0), harness);
  // Its programs die with it; its namespaces and folder stay behind until the next wall.
  for (pid_t p : programs) {
    // The programs are not children of this test, so waitpid cannot wait for them; their state is
    // polled through Ended instead, with up to 20 s for each.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!Ended(p) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(Ended(p)) << "program " << p << " outlived its harness";
  }
  // Without this check the later one would prove nothing: the names must outlive the harness for
  // the next wall to have something to sweep.
  for (const auto& n : netns) EXPECT_TRUE(NetnsExists(n)) << n;
  EXPECT_TRUE(std::filesystem::exists(root)) << root;

  // Building a wall is what sweeps. It uses another subnet than the killed one, so the clean-up
  // does not depend on the two walls sharing addresses.
  Wall next(WallOptions{1, {}, "10.63.0"});
  ASSERT_EQ(next.Error(), "");
  for (const auto& n : netns) EXPECT_FALSE(NetnsExists(n)) << n;
  EXPECT_FALSE(std::filesystem::exists(root)) << root;
}

// Only does arithmetic on the clock and builds no wall, so it runs without the root check.
TEST(WallTest, OffsetBeforeTickWrapLandsShortOfTheWrap) {
  const auto off = wallsim::OffsetBeforeTickWrap(60s);
  EXPECT_GE(off.count(), 0);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t ms = int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000 +
                     std::chrono::duration_cast<std::chrono::milliseconds>(off).count();
  const int64_t tick = ms % (int64_t{1} << 32);
  EXPECT_GE(tick, (int64_t{1} << 32) - 60000);
  // Only the moment between working out the offset and reading the clock can move the count on, so
  // one second is enough: the range is 4294907296 up to 4294908296.
  EXPECT_LT(tick, (int64_t{1} << 32) - 59000);
}

}  // namespace
