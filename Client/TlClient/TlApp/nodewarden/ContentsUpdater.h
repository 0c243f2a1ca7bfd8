#pragma once
// The contents updater: runs one contents, schedule or text update at a time (the
// exchange with the wall server's control port, the file lists, room on the disk, the
// parallel downloads, download sync with the other PCs of the wall, the play command or
// the schedule hand-off, and the result report), answers whether an update runs and
// carries out the cancel handshake.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sockhub/NetUdpCommClient.h>

class PlayerControl;
class TlScheduler;
class DownloadStateChecker;
class NetTcpCommClient;

enum UpdateKind : int {
  UPDATE_CONTENTS = 1,
  UPDATE_SCHEDULE = 2,
  UPDATE_TEXT = 3,
  UPDATE_ANY = 4,
};

// Outcome of ContentsUpdater::DownloadContentsFiles.
enum DownloadResult : int {
  DOWNLOAD_DONE = 1,
  DOWNLOAD_CANCELLED = 0,
  DOWNLOAD_FAILED = -1,
  DOWNLOAD_NO_SPACE = 10,
};

// One file to download: its id (the remote folder and the local subfolder) and its name.
struct ContentFileItem {
  std::string id;
  std::string fileName;
};

// A content folder that must not be deleted.
struct ExceptedItem {
  std::string id;
  std::string fileName;
};

// A content folder found on disk.
struct LocalContentInfo {
  std::string name;
  int64_t lastWrite = 0;  // nanoseconds of the file clock
  int64_t size = 0;
  bool deletable = false;
};

class ContentsUpdater {
 public:
  static constexpr int kCancelPolls = 10;
  static constexpr int kCancelPollMs = 300;
  static constexpr int kDownloadWorkers = 50;
  static constexpr int kControlTimeoutMs = 3000;  // connect to the control port
  static constexpr int kControlReplyTimeoutMs = 30000;
  static constexpr int kSyncWaitStepMs = 50;

  // Fixed pauses of an update (ms). Tests that drive the updater in-process shorten them.
  struct Pacing {
    int beforeConfigRead = 500;
    int afterDispatch = 1000;   // after the named file or a layout file is dispatched
    int beforeReader = 1000;    // before a downloaded file is read
    int beforeMediaWait = 1000;
    int scheduleHandOff = 3000;
    int deleteStep = 500;       // after each step of making room
    int deleteRetry = 500;
    int fileDeleteRetry = 200;
    int freeSpaceRetry = 400;
  };

  ContentsUpdater() = default;
  virtual ~ContentsUpdater() = default;
  ContentsUpdater(const ContentsUpdater&) = delete;
  ContentsUpdater& operator=(const ContentsUpdater&) = delete;

  void SetPlayerControl(PlayerControl* control) { m_playerControl.store(control); }
  void SetScheduler(TlScheduler* scheduler) { m_scheduler.store(scheduler); }
  void SetDownloadStateChecker(DownloadStateChecker* checker) { m_syncChecker.store(checker); }
  PlayerControl* GetPlayerControl() const { return m_playerControl.load(); }
  void SetPacing(const Pacing& p);

  // Folders are local paths; false (nothing changed) for a repository folder shorter than
  // 3 characters, no node id, a server address of 6 characters or fewer, or a server port
  // not above 0.
  bool SetUpdateInfo(std::string_view repositoryFolder, std::string_view contentsFolder, const uint8_t* nodeId,
                     std::string_view bindAddress, std::string_view serverAddress, int controlPort, int downloadPort,
                     int downloadSyncPort, int wallId, bool startWithSync, int downloadSyncTimeout,
                     unsigned downloadThreadWait);
  // Opens the download-sync sender (broadcast on the bind address's adapter).
  bool SetSyncSender();

  // One update of kind 1-3; false at once while another runs.
  bool Update(UpdateKind kind, const std::string& id);
  // Kinds 1-3: that kind's flag; 4: any update.
  bool IsUpdating(int kind) const;
  // True when a running update took the cancel within 3 s.
  bool RequestCancel(UpdateKind kind, std::string_view scheduleId);
  bool StopPlayingObject(std::string_view type, std::string_view id);
  // The description of the last download error; false when none failed yet.
  bool GetErrorDescription(std::string& text) const;

  // The agent is ending: the running update stops at its next step (as for a cancel),
  // reports nothing and plays nothing; every pause ends at once. Not undone.
  void Shutdown();
  bool IsShuttingDown() const { return m_shutdown.load(); }

  // The cancel flag of the handshake: raised by RequestCancel, cleared by the download
  // side once it has stopped for the cancel. Shared across threads, hence atomic.
  std::atomic<bool>& CancelFlag() { return m_cancel; }
  // What the last cancel named (kind and schedule id).
  int GetCancelKind() const { return m_cancelKind.load(); }
  std::string GetCancelId() const;

  // The downloads of an update once the server named its file (kind 1-3). The named file
  // (and a schedule's layouts) arrive beside the ones in play and take their names only
  // once every file they need is on disk, so a failed update leaves what plays whole.
  DownloadResult DownloadContentsFiles(const std::string& fileName, const std::string& fileId, UpdateKind kind);

