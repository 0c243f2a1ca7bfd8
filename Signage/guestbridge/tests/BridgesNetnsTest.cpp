// The two bridge libraries, loaded as the signage player's agent loads them, against an
// independent peer program (bridgepeer.py) on the fixed loopback ports. The whole binary runs
// in a network namespace of its own, so the ports and the window bus are its alone; the
// agent's and the watcher's windows are plain bus windows that record what is posted.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BridgeManager.h"
#include "platform/DebugOut.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/WindowBus.h"
#include <ldutil/LdLogWriter.h>
#include <ldutil/LoUtil.h>

namespace fs = std::filesystem;

namespace {

std::string g_skip;  // why the tests cannot run here

bool WaitFor(const std::function<bool()>& cond, int seconds = 15) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The peer program as a child, optionally run as another user; its events are read line by
// line from its standard output.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args, uid_t uid = 0) {
    args.insert(args.begin(), {"/usr/bin/python3", std::string(TL_BRIDGE_PEER)});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
  }
  ~Peer() {
    if (toPeer_ >= 0) ::close(toPeer_);
    if (pid_ > 0) {
      for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (::kill(pid_, 0) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (fromPeer_ >= 0) ::close(fromPeer_);
  }

  // The next event line holding every one of the parts, waited for up to waitMs; the lines
  // before it are dropped.
  std::string Next(std::initializer_list<std::string> parts, int waitMs = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        bool all = true;
        for (const auto& p : parts) all = all && it->find(p) != std::string::npos;
        if (all) {
          std::string line = *it;
          lines_.erase(lines_.begin(), it + 1);
          return line;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() < 0) return {};
      pollfd p{fromPeer_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fromPeer_, buf, sizeof buf);
      if (n <= 0) return {};
      partial_.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
  }
  pid_t Pid() const { return pid_; }
  // Every event line not yet taken.
  std::vector<std::string> Lines() const { return lines_; }
  void Command(const std::string& json) {
    std::string line = json + "\n";
    ASSERT_EQ(::write(toPeer_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_FALSE(Next({"\"done\""}).empty()) << json;
  }

 private:
  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

// One bridge library, opened the way the agent opens it.
struct Library {
  explicit Library(const char* path) {
    handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    init = reinterpret_cast<void (*)()>(::dlsym(handle, "InitAppProtocol"));
    send = reinterpret_cast<int (*)(int, int, const char*)>(::dlsym(handle, "SendAppProtocol"));
    destroy = reinterpret_cast<void (*)()>(::dlsym(handle, "DestroyAppProtocol"));
  }
  bool Ok() const { return handle && init && send && destroy; }
  void* handle = nullptr;
  void (*init)() = nullptr;
  int (*send)(int, int, const char*) = nullptr;
  void (*destroy)() = nullptr;
};

struct Posted {
  uint32_t msg;
  uint64_t wParam;
  int64_t lParam;
  std::vector<uint8_t> block;
};

// A window of the signage player that records what it is posted.
class FakeWindow {
 public:
  explicit FakeWindow(const char* title) {
    window_ = plat::BusWindow::Create(title, [this](const plat::WindowMessage& m) {
      std::lock_guard<std::mutex> g(lock_);
      got_.push_back({m.msg, m.wParam, m.lParam, std::vector<uint8_t>(m.data, m.data + m.size)});
      return int64_t{0};
    });
  }
  bool Ok() const { return window_ != nullptr; }
  // The first message of that number, waited for.
  std::optional<Posted> Take(uint32_t msg) {
    std::optional<Posted> found;
    WaitFor([&] {
      std::lock_guard<std::mutex> g(lock_);
      for (auto it = got_.begin(); it != got_.end(); ++it)
        if (it->msg == msg) {
          found = *it;
          got_.erase(it);
          return true;
        }
      return false;
    });
    return found;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock_);
    return got_.size();
  }

 private:
  std::mutex lock_;
  std::vector<Posted> got_;
  std::unique_ptr<plat::BusWindow> window_;
};

std::string Setting(LoStore& store, const char* name) { return store.Get(name).value_or("<unset>"); }

class BridgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    plat::SetDebugEnabled(false);
    config_ = LoCConfig::GetInstance(0);
    ASSERT_TRUE(agent_.Ok() && watcher_.Ok());
  }
  LoCConfig* config_ = nullptr;
  FakeWindow agent_{kSignageAgentTitle};
  FakeWindow watcher_{kSignageWatcherTitle};
};

TEST_F(BridgesTest, GuestBridgeAsksForTheVersionAndSendsWhatOnlyItMay) {
  Peer peer({"--listen", "27300", "--replies", R"({"Version": ["Response", "Version", "7.1"]})"});
  ASSERT_FALSE(peer.Next({"ready"}).empty());
  config_->Store().Set("ModuleType", "3");
  config_->Store().Set("3rdDevVer", "");
  Library lib(TL_GUESTBRIDGE_SO);
  ASSERT_TRUE(lib.Ok()) << ::dlerror();
  EXPECT_EQ(lib.send(0, 0, ""), -1) << "before InitAppProtocol";
  lib.init();
  lib.init();  // a second call keeps the manager

  // The version request waits for the answer, stores it and tells the agent.
  EXPECT_EQ(lib.send(0, 0, nullptr), 1);
  std::string port = peer.Next({"\"port\""});
  EXPECT_NE(port.find("\"port\": 27001, \"frames\": [28]"), std::string::npos) << port;
  std::string request = peer.Next({"\"message\""});
  for (const char* part : {"\"mark\": \"03070205\"", "\"sender\": 27001", "\"crlf\": true", "\"type\": \"Request\"",
                           "\"command\": \"Version\"", "\"has_info\": false"})
    EXPECT_NE(request.find(part), std::string::npos) << part << " in " << request;
  EXPECT_EQ(Setting(config_->Store(), "3rdDevVer"), "7.1");
  EXPECT_TRUE(agent_.Take(bridge::kMsgPeerVersion));

  // The player commands go out; the relay's own ones, unknown numbers and a body over the
  // 16-bit length do not.
  EXPECT_EQ(lib.send(1, 15, "movie <1> & more"), 1);
  EXPECT_FALSE(peer.Next({"\"Notify\"", "\"PlayContents\"", "\"info\": \"movie <1> & more\""}).empty());
  EXPECT_EQ(lib.send(7, 16, ""), 1);
  EXPECT_FALSE(peer.Next({"\"Request\"", "\"Terminate\"", "\"has_info\": false"}).empty());
  EXPECT_EQ(lib.send(1, 3, "x"), 0);
  EXPECT_EQ(lib.send(1, 6, "x"), 0);
  EXPECT_EQ(lib.send(1, 17, "x"), 0);
  EXPECT_EQ(lib.send(1, 13, std::string(70000, 'a').c_str()), 0);
  // A long info travels in two frames.
  const std::string longInfo(5000, 'z');
  EXPECT_EQ(lib.send(1, 13, longInfo.c_str()), 1);
  std::string two = peer.Next({"\"JobScheduleResult\""});
  EXPECT_NE(two.find("\"frames\": [4096, "), std::string::npos) << two;
  EXPECT_NE(two.find(longInfo), std::string::npos);

  // Another module type sends nothing, the next allowed send is the next message.
  config_->Store().Set("ModuleType", "1");
  EXPECT_EQ(lib.send(1, 7, ""), 0);
  config_->Store().Set("ModuleType", "3");
  EXPECT_EQ(lib.send(1, 1, ""), 1);
  std::string next = peer.Next({"\"message\""});
  EXPECT_NE(next.find("\"ServerConnection\""), std::string::npos) << next;

  // The relay cannot listen beside it, and says so.
  Library relay(TL_GUESTRELAY_SO);
  ASSERT_TRUE(relay.Ok()) << ::dlerror();
  relay.init();
  relay.destroy();
  std::ifstream log(LdLoggerNew::GetInstance().CurrentFile());
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("guestrelayMgr: 127.0.0.1:27001 is taken"), std::string::npos);

  lib.destroy();
  EXPECT_EQ(lib.send(0, 0, ""), -1) << "after DestroyAppProtocol";
  lib.destroy();
}

