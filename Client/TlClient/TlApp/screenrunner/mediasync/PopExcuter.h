#pragma once
// Proof of play: one record per media item that played for more than 2 s, appended every
// 10 s to a UTF-16LE day file per PC ("EXT_TLL_<date>_<mac>.dat") in the proof-of-play
// folder; day files of past days are renamed to ".csv", which marks them closed.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <launchpad/PollService.h>
#include <launchpad/PollThread.h>

namespace mediasync {

struct PopMessage {
  std::string kind = "TLL";
  std::string contentName;
  std::string contentId;
  std::string fileName;
  std::string fileId;
  int64_t startTime = 0;  // seconds since 1970, UTC
  int64_t endTime = 0;
  std::string hostName;
  std::string macText;
  std::string localAddress;
  int32_t sceneIndex = 0;
  int32_t mediaContentsId = 0;
  int32_t syncGroup = 0;
  int32_t monitors = 0;
  std::string duration;
};

// "%02d:%02d:%02d.%02d" of a play length in milliseconds.
std::string FormatDuration(uint32_t ms);
// One line of a day file, in UTF-8 (commas inside the texts are replaced by spaces so
// that every line keeps its fifteen fields).
std::string FormatPopLine(const PopMessage& m);
// The day file's name for a record, from its end time's local date.
std::string PopDayFileName(const PopMessage& m);

class PopExcuter final : public PollService {
 public:
  static constexpr int kPollMs = 10000;
  using Clock = std::function<int64_t()>;  // seconds since 1970

  // The folder from the signage player's "ConfigMainPath" joined with "ProofOfPlay".
  static std::filesystem::path DefaultFolder();

  // Creates the folder when missing; the first step runs at once.
  explicit PopExcuter(std::filesystem::path folder = DefaultFolder(), Clock clock = nullptr, int pollMs = kPollMs);
  ~PopExcuter();
  PopExcuter(const PopExcuter&) = delete;
  PopExcuter& operator=(const PopExcuter&) = delete;

  void PushPopMessage(std::unique_ptr<PopMessage> m);
  uint32_t PollHandler() override;
  // One step now (the poll's work): writes what is queued, then closes old files.
  void Step();
  size_t Queued();
  const std::filesystem::path& Folder() const { return m_folder; }

 private:
  bool WritePopMessage(const PopMessage& m, bool flush);
  void CloseOldFiles();

  std::filesystem::path m_folder;
  Clock m_clock;
  std::mutex m_lock;
  std::deque<std::unique_ptr<PopMessage>> m_queue;
  std::mutex m_fileLock;  // the day files: poll thread, or Step from a test
  std::unique_ptr<PollThread> m_thread;
};

}  // namespace mediasync
