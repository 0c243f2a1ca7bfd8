#pragma once
// The dispatcher: every 100 ms takes the requests that wait, acts on each or builds its
// command and runs that on one of 10 workers. Heartbeat replies have workers of their own.
#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <launchpad/PollService.h>
#include <launchpad/PollThread.h>
#include <launchpad/ThreadInvoker.h>

#include "PlayerPorts.h"

class ITlQueue;

class PlayerExecuter : public PollService {
 public:
  static constexpr int kWorkers = 10;
  static constexpr int kPollMs = 100;
  static constexpr int kBusyWaitMs = 400;
  // Workers that only answer the agent's heartbeats, so that no command holds them up.
  static constexpr int kReplyWorkers = 2;
  // Requests handled at most at one poll: all that the queue can hold.
  static constexpr int kMaxPerPoll = 320;

  PlayerExecuter();
  virtual ~PlayerExecuter();
  PlayerExecuter(const PlayerExecuter&) = delete;
  PlayerExecuter& operator=(const PlayerExecuter&) = delete;

  bool Start(ITlQueue* queue);
  void Stop();

  void SetMainWindow(IPlayerWindow* window);
  void SetLayoutLocator(ILayoutLocator* locator);
  void SetCommands(IPlayerCommands* commands);
  bool SetDefaultContentsPath(std::string_view path);
  bool SetConfigFolder(std::string_view folder);
  bool SetTemplatePaths(std::string_view layoutFolder, std::string_view templateName, std::string_view templateId);
  // The sleep between checks of a busy locator (tests shorten it).
  void SetBusyWaitMs(int ms) { m_busyWaitMs = ms; }
  // Resets the scene sync's largest seen elapsed time before a layout starts.
  void SetSceneSyncReset(std::function<void()> reset);

  uint32_t PollHandler() override;
  bool CheckIdleContents();
  bool IsDuplicated(const uint8_t* body, size_t length, uint32_t messageType);
  void ClearDigests();
  bool HasPendingCommand() const;

  // Screen sizes for the idle content's orientation.
  void SetScreenSize(int width, int height) {
    m_screenWidth = width;
    m_screenHeight = height;
  }

 private:
  // Waits while the locator is busy, at most tries sleeps; false when it stayed busy.
  bool WaitForLocator(ILayoutLocator* locator, int tries, const char* busyLine);
  void ClearOverlays(ILayoutLocator* locator);
  void Handle(uint32_t type, std::unique_ptr<PlayerPayload> payload,
              std::chrono::steady_clock::time_point staleAfter = std::chrono::steady_clock::time_point::max());
  bool RunCommand(std::unique_ptr<ServiceObject> command);
  void RunHeartbeatReply();
  // Answers the heartbeats that wait in the queue, ahead of the other requests.
  void AnswerHeartbeats();
  void ResetSceneSync(ILayoutLocator* locator);

  ITlQueue* m_queue = nullptr;
  std::unique_ptr<PollThread> m_poll;
  std::unique_ptr<ThreadInvoker> m_pool;
  std::unique_ptr<ThreadInvoker> m_replyPool;
  // A command no worker took: run first at the next poll.
  std::unique_ptr<ServiceObject> m_pending;
  std::atomic<bool> m_hasPending{false};

  mutable std::mutex m_lock;  // the members below; setters run on other threads
  IPlayerWindow* m_window = nullptr;
  ILayoutLocator* m_locator = nullptr;
  IPlayerCommands* m_commands = nullptr;
  std::function<void()> m_sceneSyncReset;
  std::string m_idlePath;
  std::string m_configFolder;
  std::string m_layoutFolder;
  std::string m_templateId;
  std::string m_templateName;

  std::string m_savedLayoutFolder;
  std::string m_savedTemplateId;
  std::string m_backupName;
  bool m_identifyNumberShown = false;
  bool m_patternShown = false;
  BodyDigest m_layoutDigest{};
  BodyDigest m_mediaDigest{};
  BodyDigest m_playlistDigest{};
  int m_busyWaitMs = kBusyWaitMs;
  int m_screenWidth = 1920;
  int m_screenHeight = 1080;
};

// The MD5 digest of the bytes; false when it cannot be computed.
bool ComputeBodyDigest(const uint8_t* data, size_t length, BodyDigest* digest);