TEST_F(BridgesTest, GuestRelayChainsDeviceInfoSerialNumbersAndVersion) {
  Peer peer({"--listen", "27200", "--replies",
             R"({"TLDeviceInfo": ["Response", "TLDeviceInfo", "4@linear@0,0,1920,1080@@"],
                 "AllSerialNumber": ["Response", "AllSerialNumber", "SN-1;SN-2"],
                 "Version": ["Response", "Version", "9.0"],
                 "RequestGetSet": ["Response", "RequestGetSet", "volume=7"]})"});
  ASSERT_FALSE(peer.Next({"ready"}).empty());
  config_->Store().Set("ModuleType", "1");
  Library lib(TL_GUESTRELAY_SO);
  ASSERT_TRUE(lib.Ok()) << ::dlerror();
  lib.init();
  EXPECT_EQ(lib.send(0, 6, ""), 1);
  EXPECT_FALSE(peer.Next({"\"Request\"", "\"TLDeviceInfo\""}).empty());
  EXPECT_FALSE(peer.Next({"\"Request\"", "\"AllSerialNumber\""}).empty());
  EXPECT_FALSE(peer.Next({"\"Request\"", "\"Version\""}).empty());
  LoStore& s = config_->Store();
  EXPECT_EQ(Setting(s, "TLCount"), "4");
  EXPECT_EQ(Setting(s, "TLType"), "linear");
  EXPECT_EQ(Setting(s, "TLBoundary"), "0,0,1920,1080");
  EXPECT_EQ(Setting(s, "TLArray"), "");
  EXPECT_EQ(Setting(s, "TLiSPlayer"), "qPLAYER");
  EXPECT_EQ(Setting(s, "TLAllSN"), "SN-1;SN-2");
  EXPECT_EQ(Setting(s, "3rdDevVer"), "9.0");
  EXPECT_TRUE(agent_.Take(bridge::kMsgPeerVersion));

  EXPECT_EQ(lib.send(0, 9, "volume"), 1);
  EXPECT_EQ(Setting(LoUpdateStatusData::GetInstance()->Store(), "TLResponse"), "volume=7");
  EXPECT_EQ(lib.send(1, 15, "x"), 0) << "the player's command is guestbridge's";
  EXPECT_EQ(lib.send(1, 3, "urgent"), 1);
  EXPECT_FALSE(peer.Next({"\"UrgentMessage\""}).empty());
  lib.destroy();
}

