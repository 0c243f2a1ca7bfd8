#pragma once
// The agent's dispatcher: every 100 ms it keeps the view of what the wall player plays up
// to date, takes at most one request from the queue and turns it into a job on its pool
// of 10 workers, an action of its own, or nothing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <launchpad/PollService.h>
#include <launchpad/PollThread.h>
#include <launchpad/ThreadInvoker.h>
#include <sockhub/NetUdpCommClient.h>

#include "AgentJobs.h"
#include "AgentSupport.h"

class AgentQueue;
class CaptureStateChecker;
class DownloadStateChecker;
class ContentsUpdater;
class TiloAgent;
class TlScheduler;
class ITlQueue;

class AgentExecuter : public PollService {
 public:
  static constexpr int kWorkers = 10;
  static constexpr int kPollMs = 100;
  static constexpr int kPlayStateEveryMs = 3000;
  static constexpr int kPlayStateLockTries = 20;  // 5 ms apart: the player holds it for one write
  static constexpr int kPlayStateLockRetryMs = 5;
  static constexpr uint32_t kCaptureIntervalMs = 60000;

  AgentExecuter();
  // Stops the poll thread and the pool (letting running jobs finish), then closes the sender.
  virtual ~AgentExecuter();
  AgentExecuter(const AgentExecuter&) = delete;
  AgentExecuter& operator=(const AgentExecuter&) = delete;

  bool SetDirs(std::string_view baseFolder, std::string_view contentsFolder);
  bool SetBindingAddress(std::string_view bindAddress, const uint8_t* nodeId);
  bool SetConnectionInfo(std::string_view serverAddress, int downloadPort, int controlPort);
  // The port capture and pause datagrams go to: the one the capture-sync listeners use.
  void SetCaptureSyncPort(int port);
  void SetUpdater(ContentsUpdater* updater) { m_updater.store(updater); }
  void SetScheduler(TlScheduler* scheduler) { m_scheduler.store(scheduler); }
  void SetAgent(TiloAgent* agent) { m_agent.store(agent); }
  void SetCaptureChecker(CaptureStateChecker* checker) { m_capture.store(checker); }
  void SetDownloadChecker(DownloadStateChecker* checker) { m_download.store(checker); }
  void SetSignage(bool signage) { m_flags->signage.store(signage); }
  void SetEditMode(bool edit) { m_flags->edit.store(edit); }
  bool IsSignage() const { return m_flags->signage.load(); }
  bool IsEditMode() const { return m_flags->edit.load(); }

  bool Start(ITlQueue* queue);
  // Stops the poll thread, then the pool; running jobs end first.
  // False when a job still ran after the pool's wait: what jobs use must then stay.
  bool Stop();
  uint32_t PollHandler() override;

  bool SendModeChangeMsg(uint16_t messageId) { return SendModeChangeNotice(messageId); }
  static void LdTraceDebugDataTypeMsg(uint32_t code);

  AgentPlayState GetPlayState() const;

 private:
  struct Settings {
    std::string baseFolder, contentsFolder, bindAddress, serverAddress;
    NodeId nodeId{};
    bool hasNodeId = false;
    int controlPort = 0, downloadPort = 0;
  };
  Settings GetSettings() const;
  void ReadPlayState();
  void Dispatch(uint16_t code, class AgentObject& req);
  void Run(std::unique_ptr<ServiceObject> job, uint16_t code);
  void CaptureStep(bool capture);
  void OpenCaptureSender();

  std::unique_ptr<PollThread> m_thread;
  std::unique_ptr<ThreadInvoker> m_pool;
  bool m_stragglers = false;  // a job outlived the pool's wait
  std::atomic<ITlQueue*> m_queue{nullptr};
  std::atomic<ContentsUpdater*> m_updater{nullptr};
  std::atomic<TlScheduler*> m_scheduler{nullptr};
  std::atomic<TiloAgent*> m_agent{nullptr};
  std::atomic<CaptureStateChecker*> m_capture{nullptr};
  std::atomic<DownloadStateChecker*> m_download{nullptr};
  std::shared_ptr<DispatcherFlags> m_flags;

  mutable std::mutex m_lock;  // settings, play state and the sender: the restart changes them
  Settings m_settings;
  int m_captureSyncPort = 20007;
  NetUdpCommClient m_captureSender;
  bool m_captureSenderOpen = false;
  AgentPlayState m_playState;

  // Poll thread only.
  int m_playStateMisses = 0;
  int m_elapsedMs = kPlayStateEveryMs;
};
