#pragma once
// What a stand-in for the wall agent needs to flood a player and time its heartbeat
// answers: wall messages, the agent's request window, the player's resident memory.
// Used from a thread inside the player's network namespace.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include <WindowTitles.h>
#include <platform/WindowBus.h>

namespace playerflood {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAddr = "10.231.0.1";
constexpr uint64_t kDtHeartbeatPlayer = 11;

// A header-only wall message of id, with a body when one is given.
inline std::vector<uint8_t> WallMessage(uint16_t id, const std::vector<uint8_t>& body = {}) {
  std::vector<uint8_t> m = {'Q', 'R', 'T', 'A', 2, 2, 1, 2, 3, 4, 5, 6, static_cast<uint8_t>(id),
                            static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(body.size()),
                            static_cast<uint8_t>(body.size() >> 8)};
  m.resize(24, 0);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A scene change (0x3004) of the content with this VMID to scene.
inline std::vector<uint8_t> SceneChange(const char* vmid, int16_t scene) {
  std::vector<uint8_t> body;
  for (int i = 0; i < 5; ++i) {
    body.push_back(static_cast<uint8_t>(vmid[i]));
    body.push_back(0);
  }
  body.push_back(static_cast<uint8_t>(scene));
  body.push_back(static_cast<uint8_t>(scene >> 8));
  return WallMessage(0x3004, body);
}

// The resident memory of a process, in kB (0 when it is gone).
inline long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The stand-in agent: its request window takes the player's heartbeat answers.
class HeartbeatClock {
 public:
  // Creates the agent's window; call on a thread inside the player's namespace.
  bool Open() {
    window_ = plat::BusWindow::Create(kAgentRequestWindowTitle, [this](const plat::WindowMessage& m) -> int64_t {
      if (m.msg == plat::kWmCopyData && m.dwData == kDtHeartbeatPlayer) {
        std::lock_guard<std::mutex> g(lock_);
        answers_.push_back(Clock::now());
      }
      return 1;
    });
    return window_ != nullptr;
  }
  // One heartbeat request to the player, timed from before the send (which itself may
  // wait for the player's window).
  bool Ask() {
    auto m = WallMessage(0x5001);
    auto t = Clock::now();
    {
      std::lock_guard<std::mutex> g(lock_);
      asked_.push_back(t);
    }
    plat::Hwnd w = plat::FindWindow(kPlayerRequestWindowTitle);
    return w != 0 && plat::SendCopyData(w, window_->GetHwnd(), 1, m.data(), m.size());
  }
  size_t Answers() {
    std::lock_guard<std::mutex> g(lock_);
    return answers_.size();
  }
  size_t Asked() {
    std::lock_guard<std::mutex> g(lock_);
    return asked_.size();
  }
  // Forgets what was asked and answered so far.
  void Reset() {
    std::lock_guard<std::mutex> g(lock_);
    asked_.clear();
    answers_.clear();
  }
  // The answers in the order asked: the latest of them, in ms; -1 when one is missing.
  long long WorstMs() {
    std::lock_guard<std::mutex> g(lock_);
    if (answers_.size() < asked_.size()) return -1;
    long long worst = 0;
    for (size_t i = 0; i < asked_.size(); ++i)
      worst = std::max<long long>(worst,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(answers_[i] - asked_[i]).count());
    return worst;
  }

 private:
  std::unique_ptr<plat::BusWindow> window_;
  std::mutex lock_;
  std::vector<Clock::time_point> asked_;
  std::vector<Clock::time_point> answers_;
};

}  // namespace playerflood
