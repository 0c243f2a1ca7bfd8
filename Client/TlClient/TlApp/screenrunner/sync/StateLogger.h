#pragma once
// playstate.log: one 240-byte PlayStateRecord telling the wall agent on this PC what the
// player plays, rewritten every 3 s. The file is locked (flock, exclusive) while it is
// written; the agent takes the same lock to read it, and either side that finds it held
// tries again at its next period.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <launchpad/PollService.h>
#include <launchpad/PollThread.h>
#include <platform/Time.h>

namespace wallsync {

constexpr size_t kPlayStateRecordSize = 240;
constexpr size_t kPlayStateIdUnits = 37;
constexpr const char* kIdleScheduleId = "IDLESCHE-DULE-ID00-0000-000000000000";
constexpr const char* kIdleContentId = "IDLECONT-ENTI-D000-0000-000000000000";
constexpr const char* kIdleTextId = "IDLETEXT-ID00-0000-0000-000000000000";
constexpr size_t kPlayStateIdLength = 36;

struct PlayStateRecord {
  std::string scheduleId = kIdleScheduleId;
  std::string contentId = kIdleContentId;
  std::string textId = kIdleTextId;
  int32_t sceneIndex = -1;
  plat::FileTime written = 0;
  uint8_t editMode = 0;

  std::array<uint8_t, kPlayStateRecordSize> Encode() const;
  bool Decode(const uint8_t* data, size_t len);
};

class StateLogger : public PollService {
 public:
  static constexpr int kPollMs = 3000;
  static constexpr long kWriteWaitMs = 5000;

  StateLogger();
  ~StateLogger();
  StateLogger(const StateLogger&) = delete;
  StateLogger& operator=(const StateLogger&) = delete;

  // base: a drive-letter folder of the configuration ("D:\Lumetra", below the data root)
  // or an absolute folder of this PC ("/var/lib/tilora"); its "log" folder holds the file.
  // False (the path unchanged) for anything else.
  bool SetPath(std::string_view base);
  bool Start();
  // contentId / textId may be null.
  bool Update(const char* contentId, const char* textId, int16_t sceneIndex, bool editMode);
  void Stop();
  uint32_t PollHandler() override;

  std::filesystem::path GetPath();
  // Test seam: the FILETIME stamped into each write.
  void SetTimeSource(std::function<plat::FileTime()> fn) { m_time = std::move(fn); }

 private:
  bool WriteNow();

  // The record and the path. A write copies the record under it and writes the copy, so an
  // update never waits for the file and never changes a record half written.
  std::mutex m_lock;
  std::mutex m_threadLock;
  std::filesystem::path m_path;
  PlayStateRecord m_record;
  std::atomic<bool> m_started{false};
  std::unique_ptr<PollThread> m_thread;
  std::function<plat::FileTime()> m_time;
};

}  // namespace wallsync