TEST_F(BridgesTest, GuestBridgeCarriesOutThePeersCommands) {
  LoStore& s = config_->Store();
  s.Set("ModuleType", "3");
  s.Set("TotalVersion", "5.2.1");
  s.Set("CurrScheFilePath", "/srv/sched/now.xml");
  char tmpl[] = "/tmp/bridgepopXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path pop = fs::path(tmpl) / "pop", peerDir = fs::path(tmpl) / "peer";
  s.Set("PopPath", pop.string());
  s.Set("RepositoryDir", (fs::path(tmpl) / "repo").string());
  LoPlayStatusData::GetInstance()->Store().Set("MessageId", "M9");
  fs::create_directories(peerDir);
  std::ofstream(peerDir / "day.csv") << "a,b\r\n";
  std::ofstream(peerDir / "day.txt") << "no";
  fs::create_symlink("/etc/hostname", peerDir / "host.csv");

  Library lib(TL_GUESTBRIDGE_SO);
  ASSERT_TRUE(lib.Ok()) << ::dlerror();
  lib.init();
  Peer peer({});
  ASSERT_FALSE(peer.Next({"ready"}).empty());
  ASSERT_NO_FATAL_FAILURE(peer.Command(R"(["connect", 27001, 27300])"));

  // Every frame in two segments.
  ASSERT_NO_FATAL_FAILURE(peer.Command(R"(["send", "Notify", "PlayStatus", "S1@C7@V2@M3@MV4@T5", true])"));
  EXPECT_TRUE(agent_.Take(bridge::kMsgPlayStatus));
  LoStore& play = LoPlayStatusData::GetInstance()->Store();
  EXPECT_EQ(Setting(play, "ProgramFrameCID"), "C7,0,0");
  EXPECT_EQ(Setting(play, "ProgramScreenCnt"), "1");
  EXPECT_EQ(Setting(play, "ProgramFrameCnt"), "0,1");

  ASSERT_NO_FATAL_FAILURE(peer.Command(R"(["send", "notify", "TLDeviceInfo", "4@linear@0,0,1920,1080@@", false])"));
  EXPECT_TRUE(WaitFor([&] { return Setting(s, "TLBoundary") == "0,0,1920,1080"; }));
  EXPECT_EQ(Setting(s, "TLCount"), "4");
  EXPECT_EQ(Setting(s, "TLiSPlayer"), "qPLAYER");

  // 258 characters and one that needs two UTF-16 units: the buffer keeps the 258.
  const std::string result = std::string(258, 'r') + "\xF0\x9F\x98\x80" + "tail";
  ASSERT_NO_FATAL_FAILURE(peer.Command("[\"send\", \"Notify\", \"JobScheduleResult\", \"" + result + "\", false]"));
  std::optional<Posted> job = agent_.Take(bridge::kMsgJobScheduleResult);
  ASSERT_TRUE(job);
  ASSERT_EQ(job->block.size(), bridge::kJobResultRecord + bridge::kPostedTextBytes);
  EXPECT_EQ(job->wParam, bridge::kJobResultRecord);
  for (size_t i = 0; i < bridge::kJobResultRecord; ++i)
    EXPECT_EQ(job->block[i], i == 520 ? 1 : 0) << "record byte " << i;
  EXPECT_EQ(plat::Utf16LeToUtf8(job->block.data() + bridge::kJobResultRecord, 2 * 259).c_str(),
            std::string(258, 'r'));

  ASSERT_NO_FATAL_FAILURE(peer.Command(R"(["send", "Notify", "DownloadOneContentComplete", "clip.mp4", false])"));
  std::optional<Posted> one = agent_.Take(bridge::kMsgDownloadOneContent);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->wParam, 1u);
  ASSERT_EQ(one->block.size(), bridge::kPostedTextBytes);
  EXPECT_EQ(plat::Utf16LeToUtf8(one->block.data(), 16), "clip.mp4");
  EXPECT_EQ(std::count(one->block.begin() + 16, one->block.end(), 0), 520 - 16) << "terminated, zero-filled";

  ASSERT_NO_FATAL_FAILURE(peer.Command(R"(["send", "Notify", "ScheduleDownLoadStatus", "3/7", false])"));
  std::optional<Posted> status = agent_.Take(bridge::kMsgScheduleDownloadStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->block, (std::vector<uint8_t>{'3', 0, '/', 0, '7', 0, 0, 0}));

  ASSERT_NO_FATAL_FAILURE(peer.Command(R"(["send", "Notify", "RunningUVM", "5", false])"));
  std::optional<Posted> uvm = agent_.Take(bridge::kMsgRunningUvm);
  ASSERT_TRUE(uvm);
  EXPECT_EQ(uvm->lParam, 5);
  ASSERT_NO_FATAL_FAILURE(peer.Command(R"(["send", "Request", "ServerConnection", "", false])"));
  EXPECT_TRUE(agent_.Take(bridge::kMsgServerConnection));
  ASSERT_NO_FATAL_FAILURE(peer.Command(R"(["send", "Notify", "LoadConfig", "", false])"));
  EXPECT_TRUE(watcher_.Take(bridge::kMsgLoadConfig));

  // Requests are answered on the peer's own connection.
  ASSERT_NO_FATAL_FAILURE(peer.Command(R"(["send", "Request", "Version", "", false])"));
  EXPECT_FALSE(peer.Next({"\"Response\"", "\"Version\"", "\"info\": \"5.2.1\""}).empty());
  ASSERT_NO_FATAL_FAILURE(peer.Command(R"(["send", "Request", "Schedule", "", false])"));
  EXPECT_FALSE(peer.Next({"\"Response\"", "\"Schedule\"", "\"info\": \"/srv/sched/now.xml\""}).empty());
  ASSERT_NO_FATAL_FAILURE(peer.Command(R"(["send", "Request", "UrgentMessage", "", false])"));
  const std::string urgent = (fs::path(tmpl) / "repo" / "Messages" / "M9").string();
  EXPECT_FALSE(peer.Next({"\"UrgentMessage\"", "\"info\": \"" + urgent + "\""}).empty());

  // The proof-of-play copy takes the csv file and leaves the rest.
  ASSERT_NO_FATAL_FAILURE(
      peer.Command("[\"send\", \"Notify\", \"ProofOfPlay\", \"" + peerDir.string() + "\", false]"));
  EXPECT_TRUE(WaitFor([&] { return fs::exists(pop / "day.csv"); }));
  ASSERT_NO_FATAL_FAILURE(peer.Command(R"(["send", "Notify", "LoadConfig", "", false])"));
  EXPECT_TRUE(watcher_.Take(bridge::kMsgLoadConfig)) << "the copy is done before the next message";
  std::vector<std::string> copied;
  for (const auto& e : fs::directory_iterator(pop)) copied.push_back(e.path().filename());
  EXPECT_EQ(copied, std::vector<std::string>{"day.csv"});

  // A first byte other than the frame mark: the bridge hangs up.
  ASSERT_NO_FATAL_FAILURE(peer.Command("[\"raw\", \"fe" + std::string(58, '0') + "\"]"));
  EXPECT_FALSE(peer.Next({"\"closed\""}).empty());
  lib.destroy();
  fs::remove_all(tmpl);
}

