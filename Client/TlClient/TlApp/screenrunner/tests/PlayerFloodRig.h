#pragma once
// A player as a program in a network namespace of its own, with a stand-in for the wall
// agent that asks for heartbeats and times their answers, run from a thread of this test
// that joined the player's namespace (the window bus and the player's ports live there).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <WindowTitles.h>
#include <hostkit/RegHandler.h>
#include <nstest/NsTest.h>
#include <platform/WindowBus.h>
#include <settingstore/CConfigManager.h>
#include <settingstore/DefaultConfig.h>

#include "tests/PlayerFloodTools.h"

namespace playerflood {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PlayerFloodTest : public nstest::NetnsTest {
 protected:
  PlayerFloodTest() : NetnsTest("tlfl", kAddr) {}
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_.push_back("TILORA_HEADLESS=1");
    ::setenv("TILORA_BUS_PREFIX", ns_.c_str(), 1);
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    fs::path base = root_ / "base";
    fs::create_directories(base / "Config");
    fs::create_directories(root_ / "repo");
    RegHandler reg;
    ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", base.string(),
                                   static_cast<unsigned long>(2 * base.string().size() + 2)));
    std::ofstream(base / "Config" / "tilora.cfg") << TiloraDefaultConfigText();
    std::ofstream(base / "Config" / "Configuration.ini")
        << "[Admin]\r\nRepositoryDir=" << (root_ / "repo").string() << "\r\n[Network]\r\nSelectedAdapter=v0\r\n";
  }
  void TearDown() override {
    if (player_) {
      player_->Signal(SIGTERM);
      EXPECT_NE(player_->Wait(30s), -1);
      // A sanitizer's report in the player's output fails the test.
      const std::string out = player_->Text();
      for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                 "runtime error:"})
        EXPECT_EQ(out.find(report), std::string::npos) << out.substr(out.find(report));
    }
    player_.reset();
    NetnsTest::TearDown();
  }

  // Runs fn on a thread that joined the player's namespace; false when it could not.
  bool InNamespace(const std::function<void()>& fn) {
    bool joined = false;
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      joined = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (joined) fn();
    });
    t.join();
    return joined;
  }

  // The player's process: the screenrunner whose network namespace is the test's.
  pid_t PlayerPid() {
    struct stat want {};
    if (::stat(("/var/run/netns/" + ns_).c_str(), &want) != 0) return 0;
    fs::path bin = nstest::Bin("screenrunner");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat ns {};
      if (::stat((e.path() / "ns" / "net").c_str(), &ns) != 0 || ns.st_ino != want.st_ino) continue;
      if (fs::read_symlink(e.path() / "exe", ec) == bin) return static_cast<pid_t>(std::stol(name));
    }
    return 0;
  }

  // Starts the player and waits (on a namespace thread) until it answers a heartbeat.
  void StartPlayer(HeartbeatClock& agent) {
    player_ = Start({nstest::Bin("screenrunner").string(), "restart"});
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
      if (agent.Ask())
        for (int j = 0; j < 50 && !up; ++j) {
          up = agent.Answers() > 0;
          if (!up) std::this_thread::sleep_for(20ms);
        }
      if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << player_->Text();
    agent.Reset();
  }

  std::unique_ptr<nstest::Child> player_;
};

}  // namespace playerflood