  // File lists.
  int GetFileItems(std::vector<ContentFileItem>& list, const std::string& path, UpdateKind kind);
  // The background pictures that the message files of a text layout on disk name.
  int GetBackgroundItems(const std::vector<ContentFileItem>& messages, std::vector<ContentFileItem>& pictures);
  int GetContentsOfSchedule(std::vector<ContentFileItem>& list, const std::string& path);
  int GetFileItemsForSchedule(const std::string& path, std::vector<ContentFileItem>& list);
  int GetExceptedFileList(const std::string& path, std::vector<ExceptedItem>& list);
  // Root 1: the schedule folder; any other: the contents folder. Oldest first.
  int MakeDeletingList(std::vector<LocalContentInfo>& list, UpdateKind root, const std::vector<ExceptedItem>& excepted);
  bool IncreaseAvailableSpace(const std::vector<LocalContentInfo>& list, int64_t need, UpdateKind root);
  bool DeleteContentFolder(const std::string& name, UpdateKind root);

  // Working state, for the schedule readers and tests.
  void SetVmID(std::string_view vmid);
  std::string GetVmID() const;
  int16_t GetSceneNumber() const { return m_scene.load(); }
  std::string GetMonitorId() const;
  uint32_t GetLastDownloadError() const { return m_lastDownloadError.load(); }
  void SetLastDownloadError(uint32_t code) { m_lastDownloadError.store(code); }

 protected:
  // The exchange with the server and the downloads; the result report is left for Update
  // to send once this update no longer counts as running.
  virtual bool UpdateFiles(UpdateKind kind, const std::string& id);

 private:
  struct Settings {
    std::string repositoryDir, scheduleDir, contentsDir, bindAddress, serverAddress;
    std::array<uint8_t, 6> nodeId{};
    int controlPort = 0, downloadPort = 0, downSyncPort = 20005;
    uint16_t wallId = 0;
    bool startWithSync = false;
    int downSyncTimeout = 10000;
    unsigned waitDownThread = 180000;
    bool valid = false;
  };
  Settings GetSettings() const;
  Pacing GetPacing() const;
  // What the server named for an update, read from its reply.
  struct Offer {
    uint16_t replyId = 0xFFFF;
    std::string fileId, fileName;
    std::string failure;  // why the reply is not valid; empty when it did not parse
    bool valid = false;
  };
  // The steps of UpdateFiles.
  bool BuildUpdateRequest(const Settings& s, UpdateKind kind, const std::string& id, std::vector<uint8_t>& msg,
                          uint16_t& len);
  bool ExchangeOffer(const Settings& s, UpdateKind kind, const std::vector<uint8_t>& msg, uint16_t len, Offer& offer);
  void ReadOffer(UpdateKind kind, const std::vector<uint8_t>& raw, Offer& offer);
  void TakeVmID(UpdateKind kind, const std::string& vmid);
  bool Acknowledge(NetTcpCommClient& tcp, const Settings& s, UpdateKind kind, const Offer& offer);
  void PlayOrHandOver(const Settings& s, UpdateKind kind, const std::string& id, const Offer& offer);
  // One update's downloads (ContentsDownload.cpp).
  class Downloads;
  std::string RootFolder(UpdateKind root) const;
  // A local path <folder>/<id>/<name> for names from outside; empty when refused.
  static std::string ContentPath(const std::string& folder, std::string_view id, std::string_view name);
  void SendSyncPacket(uint8_t type);
  void WaitForWallDownloads(int timeoutMs);
  bool SendReport(const Settings& s, UpdateKind kind, int result, const std::string& fileId);
  struct Report {
    Settings settings;
    UpdateKind kind;
    int result;
    std::string fileId;
  };
  void Pause(int ms) const;
  // A cancel asked for, or the agent ending.
  bool Stopping() const { return m_cancel.load() || m_shutdown.load(); }

  std::atomic<PlayerControl*> m_playerControl{nullptr};
  std::atomic<TlScheduler*> m_scheduler{nullptr};
  std::atomic<DownloadStateChecker*> m_syncChecker{nullptr};

  mutable std::mutex m_settingsLock;  // settings, VMID, monitor id: a restart may set them meanwhile
  Settings m_settings;
  Pacing m_pacing;
  std::string m_vmid;
  std::string m_monitorId;
  std::vector<std::string> m_mcIds;  // the update's worker only
  std::atomic<int16_t> m_scene{0};
  std::atomic<uint32_t> m_lastDownloadError{0};

  std::mutex m_syncLock;
  NetUdpCommClient m_syncSender;
  bool m_syncSenderOpen = false;

  std::atomic<bool> m_cancel{false};
  std::atomic<bool> m_shutdown{false};
  mutable std::mutex m_pauseLock;
  mutable std::condition_variable m_pauseCv;
  std::atomic<bool> m_busy{false};
  std::optional<Report> m_report;  // the running update's worker only
  std::atomic<bool> m_updating[3] = {false, false, false};
  std::atomic<int> m_cancelKind{0};
  mutable std::mutex m_cancelIdLock;
  std::string m_cancelId;
  std::mutex m_contentsLock;
  std::mutex m_scheduleTextLock;
};
