#pragma once
// Root of the runtime content tree: one loaded wall layout, wall template or server
// playlist as one PC of the wall sees it. It owns everything below it. Its scene list and
// group list are guarded by the host's locks (see settingstore/HostLocks.h); pointers it
// hands out stay valid while the tree lives.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <layoutcore/RtText.h>
#include <layoutcore/TlRtMediaContents.h>
#include <layoutcore/TlRtMonitor.h>
#include <layoutcore/TlRtScene.h>
#include <platform/Time.h>

enum RtContentType : int32_t {
  RT_CONTENT_NONE = -1,
  RT_CONTENT_LAYOUT = 0,
  RT_CONTENT_PLAYLIST = 1,
};

struct RtSize {
  int cx = 0;  // width
  int cy = 0;  // height
  bool operator==(const RtSize&) const = default;
};

class TlRtContent {
 public:
  // Bytes of the content id as the sync datagrams carry it.
  static constexpr size_t kContentIdBytes = 16;
  using ContentIdBytes = std::array<uint8_t, kContentIdBytes>;

  TlRtContent() = default;
  virtual ~TlRtContent();
  TlRtContent(const TlRtContent&) = delete;
  TlRtContent& operator=(const TlRtContent&) = delete;

  // Identity.
  bool SetContentID(std::string_view id);
  int GetContentID(std::string& out) const { return m_contentId.Get(out); }
  RT_TEXT_ACCESSORS(SetVersion, GetVersion, m_version)
  RT_TEXT_ACCESSORS(SetName, GetName, m_name)
  RT_TEXT_ACCESSORS(SetFileID, GetFileID, m_fileId)
  RT_TEXT_ACCESSORS(SetVmID, GetVmID, m_vmid)
  // The id's hexadecimal digits as bytes in text order; hyphens restart a byte, other
  // characters are skipped, digits past the 16th byte are ignored.
  static void ConvContentIdToHex(ContentIdBytes& bytes, std::string_view text);
  bool GetContentIDInHex(ContentIdBytes& out) const {
    out = m_contentIdBytes;
    return true;
  }

  // Geometry and flags.
  bool SetNaturalFill(std::string_view text);
  bool IsNaturalFill() const { return m_naturalFill; }
  bool SetBoundary(int width, int height);
  RtSize GetBoundary() const { return m_boundary; }
  void SetLockToData(bool v) { m_dataLocked = v; }
  bool IsDataLocked() const { return m_dataLocked; }
  void SetRegularForm(bool v) { m_regularForm = v; }
  bool IsRegularForm() const { return m_regularForm; }
  void SetSceneSize(short v) { m_sceneSize = v; }
  short GetSceneSize() const { return m_sceneSize; }
  void SetNoOfMonitors(int v) { m_noOfMonitors = v; }
  int GetNoOfMonitors() const { return m_noOfMonitors; }
  void SetWallID(int v) { m_wallId = v; }
  int GetWallID() const { return m_wallId; }
  void SetTLRowSize(int v) { m_rows = v; }
  int GetTLRowSize() const { return m_rows; }
  void SetTLColSize(int v) { m_cols = v; }
  int GetTLColSize() const { return m_cols; }
  void SetContentType(RtContentType t) { m_contentType = t; }
  RtContentType GetContentType() const { return m_contentType; }
  void SetTLLStartedTime() { m_startedTime = plat::GetLocalTime(); }
  plat::SystemTime GetTLLStartedTime() const { return m_startedTime; }

  // Children.
  bool SetMonitor(std::unique_ptr<TlRtMonitor> monitor);
  TlRtMonitor* GetMonitor() const { return m_monitor.get(); }
  bool SetMatrixSwitcher(std::unique_ptr<TlRtMatrixSwitcher> switcher);
  TlRtMatrixSwitcher* GetMatrixSwitcher() const { return m_switcher.get(); }

  bool AddMediaContents(std::unique_ptr<TlRtMediaContents> group);
  short GetMediaContentsSize() const;
  TlRtMediaContents* GetMediaContentsAt(short index) const;
  TlRtMediaContents* GetMediaContents(short id) const;

  bool AddScene(std::unique_ptr<TlRtScene> scene);
  short GetSceneCount() const;
  TlRtScene* GetSceneAt(short index) const;
  TlRtScene* GetScene(short no) const;
  TlRtScene* GetCurrentScene() const;
  short SetCurrentScenePosition(short pos);
  short GetCurrentScenePosition() const { return m_currentScene.load(); }

  // Off: this content skips the scenes and media-contents locks (the agent reads
  // templates that way). The groups' media-sources lock is always taken.
  void SetUseCriticalSection(bool use) { m_useLocks.store(use); }
  bool IsUseCriticalSection() const { return m_useLocks.load(); }

  // The host's scenes and media-contents locks, for a host that works on the scenes or
  // groups it looked up and must keep others from changing them meanwhile. Nothing is
  // taken while the use-locks flag is off; Enter always reports true; each Enter needs
  // its Leave on the same thread.
  //
  // Lock order, wherever two or more are held at once: the host's own current-content
  // lock, then scenes, then media contents, then media sources
  // (TlRtMediaContents::EnterMedSrcsCS). The tree itself never holds scenes with
  // another lock, and takes media sources inside media contents only.
  bool EnterScenesCS() const;
  void LeaveScenesCS() const;
  bool EnterMedContsCS() const;
  void LeaveMedContsCS() const;

  // A deep copy; the use-locks flag, wall id, grid, regular form, content type and
  // started time stay this content's own. other's lists are read under its locks.
  bool CloneFrom(const TlRtContent& other);

 private:
  std::atomic<bool> m_useLocks{true};
  std::unique_ptr<TlRtMonitor> m_monitor;
  std::unique_ptr<TlRtMatrixSwitcher> m_switcher;
  std::vector<std::unique_ptr<TlRtMediaContents>> m_groups;
  std::vector<std::unique_ptr<TlRtScene>> m_scenes;
  RtText<37> m_contentId;
  RtText<8> m_version;
  RtText<260> m_name;
  RtText<37> m_fileId;
  RtText<8> m_vmid;
  ContentIdBytes m_contentIdBytes{};
  RtSize m_boundary;
  bool m_naturalFill = false;
  bool m_dataLocked = false;
  bool m_regularForm = false;
  short m_sceneSize = 0;
  std::atomic<short> m_currentScene{-1};
  int m_noOfMonitors = 0;
  int m_wallId = -1;
  int m_rows = 0;
  int m_cols = 0;
  RtContentType m_contentType = RT_CONTENT_NONE;
  plat::SystemTime m_startedTime;
};
