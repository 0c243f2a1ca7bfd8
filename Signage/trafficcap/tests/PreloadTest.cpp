// The limiter preloaded into a fortified client that takes 1 MiB from a loopback server at
// 128 KB/s, and the same client opening the limiter itself, where installing must fail.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A one-connection loopback peer with a payload that is the same on each run. The constructor
// leaves the port at zero, so the kernel picks a free one and getsockname reads it back for the
// client's command line. Accepting and sending happen on the member thread, so a test can wait for
// its client meanwhile.
struct Server {
  Server() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    data.resize(1 << 20);
    // The xorshift seed must not be zero: from zero the three shifts would yield zero for ever.
    uint32_t x = 2463534242u;
    for (auto& b : data) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    // Same start value and multiplier as the client's loop, so equal sums mean the same bytes in
    // the same order.
    sum = 1469598103934665603ull;
    for (uint8_t b : data) sum = (sum ^ b) * 1099511628211ull;
    thread = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      size_t off = 0;
      while (off < data.size()) {
        // One send may take only part of the rest, so off advances by its result. MSG_NOSIGNAL
        // turns a client that has gone into an error here instead of a SIGPIPE that would end the
        // test process.
        ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    });
  }
  // The shutdown wakes an accept that is still waiting when no client ever connected; without it
  // the join would hang.
  ~Server() {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
  int fd;
  uint16_t port;
  std::vector<uint8_t> data;
  uint64_t sum;
  std::thread thread;
};

// Runs the client; its standard output.
std::string RunClient(const std::vector<std::string>& args, bool preload, const std::string& root) {
  int out[2];
  // Close-on-exec removes both pipe ends from the client, while the dup2 copy on descriptor 1
  // carries no such flag and survives the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<std::string> all = {TL_CAP_CLIENT};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of all, which must not change until the exec.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::setenv("TILORA_ROOT", root.c_str(), 1);
    // Set in the child alone, so the test process keeps its own recv.
    if (preload) ::setenv("LD_PRELOAD", TL_TRAFFICCAP_SO, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  // Reads to the end before waiting, or a client with a full pipe would never exit. The end comes
  // because the parent has closed its write end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The raw wait status is shown: a client that returns 5 appears as "exit 1280", which is 5 *
  // 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "exit " + std::to_string(status);
  return text;
}

struct Result {
  // 99 is no result of the install call, so a client that printed nothing does not pass for a
  // successful install.
  int install = 99;
  uint64_t bytes = 0, sum = 0;
  long ms = 0;
  int fortify = 0;
};

// Reads word and value pairs in whatever order they come; an unknown word is skipped and its field
// keeps the default.
Result Parse(const std::string& text) {
  Result r;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (word == "install") in >> r.install;
    else if (word == "bytes") in >> r.bytes;
    else if (word == "ms") in >> r.ms;
    else if (word == "sum") in >> r.sum;
    else if (word == "fortify") in >> r.fortify;
  }
  return r;
}

class PreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trafficcapXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(PreloadTest, AFortifiedClientTakesTheTimeTheLimitAllows) {
  Server server;
  std::string text = RunClient({std::to_string(server.port), "128"}, true, root_);
  Result r = Parse(text);
  EXPECT_EQ(r.install, 0) << text;
  EXPECT_EQ(r.fortify, 2) << "the client's receives are the fortified ones";
  EXPECT_EQ(r.bytes, server.data.size()) << text;
  EXPECT_EQ(r.sum, server.sum);
  // 1 MiB at 128 KB/s takes 8 s; the last window is not waited for.
  EXPECT_GE(r.ms, 7200) << text;
}

// The client finds the export through dlopen, but the process's global recv is still the C
// library's, so the install call returns before it sets a limit. The payload must still arrive
// whole; its time is not checked.
TEST_F(PreloadTest, WithoutThePreloadInstallingFails) {
  Server server;
  std::string text = RunClient({std::to_string(server.port), "128", TL_TRAFFICCAP_SO}, false, root_);
  Result r = Parse(text);
  EXPECT_NE(r.install, 0) << text;
  EXPECT_EQ(r.bytes, server.data.size()) << text;
  EXPECT_EQ(r.sum, server.sum);
}

}  // namespace