TEST_F(BridgesTest, APeerOfAnotherUserIsRefused) {
  config_->Store().Set("ModuleType", "3");
  const uid_t nobody = 65534;
  Library lib(TL_GUESTBRIDGE_SO);
  ASSERT_TRUE(lib.Ok()) << ::dlerror();
  lib.init();
  {
    Peer listening({"--listen", "27300"}, nobody);
    ASSERT_FALSE(listening.Next({"ready"}).empty());
    EXPECT_EQ(lib.send(1, 7, ""), 0) << "no connection to another user's program";
  }
  Peer calling({}, nobody);
  ASSERT_FALSE(calling.Next({"ready"}).empty());
  ASSERT_NO_FATAL_FAILURE(calling.Command(R"(["connect", 27001, 27300])"));
  EXPECT_FALSE(calling.Next({"\"closed\""}).empty());
  EXPECT_EQ(watcher_.Count(), 0u);
  lib.destroy();
}

// A peer that begins message after message and finishes none: the bridge keeps only the
// newest ones, logs each it drops, and goes on carrying out what comes whole.
TEST_F(BridgesTest, MessagesAPeerNeverEndsAreDroppedAndTold) {
  config_->Store().Set("ModuleType", "3");
  Library lib(TL_GUESTBRIDGE_SO);
  ASSERT_TRUE(lib.Ok()) << ::dlerror();
  lib.init();
  Peer peer({});
  ASSERT_FALSE(peer.Next({"ready"}).empty());
  ASSERT_NO_FATAL_FAILURE(peer.Command(R"(["connect", 27001, 27300])"));
  // 100 first frames of two-frame messages, each with an id of its own, then a whole message.
  std::string hex;
  char frame[53];
  for (int i = 0; i < 100; ++i) {
    std::snprintf(frame, sizeof frame, "ff0000020000%08x%032x", 0x1a000000u, i + 1);
    hex += frame;
  }
  ASSERT_NO_FATAL_FAILURE(peer.Command("[\"raw\", \"" + hex + "\"]"));
  ASSERT_NO_FATAL_FAILURE(peer.Command(R"(["send", "Notify", "LoadConfig", "", false])"));
  EXPECT_TRUE(watcher_.Take(bridge::kMsgLoadConfig));
  lib.destroy();
  std::ifstream log(LdLoggerNew::GetInstance().CurrentFile());
  std::string text((std::istreambuf_iterator<char>(log)), {});
  size_t told = 0;
  for (size_t at = 0; (at = text.find("wait for more frames: the oldest, 1 of 2 frames", at)) != std::string::npos; ++at)
    ++told;
  EXPECT_EQ(told, 100 - bridge::kIncompleteMax);
}

