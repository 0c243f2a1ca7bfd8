#pragma once
// A content of a few scenes for the wall sync's tests: play times, hidden scenes and the
// started ticks, with every scene change recorded.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <platform/Time.h>

#include "sync/SceneSource.h"

namespace wallsync {

class FakeScenes : public ISceneSource {
 public:
  explicit FakeScenes(std::vector<uint32_t> playTimes, std::vector<bool> hidden = {}) {
    for (size_t i = 0; i < playTimes.size(); ++i) {
      SceneInfo s;
      s.index = static_cast<int>(i);
      s.number = static_cast<int>(i) + 1;
      s.playTimeMs = playTimes[i];
      s.hidden = i < hidden.size() && hidden[i];
      scenes_.push_back(s);
    }
  }
  struct Change {
    int from;
    int to;
    bool keep;
  };

  int GetSceneCount() override {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(scenes_.size());
  }
  int GetCurrentScenePosition() override {
    std::lock_guard<std::mutex> g(m_);
    return current_;
  }
  bool GetScene(int index, SceneInfo* out) override {
    std::lock_guard<std::mutex> g(m_);
    if (index < 0 || index >= static_cast<int>(scenes_.size())) return false;
    if (index == changeWhenLookedUp_ && current_ != index) {
      // The wall sync's thread changed to this scene while the caller was looking for it.
      changes_.push_back({current_, index, false});
      current_ = index;
      scenes_[index].startedTick = changeTick_;
      changeWhenLookedUp_ = -1;
    }
    *out = scenes_[index];
    return true;
  }
  void SetSceneStartedTime(int index, uint32_t tick) override {
    std::lock_guard<std::mutex> g(m_);
    if (index >= 0 && index < static_cast<int>(scenes_.size())) scenes_[index].startedTick = tick;
  }
  bool SetSceneStartedTimeIfCurrent(int current, int index, uint32_t tick) override {
    std::lock_guard<std::mutex> g(m_);
    if (current_ != current || index < 0 || index >= static_cast<int>(scenes_.size())) return false;
    scenes_[index].startedTick = tick;
    return true;
  }
  bool IsSkipSendSceneSync(int index) override {
    std::lock_guard<std::mutex> g(m_);
    if (index < 0 || index >= static_cast<int>(skip_.size())) return false;
    bool was = skip_[index];
    skip_[index] = false;
    return was;
  }
  // A test's own scene change when it gives one, else the fake's.
  ISceneChange* GetSceneChange() override { return change_ != nullptr ? change_ : &own_; }
  bool IsServerPlaylist() override { return playlist_; }
  std::string GetContentID() override { return id_; }
  bool GetSwitcher(SwitcherInfo* out) override {
    if (!switcher_) return false;
    out->model = "FAKE SWITCHER 2X2";
    out->address = "127.0.0.1";
    out->port = 1;
    return true;
  }
  std::vector<SwitcherScreen> GetSwitcherScreens(int index) override {
    std::lock_guard<std::mutex> g(m_);
    if (index < 0 || index >= static_cast<int>(switcherScreens_.size())) return {};
    return switcherScreens_[index];
  }

  // The fake's scene change: records the change and, unless failChange_, makes the new
  // scene current and stamps its start with the tick source; a layout (not a playlist)
  // back at its first scene counts a restart, as its proof-of-play notice.
  ISceneChange* OwnChange() { return &own_; }
  // The ticks the fake's change stamps (the tick count unless a test sets its own).
  void SetTickSource(std::function<uint32_t()> fn) {
    std::lock_guard<std::mutex> g(m_);
    tick_ = std::move(fn);
  }

  void SetCurrent(int index, uint32_t started) {
    std::lock_guard<std::mutex> g(m_);
    current_ = index;
    scenes_[index].startedTick = started;
  }
  // The next look-up of scene `index` finds it already made current, started at `tick`.
  void ChangeWhenLookedUp(int index, uint32_t tick) {
    std::lock_guard<std::mutex> g(m_);
    changeWhenLookedUp_ = index;
    changeTick_ = tick;
  }
  // What the media step does when it moves a scene's start.
  void RaiseSkip(int index) {
    std::lock_guard<std::mutex> g(m_);
    if (skip_.size() < scenes_.size()) skip_.resize(scenes_.size(), false);
    skip_[index] = true;
  }
  uint32_t Started(int index) {
    std::lock_guard<std::mutex> g(m_);
    return scenes_[index].startedTick;
  }
  std::vector<Change> Changes() {
    std::lock_guard<std::mutex> g(m_);
    return changes_;
  }
  int Restarts() {
    std::lock_guard<std::mutex> g(m_);
    return restarts_;
  }

  ISceneChange* change_ = nullptr;  // a test's own scene change (null: the fake's)
  bool playlist_ = false;
  bool failChange_ = false;
  bool switcher_ = false;
  std::string id_ = "0123ABCD-0000-1111-2222-333344445555";
  std::vector<std::vector<SwitcherScreen>> switcherScreens_;

 private:
  class OwnSceneChange : public ISceneChange {
   public:
    explicit OwnSceneChange(FakeScenes* scenes) : scenes_(scenes) {}
    bool ChangeScene(const SceneChangeOrder& order, uint32_t* started) override {
      return scenes_->ChangeTo(order, started);
    }

   private:
    FakeScenes* scenes_;
  };

  bool ChangeTo(const SceneChangeOrder& order, uint32_t* started) {
    std::lock_guard<std::mutex> g(m_);
    changes_.push_back({order.from, order.to, order.keepSwitcherInputs});
    if (failChange_ || order.to < 0 || order.to >= static_cast<int>(scenes_.size())) return false;
    current_ = order.to;
    const uint32_t now = tick_();
    scenes_[order.to].startedTick = now;
    if (order.to == 0 && !playlist_) ++restarts_;
    if (started != nullptr) *started = now;
    return true;
  }

  std::mutex m_;
  std::vector<SceneInfo> scenes_;
  int current_ = 0;
  std::vector<Change> changes_;
  std::vector<bool> skip_;
  int restarts_ = 0;
  int changeWhenLookedUp_ = -1;
  uint32_t changeTick_ = 0;
  std::function<uint32_t()> tick_ = [] { return plat::TickCount(); };
  OwnSceneChange own_{this};
};

}  // namespace wallsync
