/*
 * Runs programs inside a network namespace and lets a test write to their input and search their
 * output. The fixture builds the namespace, a data folder and the environment in SetUp, Start
 * launches programs with them, and TearDown removes the namespace and folder again. Behind each
 * started program a reader thread appends whatever arrives on the output pipe to one text buffer,
 * which the test thread polls under a mutex. Start therefore needs a completed SetUp, and a Child
 * should be gone before TearDown deletes the namespace it runs in.
 */
#pragma once
// Programs of the process tests: a program in a network namespace ("ip netns exec"), with
// its stdin to write to and its output collected, and a fixture that gives each test a
// namespace of its own with one veth pair.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nstest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Resolves the link of the running test executable, so a program built beside it is found from any
// working directory.
inline std::filesystem::path Bin(const char* name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

// Exit status of a shell command, its output dropped.
inline int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

inline std::string Hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(2 * v.size());
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// Owns one process, the two pipes to it and the thread that drains its output. Standard output and
// standard error share one pipe, so the collected text holds both in the order they were written.
class Child {
 public:
  Child(const std::string& ns, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2];
    // Close-on-exec keeps these pipe ends out of the started program and of other children started
    // later. The copies made by dup2 lose the flag, so the program still gets descriptors 0, 1 and
    // 2. A stray copy of a write end would hold back end of file.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::setpgid(0, 0);
      // putenv keeps the pointer instead of copying the text; env stays alive until execvp
      // replaces the process.
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<std::string> all = {"ip", "netns", "exec", ns};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      // These pointers lead into the strings of all, which must not change before execvp.
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("ip", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // Draining from the start keeps the program from blocking on a full pipe while the test does
    // something else. The loop ends at end of file or on a read error.
    reader_ = std::thread([this] {
      std::vector<char> buf(1 << 16);
      ssize_t n;
      while ((n = ::read(out_, buf.data(), buf.size())) > 0) {
        // Taken after read returns, so Text and Count never wait for a program that is silent.
        std::lock_guard<std::mutex> g(lock_);
        text_.append(buf.data(), static_cast<size_t>(n));
      }
    });
  }
  ~Child() {
    // A process already reaped is not signalled, since the system may have given its number to
    // another one. Otherwise the negative pid reaches the whole process group, including helpers
    // the program started, and the second kill covers a child that has not yet made its group.
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    if (in_ >= 0) ::close(in_);
    // The reader still uses out_, so it must be joined before that descriptor is closed.
    if (reader_.joinable()) reader_.join();
    ::close(out_);
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    size_t done = 0;
    while (done < l.size()) {
      // A pipe may take just part of the line, so the loop goes on from the first unsent byte. An
      // error drops the rest without telling the caller.
      ssize_t n = ::write(in_, l.data() + done, l.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(lock_);
    return text_;
  }
  size_t Count(const std::string& what) {
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (size_t p = text_.find(what); p != std::string::npos; p = text_.find(what, p + 1)) ++n;
    return n;
  }
  // Looks at the text since the program started, not since the call. To wait for a new occurrence,
  // take Count first and pass that number plus one as times.
  bool WaitText(const std::string& what, std::chrono::seconds limit, size_t times = 1) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Count(what) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    // One last look, for text that came during the final sleep.
    return Count(what) >= times;
  }
  // Whole lines holding every one of the parts.
  std::vector<std::string> Lines(const std::vector<std::string>& parts) {
    std::vector<std::string> out;
    std::string t = Text();
    size_t b = 0;
    while (b < t.size()) {
      size_t e = t.find('\n', b);
      if (e == std::string::npos) break;  // a line still being written
      std::string line = t.substr(b, e - b);
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
      b = e + 1;
    }
    return out;
  }
  // Reaches the one process, not its group as the destructor does.
  void Signal(int sig) { ::kill(pid_, sig); }
  // Returns the raw waitpid status, or -1 when the limit passes: an exit code of 3 comes back as
  // 768, so use WIFEXITED and WEXITSTATUS. The status can be collected once; a further call finds
  // no child and returns -1 after the full limit.
  int Wait(std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return st;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex lock_;
  std::string text_;
};

// A namespace "<prefix><pid>" with lo up and the veth pair v0 (at addr/24) and v1, and a
// data root below the temporary folder; programs started in it get env_.
class NetnsTest : public ::testing::Test {
 protected:
  NetnsTest(std::string prefix, std::string addr) : prefix_(std::move(prefix)), addr_(std::move(addr)) {}
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to build a network namespace";
    ns_ = prefix_ + std::to_string(::getpid());
    // Clears a namespace left under the same name by an aborted run. Usually there is none, so the
    // result is ignored.
    Sh("ip netns del " + ns_);
    ASSERT_EQ(Sh("ip netns add " + ns_), 0);
    ASSERT_EQ(Sh("ip -n " + ns_ + " link set lo up"), 0);
    ASSERT_EQ(Sh("ip -n " + ns_ + " link add v0 type veth peer name v1"), 0);
    ASSERT_EQ(Sh("ip -n " + ns_ + " addr add " + addr_ + "/24 dev v0"), 0);
    ASSERT_EQ(Sh("ip -n " + ns_ + " link set v0 up"), 0);
    // A veth end has carrier only while its peer is up too, so v0 needs this even if a test never
    // uses v1.
    ASSERT_EQ(Sh("ip -n " + ns_ + " link set v1 up"), 0);
    root_ = std::filesystem::temp_directory_path() / (prefix_ + "." + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    env_ = {"TILORA_ROOT=" + root_.string(), "TILORA_BUS_PREFIX=" + ns_, "TILORA_INSTALL_DIR=" + root_.string()};
  }
  void TearDown() override {
    // googletest calls TearDown after a skipped SetUp as well; ns_ and root_ are then still empty
    // and nothing is removed. Deleting the namespace takes the veth pair with it.
    if (!ns_.empty()) Sh("ip netns del " + ns_);
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  std::unique_ptr<Child> Start(const std::vector<std::string>& args) {
    return std::make_unique<Child>(ns_, args, env_);
  }
  // The UDP sockets bound in the namespace, as ss lists them.
  std::string UdpPorts() {
    std::string out;
    FILE* p = ::popen(("ip netns exec " + ns_ + " ss -ulnH").c_str(), "r");
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    if (p != nullptr) ::pclose(p);
    return out;
  }

  std::string prefix_;
  std::string addr_;
  std::string ns_;
  std::filesystem::path root_;
  std::vector<std::string> env_;
};

}  // namespace nstest