// Ends a stopped peer once the deadline passes, so a bridge that hangs on it makes the test
// fail instead of hanging for good.
class KillAfter {
 public:
  KillAfter(pid_t pid, std::chrono::seconds after) : thread_([this, pid, after] {
      std::unique_lock<std::mutex> l(lock_);
      if (!done_.wait_for(l, after, [this] { return finished_; })) ::kill(pid, SIGKILL);
    }) {}
  ~KillAfter() {
    {
      std::lock_guard<std::mutex> l(lock_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A peer stopped with SIGSTOP: sends never wait on it, its connection is given up once too
// much is left unread, another program that announced the same port gets the sends, what
// that program sends is carried out, and the bridge shuts down at once.
TEST_F(BridgesTest, APeerThatStopsReadingHoldsUpNoOne) {
  config_->Store().Set("ModuleType", "3");
  Peer stuck({"--listen", "27300"});
  ASSERT_FALSE(stuck.Next({"ready"}).empty());
  Library lib(TL_GUESTBRIDGE_SO);
  ASSERT_TRUE(lib.Ok()) << ::dlerror();
  lib.init();
  ASSERT_EQ(lib.send(1, 7, ""), 1);
  ASSERT_FALSE(stuck.Next({"\"LoadConfig\""}).empty());
  // A second program that says it is the player, as a restarted one would.
  Peer other({});
  ASSERT_FALSE(other.Next({"ready"}).empty());
  ASSERT_NO_FATAL_FAILURE(other.Command(R"(["connect", 27001, 27300])"));
  ASSERT_NO_FATAL_FAILURE(other.Command(R"(["send", "Notify", "LoadConfig", "", false])"));
  ASSERT_TRUE(watcher_.Take(bridge::kMsgLoadConfig));

  ASSERT_EQ(::kill(stuck.Pid(), SIGSTOP), 0);
  double slowest = 0, destroyed = 0;
  int sends = 0;
  bool reached = false;
  {
    KillAfter rescue(stuck.Pid(), std::chrono::seconds(25));
    // The largest messages, until the stopped peer's connection is given up and they reach
    // the other program.
    const std::string big(60000, 'b');
    const auto start = std::chrono::steady_clock::now();
    while (!reached && SecondsSince(start) < 20) {
      const auto t = std::chrono::steady_clock::now();
      const int r = lib.send(1, 13, (std::to_string(sends++) + big).c_str());
      slowest = std::max(slowest, SecondsSince(t));
      if (r != 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      reached = !other.Next({"\"JobScheduleResult\""}, 0).empty();
    }
    // What the other program sends is still carried out.
    ASSERT_NO_FATAL_FAILURE(other.Command(R"(["send", "Request", "ServerConnection", "", false])"));
    EXPECT_TRUE(agent_.Take(bridge::kMsgServerConnection));
    // With the other program gone, sends connect to the stopped peer again and pile up there
    // when the bridge shuts down.
    ASSERT_EQ(::kill(other.Pid(), SIGKILL), 0);
    for (int i = 0; i < 20; ++i) {
      const auto t = std::chrono::steady_clock::now();
      lib.send(1, 13, big.c_str());
      slowest = std::max(slowest, SecondsSince(t));
      ++sends;
    }
    const auto t = std::chrono::steady_clock::now();
    lib.destroy();
    destroyed = SecondsSince(t);
  }
  std::printf("stopped peer: %d sends, the slowest took %.3f s, DestroyAppProtocol %.3f s\n", sends, slowest,
              destroyed);
  EXPECT_TRUE(reached) << sends << " sends";
  EXPECT_LT(slowest, 5.0) << "seconds in one SendAppProtocol";
  EXPECT_LT(destroyed, 10.0) << "seconds in DestroyAppProtocol";
  std::ifstream log(LdLoggerNew::GetInstance().CurrentFile());
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("does not read: connection dropped"), std::string::npos);
  ::kill(stuck.Pid(), SIGKILL);
}

// The tests' own network namespace with its loopback up; only before any thread exists.
std::string EnterOwnNetwork() {
  if (::geteuid() != 0) return "the bridges' fixed ports need a network namespace of their own: run as root";
  if (::unshare(CLONE_NEWNET) != 0) return std::string("no network namespace: ") + std::strerror(errno);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
            ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  return up ? std::string() : "loopback of the new namespace cannot be brought up";
}

}  // namespace

int main(int argc, char** argv) {
  g_skip = EnterOwnNetwork();
  char root[] = "/tmp/bridgesXXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  ::chmod(root, 0755);
  ::setenv("TILORA_ROOT", root, 1);
  ::setenv("TILORA_BUS_PREFIX", "bridges-test", 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  fs::remove_all(root);
  return rc;
}
