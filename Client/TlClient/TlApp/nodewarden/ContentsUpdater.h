#pragma once
// The contents updater as far as the dispatcher and its jobs need it: whether an update
// runs, the cancel handshake and the stop of a playing object. The update exchange
// itself (UpdateFiles) lives with the downloads.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class PlayerControl;
class TlScheduler;

enum UpdateKind : int {
  UPDATE_CONTENTS = 1,
  UPDATE_SCHEDULE = 2,
  UPDATE_TEXT = 3,
  UPDATE_ANY = 4,
};

class ContentsUpdater {
 public:
  static constexpr int kCancelPolls = 10;
  static constexpr int kCancelPollMs = 300;

  ContentsUpdater() = default;
  virtual ~ContentsUpdater() = default;
  ContentsUpdater(const ContentsUpdater&) = delete;
  ContentsUpdater& operator=(const ContentsUpdater&) = delete;

  void SetPlayerControl(PlayerControl* control) { m_playerControl = control; }
  void SetScheduler(TlScheduler* scheduler) { m_scheduler = scheduler; }
  PlayerControl* GetPlayerControl() const { return m_playerControl; }

  // One update of kind 1-3; false at once while another runs.
  bool Update(UpdateKind kind, const std::string& id);
  // Kinds 1-3: that kind's flag; 4: any update.
  bool IsUpdating(int kind) const;
  // True when a running update took the cancel within 3 s.
  bool RequestCancel(UpdateKind kind, std::string_view scheduleId);
  bool StopPlayingObject(std::string_view type, std::string_view id);

  // The cancel flag of the handshake: raised by RequestCancel, cleared by the download
  // side once it has stopped for the cancel. Shared across threads, hence atomic.
  std::atomic<bool>& CancelFlag() { return m_cancel; }
  // What the last cancel named (kind and schedule id).
  int GetCancelKind() const { return m_cancelKind.load(); }
  std::string GetCancelId() const;

 protected:
  // The exchange with the server, the downloads and the result report.
  virtual bool UpdateFiles(UpdateKind kind, const std::string& id);

 private:
  PlayerControl* m_playerControl = nullptr;
  TlScheduler* m_scheduler = nullptr;
  std::atomic<bool> m_cancel{false};
  std::atomic<bool> m_busy{false};
  std::atomic<bool> m_updating[3] = {false, false, false};
  std::atomic<int> m_cancelKind{0};
  mutable std::mutex m_cancelIdLock;
  std::string m_cancelId;
  std::mutex m_contentsLock;
  std::mutex m_scheduleTextLock;
};
