#include "LayoutLocator.h"

#include <strings.h>

#include <chrono>
#include <thread>

#include <graphsmith/MediaBuilder.h>
#include <hostkit/NetworkMgr.h>
#include <layoutcore/RtTllHelper.h>
#include <pipepost/IPCHandler.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Paths.h>
#include <platform/Time.h>
#include <settingstore/CConfigManager.h>

#include "PlayerCommands.h"
#include "ScreenrunnerConfig.h"
#include "mediasync/MediaPlayControl.h"
#include "text/TextLocator.h"

namespace fs = std::filesystem;
using graphsmith::DWORD;
using graphsmith::LONGLONG;
using graphsmith::_NORMALIZEDRECT;

namespace {

constexpr const char* kLocatorSource = "LayoutLocator";

#define LOC_LOG(fn, fmt, ...) \
  plat::LdLogWriter::Printf(kLocatorSource, __LINE__, 5, "%s()-#%d: " fmt, fn, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define LOC_DBG(fn, fmt, ...) plat::DebugPrintf("%s()-#%d: " fmt, fn, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

bool IsFileKind(MediaSourceType t) { return t == MST_IMAGE || t == MST_VIDEO; }

}  // namespace

LayoutLocator::LayoutLocator() = default;

LayoutLocator::~LayoutLocator() {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  WithdrawFromSync();
  DropRetired();
  m_content.reset();
  m_templateContent.reset();
  m_textContent.reset();
  m_allScreensContent.reset();
}

// ---- setters ----

bool LayoutLocator::SetContentsFolder(std::string_view folder) {
  if (folder.empty()) return false;
  std::lock_guard<std::mutex> g(m_textLock);
  m_contentsFolder = folder;
  return true;
}
bool LayoutLocator::SetStatusFolder(std::string_view folder) {
  if (folder.empty()) return false;
  std::lock_guard<std::mutex> g(m_textLock);
  m_statusFolder = folder;
  return true;
}
bool LayoutLocator::SetVMID(std::string_view vmid) {
  if (vmid.empty() || vmid.size() > 7) return false;
  std::lock_guard<std::mutex> g(m_textLock);
  m_vmid = vmid;
  return true;
}
bool LayoutLocator::SetIPAddress(std::string_view address) {
  if (address.empty() || address.size() > 15) return false;
  std::lock_guard<std::mutex> g(m_textLock);
  m_ipAddress = address;
  return true;
}
void LayoutLocator::SetDevID(std::string_view devId) {
  std::lock_guard<std::mutex> g(m_textLock);
  m_devId = devId.substr(0, 17);
}
void LayoutLocator::SetTLTPath(std::string_view path) {
  std::lock_guard<std::mutex> g(m_textLock);
  m_templatePath = path;
}
void LayoutLocator::SetTLTID(std::string_view id) {
  std::lock_guard<std::mutex> g(m_textLock);
  m_templateId = id;
}
void LayoutLocator::SetTLTName(std::string_view name) {
  std::lock_guard<std::mutex> g(m_textLock);
  m_templateName = name;
}
void LayoutLocator::SetSync(ILocatorSync* sync) {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  m_sync = sync;
}
void LayoutLocator::SetIdentify(IIdentifyOverlay* identify, IIdentifyOverlay* identifyNumber) {
  m_identify = identify;
  m_identifyNumber = identifyNumber;
}
void LayoutLocator::SetTextLocator(TextLocator* text) {
  m_text.store(text);
  if (text == nullptr) return;
  text->SetBusyClaim([this] { return ClaimBusy(); }, [this] { ReleaseBusy(); });
  text->SetVMIDSource([this] { return GetVMID(); });
  text->SetStatusFolderSource([this] { return GetStatusFolder(); });
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  text->SetTemplateContent(m_templateContent.get());
}
void LayoutLocator::SetTemplateContent(const TlRtContent* content) {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  if (TextLocator* text = m_text.load()) text->SetTemplateContent(content);
  if (content == nullptr) {
    m_templateContent.reset();
    return;
  }
  auto copy = std::make_unique<TlRtContent>();
  if (copy->CloneFrom(*content)) m_templateContent = std::move(copy);
}
void LayoutLocator::SetPlaylistDigest(const BodyDigest& digest) {
  std::lock_guard<std::mutex> g(m_textLock);
  m_playlistDigest = digest;
}

std::string LayoutLocator::GetStatusFolder() {
  std::lock_guard<std::mutex> g(m_textLock);
  return m_statusFolder;
}
std::string LayoutLocator::GetVMID() {
  std::lock_guard<std::mutex> g(m_textLock);
  return m_vmid;
}
bool LayoutLocator::GetLastPatternImage(std::string* path) {
  if (path == nullptr) return false;
  std::lock_guard<std::mutex> g(m_textLock);
  *path = m_lastPatternPath;
  return true;
}
bool LayoutLocator::HasContent() {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  return m_content != nullptr;
}
bool LayoutLocator::GetContentID(std::string* id) {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  if (id == nullptr || !m_content) return false;
  m_content->GetContentID(*id);
  return !id->empty();
}

// ---- helpers ----

bool LayoutLocator::ClaimBusy() {
  bool expected = false;
  return m_busy.compare_exchange_strong(expected, true);
}

void LayoutLocator::Pause(int ms) {
  int scaled = static_cast<int>(static_cast<int64_t>(ms) * m_pauseScale / 1000);
  if (scaled > 0) std::this_thread::sleep_for(std::chrono::milliseconds(scaled));
}

void LayoutLocator::SetIgnoreClock(bool on) {
  m_ignoreClock = on;
  if (m_sync) m_sync->SetIgnoreClock(on);
}

void LayoutLocator::WithdrawFromSync() {
  if (m_sync) m_sync->SetContent(nullptr, nullptr);
}

void LayoutLocator::HandToSync(const BodyDigest* digest) {
  if (m_sync) m_sync->SetContent(m_content.get(), digest);
  // The scene sync reads the switcher's ties from it through the scene source.
  if (m_sync && m_allScreensContent) LOC_LOG("LayoutLocator::Dispose", "Set m_pAllScreenContent!! ");
}

std::optional<fs::path> LayoutLocator::ContentsPath(std::string_view fileId, std::string_view fileName) {
  std::string folder;
  {
    std::lock_guard<std::mutex> g(m_textLock);
    folder = m_contentsFolder;
  }
  fs::path base = plat::MapWindowsPath(folder);
  std::optional<fs::path> dir = plat::ConfineName(base, fileId);
  if (!dir || fileId.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  std::optional<fs::path> file = plat::ConfineName(*dir, fileName);
  if (!file || fileName.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*file, ec)) {
    if (auto d = plat::FindNoCase(base, fileId))
      if (auto f = plat::FindNoCase(*d, fileName)) return f;
  }
  return file;
}

// ---- contents ----

bool LayoutLocator::LoadContents(std::string_view fileId, std::string_view fileName) {
  const char* fn = "LayoutLocator::LoadContents";
  if (fileId.empty()) {
    LOC_LOG(fn, "INVALID CONTENT FILE ID.!!!\n");
    return false;
  }
  if (!ClaimBusy()) return false;
  size_t dot = fileName.rfind('.');
  bool ok = false;
  if (dot == std::string_view::npos) {
    LOC_LOG(fn, "INVALID CONTENTS FILE.!!!\n");
  } else if (std::string ext(fileName.substr(dot)); strcasecmp(ext.c_str(), ".tll") == 0) {
    ok = LoadTLLContents(fileId, fileName);
    if (!ok) LOC_LOG(fn, "LOAD TLL CONTENTS FAILED.!!!\n");
  } else if (strcasecmp(ext.c_str(), ".tlx") == 0) {
    ok = LoadTLXContents(fileId, fileName);
    if (!ok) LOC_LOG(fn, "LOAD TLX CONTENTS FAILED.!!!\n");
  } else {
    LOC_LOG(fn, "INVALID CONTENTS FILE [%.*s]\n", static_cast<int>(fileName.size()), fileName.data());
  }
  ReleaseBusy();
  return ok;
}

bool LayoutLocator::LoadTLLContents(std::string_view fileId, std::string_view fileName) {
  const char* fn = "LayoutLocator::LoadTLLContents";
  if (fileId.empty() || fileName.empty()) return false;
  LOC_LOG(fn, "%.*s\n", static_cast<int>(fileName.size()), fileName.data());
  // Names from the wire name a file below the contents folder and nothing else.
  if (!ContentsPath(fileId, fileName)) {
    LOC_LOG(fn, "refused layout name [%.*s\\%.*s]: outside the contents folder\n", static_cast<int>(fileId.size()),
            fileId.data(), static_cast<int>(fileName.size()), fileName.data());
    return false;
  }
  std::string layoutPath = std::string(fileId) + "\\" + std::string(fileName);
  std::string folder, vmid, devId;
  {
    std::lock_guard<std::mutex> g(m_textLock);
    m_layoutPath = layoutPath;
    folder = m_contentsFolder;
    vmid = m_vmid;
    devId = m_devId;
  }
  // The new layout is read before the old one is stopped: a layout that cannot be read
  // leaves the playing one on the screen.
  auto next = std::make_unique<TlRtContent>();
  RtTllHelper helper;
  helper.SetRepositDirectroy(plat::MapWindowsPath(folder).string());
  next->SetLockToData(true);
  if (!helper.ParseTLL(layoutPath, vmid, next.get(), devId, false)) {
    LOC_LOG(fn, "cannot read layout [%s]; the playing content stays\n", layoutPath.c_str());
    return false;
  }
  std::unique_ptr<TlRtContent> all;
  for (short g = 0; g < next->GetMediaContentsSize() && !all; ++g) {
    TlRtMediaContents* group = next->GetMediaContentsAt(g);
    for (short s = 0; group != nullptr && s < group->GetMediaSourceCount(); ++s) {
      TlRtMediaSource* src = group->GetMediaSource(s);
      if (src != nullptr && src->GetType() == MST_MATRIXSWITCHER) {
        auto candidate = std::make_unique<TlRtContent>();
        candidate->SetLockToData(true);
        if (helper.ParseTLL(layoutPath, vmid, candidate.get(), devId, true)) {
          candidate->SetLockToData(false);
          all = std::move(candidate);
          LOC_DBG(fn, "Add pAllContent \n");
        }
        break;
      }
    }
  }
  int wallId = -1;
  {
    std::lock_guard<std::recursive_mutex> g(m_contentLock);
    StopAndFree(StopKind::Load, fn);
    m_content = std::move(next);
    m_allScreensContent = std::move(all);
    m_content->SetContentType(RT_CONTENT_LAYOUT);
    m_content->SetTLLStartedTime();
    wallId = m_content->GetWallID();
    LOC_DBG(fn, "nCount=%d \n", m_content->GetMediaContentsSize());
    m_content->SetLockToData(false);
  }
  if (wallId >= 0) {
    // The notice waits for the agent's window: it goes out with the content lock left.
    SendWallIDUpdateNotice2TlAgent(static_cast<uint16_t>(wallId));
    std::lock_guard<std::recursive_mutex> g(m_contentLock);
    m_syncWallId = static_cast<uint16_t>(wallId);
    if (m_sync) m_sync->SetWallID(static_cast<uint16_t>(wallId));
  }
  return true;
}

bool LayoutLocator::LoadTLXContents(std::string_view fileId, std::string_view fileName) {
  const char* fn = "LayoutLocator::LoadTLXContents";
  if (fileId.empty()) {
    LOC_DBG(fn, "Invalid File ID.\n");
    return false;
  }
  if (fileName.empty()) {
    LOC_DBG(fn, "Invalid File Name.\n");
    return false;
  }
  if (!ContentsPath(fileId, fileName)) {
    LOC_LOG(fn, "refused text layout name: outside the contents folder\n");
    return false;
  }
  std::string path = std::string(fileId) + "\\" + std::string(fileName);
  LOC_DBG(fn, "[%s]\n", path.c_str());
  std::string folder, vmid;
  {
    std::lock_guard<std::mutex> g(m_textLock);
    folder = m_contentsFolder;
    vmid = m_vmid;
  }
  m_textContent = std::make_unique<TlRtTextContent>();
  RtTllHelper helper;
  if (!helper.SetRepositDirectroy(plat::MapWindowsPath(folder).string())) {
    LOC_DBG(fn, "Invalid Repository.\n");
    return false;
  }
  if (!helper.ParseTLX(path, vmid, m_textContent.get())) {
    LOC_DBG(fn, "[ERROR] Parsing TLX...\n");
    m_textContent.reset();
    return false;
  }
  return true;
}

bool LayoutLocator::DisposeText() {
  TextLocator* text = m_text.load();
  if (text == nullptr) {
    if (m_textContent)
      plat::DebugPrintf("%s()-#%d: no text player; the text layout is kept\n", "LayoutLocator::DisposeText", __LINE__);
    return false;
  }
  // A text layout read since the last start goes to the text side, which starts it at the
  // message due now.
  if (m_textContent) text->SetTextContent(std::move(m_textContent));
  return text->DisposeText();
}

bool LayoutLocator::StopText() {
  TextLocator* text = m_text.load();
  return text == nullptr || text->StopText();
}

bool LayoutLocator::StopAndFree(StopKind kind, const char* name) {
  DropRetired();
  while (m_content && m_content->IsDataLocked()) {
    plat::DebugPrintf("LayoutLocator::%s(): Wait.....\n", name);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!m_content) {
    m_allScreensContent.reset();
    return true;
  }
  m_content->SetLockToData(true);
  TlRtScene* scene = m_content->GetCurrentScene();
  if (scene == nullptr && (kind == StopKind::Stop || kind == StopKind::Single)) {
    m_content->SetLockToData(false);
    return false;
  }
  // The sync parts let go of the content before it is stopped and freed.
  WithdrawFromSync();
  if (scene != nullptr && kind == StopKind::Load && LocatorStartsScenes()) {
    // The locator starts the next scene itself: the old sources stay up until it has,
    // so a layout change shows no empty screen.
    RetireSceneMedia(scene);
  } else if (scene != nullptr && StopSceneMedia(scene, true)) {
    plat::DebugPrintf("%s(): STOPPED PLAYING CONTENTS.!!!\n", name);
    Pause(kind == StopKind::Load ? 100 : kind == StopKind::Playlist ? 0 : 500);
  }
  m_content->SetLockToData(false);
  m_content.reset();
  m_allScreensContent.reset();
  return true;
}

bool LayoutLocator::LoadPlaylistFromServer(const _LmMsgScheduleObj* schedule) {
  const char* fn = "LayoutLocator::LoadPlaylistFromServer";
  std::string templatePath, vmid, devId;
  {
    std::lock_guard<std::mutex> g(m_textLock);
    templatePath = m_templatePath;
    vmid = m_vmid;
    devId = m_devId;
  }
  {
    std::lock_guard<std::recursive_mutex> g(m_contentLock);
    if (!m_templateContent) {
      LOC_LOG(fn, "m_pTltContent is NULL\n");
      return false;
    }
  }
  if (schedule == nullptr) return false;
  auto next = std::make_unique<TlRtContent>();
  next->SetLockToData(true);
  RtTllHelper helper;
  if (!helper.ParsePlaylistFromServer(plat::MapWindowsPath(templatePath).string(), vmid, devId, next.get(),
                                      schedule)) {
    LOC_LOG(fn, "Failed to ParsePlaylistFromServer : [%s][%s][%s]\n", templatePath.c_str(), vmid.c_str(),
            devId.c_str());
    return false;
  }
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  StopAndFree(StopKind::Playlist, fn);
  m_content = std::move(next);
  m_content->SetContentType(RT_CONTENT_PLAYLIST);
  m_content->SetLockToData(false);
  LOC_LOG(fn, "return TRUE\n");
  return true;
}

bool LayoutLocator::Dispose(int16_t scenePosition) {
  const char* fn = "LayoutLocator::Dispose";
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  if (!m_content) return false;
  if (!ClaimBusy()) return false;
  if (m_singleMedia) {
    ClearSingleMedia();
  } else {
    SetIgnoreClock(true);
    // The wait lets a clock tick in flight finish; without sync parts none is.
    if (!LocatorStartsScenes()) Pause(1000);
  }
  short first = -1;
  for (short i = 0; i < m_content->GetSceneCount(); ++i) {
    TlRtScene* s = m_content->GetSceneAt(i);
    if (s != nullptr && !s->IsHide()) {
      first = i;
      break;
    }
  }
  auto fail = [&] {
    // Nothing plays this content: the sync parts must not keep it either.
    WithdrawFromSync();
    DropRetired();
    SetIgnoreClock(false);
    ReleaseBusy();
    return false;
  };
  if (first < 0) {
    LOC_LOG(fn, "Invalid Scene Position [%d/%d]\n", m_content->GetSceneCount(), m_content->GetSceneCount());
    return fail();
  }
  // A position the layout lacks names no scene.
  short set = m_content->SetCurrentScenePosition(scenePosition != 0 ? scenePosition : first);
  TlRtScene* scene = set < 0 ? nullptr : m_content->GetCurrentScene();
  if (scene == nullptr) {
    LOC_LOG(fn, "SCENE Ptr is NULL [%d/%d]\n", scenePosition, m_content->GetSceneCount());
    return fail();
  }
  scene->SetStartedTime(plat::TickCount());
  BodyDigest digest;
  {
    std::lock_guard<std::mutex> t(m_textLock);
    digest = m_playlistDigest;
  }
  HandToSync(m_content->GetContentType() == RT_CONTENT_PLAYLIST ? &digest : nullptr);
  if (LocatorStartsScenes()) StartCurrentScene();
  DropRetired();
  ReleaseBusy();
  SetIgnoreClock(false);
  return true;
}

bool LayoutLocator::StopPlayingContents() {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  if (!ClaimBusy()) return false;
  SetIgnoreClock(true);
  bool ok = true;
  if (!m_singleMedia) {
    ok = StopAndFree(StopKind::Stop, "StopPlayingContents");
    if (!ok) {
      // A content that never started keeps its place.
      SetIgnoreClock(false);
      ReleaseBusy();
      return false;
    }
  }
  ReleaseBusy();
  SetIgnoreClock(false);
  if (m_content) m_content->SetLockToData(false);
  return ok;
}

void LayoutLocator::SetEditMode(bool on) { SwitchEditMode(on); }

bool LayoutLocator::SwitchEditMode(bool on) {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  if (m_sync) m_sync->SetEditMode(on);
  if (on) {
    if (m_editMode) return false;
    m_editMode = true;
    return true;
  }
  if (!m_editMode) return false;
  m_editMode = false;
  if (m_content)
    if (TlRtScene* s = m_content->GetCurrentScene()) s->SetStartedTime(plat::TickCount());
  return true;
}

void LayoutLocator::UpdateWallID() {
  uint16_t wall = m_wallId.load();
  if (m_syncWallId.load() == wall) return;
  m_syncWallId = wall;
  {
    std::lock_guard<std::recursive_mutex> g(m_contentLock);
    if (m_sync) m_sync->SetWallID(wall);
  }
  SendWallIDUpdateNotice2TlAgent(wall);
}

bool LayoutLocator::SendWallIDUpdateNotice2TlAgent(uint16_t wallId) {
  const char* fn = "LayoutLocator::SendWallIDUpdateNotice2TlAgent";
  CConfigManager cfg;
  if (cfg.Open(kTiloraCfg)) {
    cfg.Write("player", "wallid", std::to_string(wallId));
    cfg.Save();
    cfg.Close();
  }
  std::vector<uint8_t> m = BuildAgentNotice(kWallIdNotice);
  bool sent = false;
  IPCHandler ipc;
  if (!ipc.Open(0, kAgentRequestWindowTitle, DT_CONFIG_RELOAD)) {
    LOC_LOG(fn, "Failed to Open IPC : [%s] \n", kAgentRequestWindowTitle);
    return false;
  }
  sent = ipc.Send(m.data(), static_cast<int>(m.size()));
  if (sent)
    LOC_LOG(fn, "IPC Send Succeed : [%s] \n", kAgentRequestWindowTitle);
  else
    LOC_LOG(fn, "Failed to Send IPC : [%s] \n", kAgentRequestWindowTitle);
  ipc.Close();
  return sent;
}

// ---- scene media played by the locator itself ----

bool LayoutLocator::LoadFileMedia(std::string_view path, uint32_t* id) {
  const char* fn = "MediaPlayControl::LoadFileMedia";
  if (m_builder == nullptr) {
    LOC_DBG(fn, "Media Builder is NULL.\n");
    return false;
  }
  if (path.size() < 3) {
    LOC_DBG(fn, "Invalid Filename.\n");
    return false;
  }
  std::string file = plat::MapWindowsPath(path).string();
  LOC_LOG(fn, "Loading Media[%s]\n", file.c_str());
  DWORD got = 0;
  HRESULT hr = m_builder->AddSource(file, got, 0, false, 100);
  if (hr < 0) {
    LOC_LOG(fn, "Can't Load Media[0x%08X]\n", static_cast<unsigned>(hr));
    return false;
  }
  fs::path p(file);
  m_builder->SetPublishedMediaFileName(p.filename().string());
  m_builder->SetPublishedMediaFileID(p.parent_path().filename().string());
  *id = got;
  return true;
}

bool LayoutLocator::LoadSceneSource(TlRtScreen* screen, TlRtMediaSource* source, short zOrder, uint32_t* id) {
  const char* fn = "MediaPlayControl::LoadFileMedia";
  if (m_builder == nullptr || source == nullptr) return false;
  if (!IsFileKind(source->GetType())) {
    LOC_DBG(fn, "source kind %d is not played by the locator\n", source->GetType());
    return false;
  }
  std::string name, fileId;
  source->GetFilename(name);
  source->GetFileID(fileId);
  if (name.empty()) {
    LOC_DBG(fn, "Can't get file name.\n");
    return false;
  }
  if (fileId.empty()) {
    LOC_DBG(fn, "Can't get file ID.\n");
    return false;
  }
  std::optional<fs::path> path = ContentsPath(fileId, name);
  if (!path) {
    LOC_LOG(fn, "refused media name [%s\\%s]: outside the contents folder\n", fileId.c_str(), name.c_str());
    return false;
  }
  LOC_LOG(fn, "Loading Media[%s]\n", path->c_str());
  if (screen != nullptr) m_builder->SetContentRotation(static_cast<DWORD>(screen->GetContentRotationAngle()));
  DWORD got = 0;
  HRESULT hr = m_builder->AddSource(path->string(), got, zOrder, false, source->GetVolume());
  if (hr < 0) {
    LOC_LOG(fn, "Can't Load Media[0x%08X]\n", static_cast<unsigned>(hr));
    return false;
  }
  if (source->GetType() == MST_VIDEO) {
    m_builder->SetPositions(got, static_cast<LONGLONG>(source->GetClipStart()) * 10000,
                            static_cast<LONGLONG>(source->GetClipEnd()) * 10000);
  } else if (source->GetDuration() > 0) {
    m_builder->SetDuration(got, source->GetDuration());
  }
  *id = got;
  return true;
}

bool LayoutLocator::SetVideoPosition(uint32_t id, const TlRtContent* content, const TlRtScreen* screen) {
  return mediasync::MediaPlayControl::SetVideoPosition(m_builder, id, content, screen);
}

bool LayoutLocator::SetVideoPositionFull(uint32_t id) {
  if (m_builder == nullptr) return false;
  _NORMALIZEDRECT full{0.f, 0.f, 1.f, 1.f};
  if (m_builder->SetVideoPosition(id, &full, &full, 0, 0) < 0) {
    m_builder->Stop(id);
    return false;
  }
  return true;
}

void LayoutLocator::StartCurrentScene() {
  if (!m_content || m_builder == nullptr) return;
  TlRtScene* scene = m_content->GetCurrentScene();
  if (scene == nullptr) return;
  for (short i = 0; i < scene->GetScreenCount(); ++i) {
    TlRtScreen* screen = scene->GetScreen(i);
    if (screen == nullptr || screen->GetRenderingID() != 0 || screen->GetZOrder() == -1) continue;
    TlRtMediaContents* group = m_content->GetMediaContents(screen->GetMediaContentsID());
    TlRtMediaSource* source = group ? group->GetCurrentMediaSource() : nullptr;
    uint32_t id = 0;
    if (!LoadSceneSource(screen, source, screen->GetZOrder(), &id)) continue;
    screen->SetRenderingID(id);
    if (SetVideoPosition(id, m_content.get(), screen) && m_builder->Play(id) >= 0) {
      m_builder->Show(id, true);
      source->SetFlagMedLoaded(true);
    }
  }
  m_builder->SortZOrder();
}

bool LayoutLocator::StopSceneMedia(TlRtScene* scene, bool deleteNow) {
  if (m_builder == nullptr || !m_content || scene == nullptr) return false;
  int stopped = 0;
  for (short i = 0; i < scene->GetScreenCount(); ++i) {
    TlRtScreen* screen = scene->GetScreen(i);
    if (screen == nullptr) continue;
    uint32_t id = screen->GetRenderingID();
    if (id == 0) continue;
    if (deleteNow)
      m_builder->DeleteSource(id, false);
    else
      m_builder->Stop(id);
    screen->SetRenderingID(0);
    TlRtMediaContents* group = m_content->GetMediaContents(screen->GetMediaContentsID());
    if (TlRtMediaSource* source = group ? group->GetCurrentMediaSource() : nullptr) source->SetFlagMedLoaded(false);
    ++stopped;
  }
  return stopped > 0;
}

void LayoutLocator::RetireSceneMedia(TlRtScene* scene) {
  for (short i = 0; i < scene->GetScreenCount(); ++i) {
    TlRtScreen* screen = scene->GetScreen(i);
    if (screen == nullptr || screen->GetRenderingID() == 0) continue;
    m_retired.push_back(screen->GetRenderingID());
    screen->SetRenderingID(0);
  }
}

void LayoutLocator::DropRetired() {
  for (uint32_t id : m_retired)
    if (m_builder != nullptr) m_builder->DeleteSource(id, false);
  m_retired.clear();
}

// ---- single media ----

void LayoutLocator::StopIdleContent(uint32_t id) {
  if (m_builder != nullptr && id != 0) m_builder->DeleteSource(id, false);
}

void LayoutLocator::ClearSingleMedia() {
  m_singleMedia = false;
  m_templateMedia = false;
  StopIdleContent(m_singleMediaId.exchange(0));
  if (m_sync) m_sync->SetSingleMedia(0, false);
}

bool LayoutLocator::DisposeIdleContent(std::string_view path) {
  const char* fn = "LayoutLocator::DisposeIdleContent";
  if (m_busy) {
    plat::DebugPrintf("%s(): LayoutLocator is busy.....\n", fn);
    return false;
  }
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  if (!ClaimBusy()) return false;
  SetIgnoreClock(true);
  Pause(2000);
  auto leave = [&](bool result) {
    SetIgnoreClock(false);
    if (m_content) m_content->SetLockToData(false);
    ReleaseBusy();
    return result;
  };
  if (path.size() <= 3) {
    plat::DebugPrintf("%s(): Invalid file name.....\n", fn);
    return leave(false);
  }
  if (!StopAndFree(StopKind::Single, "DisposeIdleContent")) {
    plat::DebugPrintf("%s(): Failed to get current scene information.....\n", fn);
    return leave(false);
  }
  if (m_singleMedia && m_templateMedia) {
    StopIdleContent(m_singleMediaId.exchange(0));
    m_templateMedia = false;
  } else if (m_singleMedia) {
    ReleaseBusy();
    return true;
  }
  SetIgnoreClock(false);
  uint32_t id = 0;
  bool ok = LoadFileMedia(path, &id) && SetVideoPositionFull(id) && m_builder->Play(id) >= 0;
  if (ok) {
    plat::DebugPrintf("%s(): PLAYING IDLE CONTENT\n", fn);
    m_builder->Show(id, true);
    m_singleMediaId = id;
    m_singleMedia = true;
    if (m_sync) m_sync->SetSingleMedia(id, false);
  } else if (id != 0) {
    StopIdleContent(id);
  }
  return leave(ok);
}

bool LayoutLocator::DisposePatternImage(std::string_view path) { return DisposeWithTemplate(path, true); }

bool LayoutLocator::DisposeMediaWithTLT(std::string_view path) { return DisposeWithTemplate(path, false); }

bool LayoutLocator::DisposeWithTemplate(std::string_view path, bool pattern) {
  const char* fn = pattern ? "LayoutLocator::DisposePatternImage" : "LayoutLocator::DisposeMediaWithTLT";
  if (m_busy) {
    LOC_LOG(fn, "LayoutLocator is busy\n");
    return false;
  }
  if (!pattern) LOC_LOG(fn, "%.*s\n", static_cast<int>(path.size()), path.data());
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  if (!ClaimBusy()) return false;
  SetIgnoreClock(true);
  if (pattern) {
    std::lock_guard<std::mutex> t(m_textLock);
    m_lastPatternPath = path;
  }
  auto leave = [&](bool result) {
    SetIgnoreClock(false);
    if (m_content) m_content->SetLockToData(false);
    ReleaseBusy();
    return result;
  };
  if (m_singleMedia) ClearSingleMedia();
  if (path.size() <= 3) return leave(false);
  if (!StopAndFree(StopKind::Single, pattern ? "DisposePatternImage" : "DisposeMediaWithTLT")) return leave(false);
  SetIgnoreClock(false);
  if (!m_templateContent) {
    if (m_builder) m_builder->DeleteAllSource();
  }
  if (pattern) HideIdentifyNumber();
  const char* playLine = pattern ? "Play Pattern Image.............." : "Play Media..............";
  if (m_templateContent) {
    TlRtScene* scene = m_templateContent->GetSceneAt(0);
    if (scene == nullptr) {
      LOC_LOG(fn, "[ERROR] Empty Scene Data\n");
      return leave(false);
    }
    TlRtScreen* screen = scene->GetScreen(0);
    if (screen == nullptr) {
      LOC_LOG(fn, " [ERROR] Empty Screen Data\n");
      return leave(false);
    }
    scene->SetStartedTime(plat::TickCount());
    if (m_builder) m_builder->SetContentRotation(static_cast<DWORD>(screen->GetContentRotationAngle()));
    uint32_t id = 0;
    if (!LoadFileMedia(path, &id)) return leave(true);
    if (!pattern) screen->SetRenderingID(id);
    m_singleMediaId = id;
    m_singleMedia = true;
    m_templateMedia = true;
    if (m_sync) m_sync->SetSingleMedia(id, true);
    if (SetVideoPosition(id, m_templateContent.get(), screen) && m_builder->Play(id) >= 0) {
      LOC_LOG(fn, "%s\n", playLine);
      SetVideoPosition(id, m_templateContent.get(), screen);
      m_builder->Show(id, true);
    }
    return leave(true);
  }
  LOC_LOG(fn, "No Layout Information! Need TLT First!\n");
  uint32_t id = 0;
  if (LoadFileMedia(path, &id) && SetVideoPositionFull(id) && m_builder->Play(id) >= 0) {
    LOC_LOG(fn, "%s\n", playLine);
    m_builder->Show(id, true);
  }
  return leave(true);
}

bool LayoutLocator::StopPatternImage() {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  if (!m_singleMedia) return false;
  // No single media plays now: the flag says so, the id names none.
  ClearSingleMedia();
  return true;
}

// ---- live steering ----

int16_t LayoutLocator::GetSceneCount() {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  return m_content ? m_content->GetSceneCount() : -1;
}

uint32_t LayoutLocator::GetScenePlayTime(int16_t position) {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  TlRtScene* s = m_content ? m_content->GetSceneAt(position) : nullptr;
  return s ? s->GetPlayTime() : 0;
}

int16_t LayoutLocator::GetCurrentScenePosition() {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  return m_content ? m_content->GetCurrentScenePosition() : -1;
}

bool LayoutLocator::ChangeScene(int16_t no) {
  const char* fn = "LayoutLocator::ChangeScene";
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  if (!m_content) {
    LOC_LOG(fn, "TLL Content is NULL.\n");
    return false;
  }
  if (!ClaimBusy()) {
    LOC_LOG(fn, "LayoutLocator is busy.\n");
    return false;
  }
  TlRtScene* current = m_content->GetCurrentScene();
  if (current == nullptr || current->GetNo() == no) {
    ReleaseBusy();
    return false;
  }
  TlRtScene* next = m_content->GetScene(no);
  if (next == nullptr) {
    ReleaseBusy();
    LOC_LOG(fn, "Invalid Scene ID[%d].\n", no);
    return false;
  }
  if (current->IsContinue()) {
    LOC_LOG(fn, "Media Precedence\n");
  } else {
    CheckMatrixSwitcherContents(no);
    if (!StopSceneMedia(current, true)) LOC_LOG(fn, "Can't stop all media.\n");
  }
  m_content->SetCurrentScenePosition(next->GetIndex());
  next->SetStartedTime(plat::TickCount());
  if (LocatorStartsScenes() && !current->IsContinue()) StartCurrentScene();
  ReleaseBusy();
  return true;
}

bool LayoutLocator::ChangeSceneAt(int16_t from, int16_t to, bool keepSwitcherInputs) {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  if (!m_content || !ClaimBusy()) return false;
  TlRtScene* current = m_content->GetSceneAt(from);
  TlRtScene* next = m_content->GetSceneAt(to);
  if (next == nullptr) {
    ReleaseBusy();
    return false;
  }
  bool carryOn = current != nullptr && current->IsContinue();
  if (current != nullptr && !carryOn) {
    if (LocatorStartsScenes()) {
      StopSceneMedia(current, !keepSwitcherInputs);
    } else if (!mediasync::MediaPlayControl::StopSceneMedia(m_effects.load(), m_builder, current, m_content.get(),
                                                            keepSwitcherInputs, keepSwitcherInputs)) {
      // The media step loads the new scene's sources on the next tick and then deletes
      // the stopped pictures and videos.
      plat::DebugPrintf("%s()-#%d: Can't STOP Scene Media.\n", "LayoutLocator::ChangeSceneAt", __LINE__);
    }
  }
  m_content->SetCurrentScenePosition(to);
  next->SetStartedTime(plat::TickCount());
  if (!carryOn && LocatorStartsScenes()) StartCurrentScene();
  ReleaseBusy();
  return true;
}

bool LayoutLocator::CheckMatrixSwitcherContents(int16_t no) {
  const char* fn = "LayoutLocator::CheckMatrixSwitcherContents";
  plat::DebugPrintf("\n\n ========== %s()-#%d:  SceneID=%d \n\n", fn, __LINE__, no);
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  TlRtScene* scene = m_content ? m_content->GetScene(no) : nullptr;
  if (scene == nullptr) return false;
  plat::DebugPrintf("dwTime=%d\n", static_cast<int>(scene->GetPlayTime()));
  plat::DebugPrintf("nScreenSize=%d\n", scene->GetScreenCount());
  for (short i = 0; i < scene->GetScreenCount(); ++i) {
    TlRtScreen* screen = scene->GetScreen(i);
    TlRtMediaContents* group = screen ? m_content->GetMediaContents(screen->GetMediaContentsID()) : nullptr;
    TlRtMediaSource* source = group ? group->GetCurrentMediaSource() : nullptr;
    if (source == nullptr) continue;
    plat::DebugPrintf("%s()-#%d: ==== CheckScene nMcId=%d, srcType=%d \n", fn, __LINE__, screen->GetMediaContentsID(),
                      source->GetType());
    if (source->GetType() == MST_MATRIXSWITCHER && screen->GetStartTime() == 0) {
      plat::DebugPrintf("\n %s()-#%d: ==== nMcId=%d, CheckScene MatrixSwitcher Return!!!!\n", fn, __LINE__,
                        screen->GetMediaContentsID());
      return true;
    }
  }
  return false;
}

void LayoutLocator::ChangeVideoPositions(const int dst[4], int16_t sceneNo, int16_t mcId, int16_t zOrder, int alpha,
                                         float srcX, float srcY, float srcW, float srcH) {
  const char* fn = "LayoutLocator::ChangeVideoPositions";
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  if (!m_content || m_builder == nullptr) return;
  if (!ClaimBusy()) return;
  struct Release {
    LayoutLocator* l;
    ~Release() { l->ReleaseBusy(); }
  } release{this};
  TlRtScene* scene = m_content->GetScene(sceneNo);
  if (scene == nullptr) return;
  TlRtScreen* screen = nullptr;
  for (short i = 0; i < scene->GetScreenCount() && screen == nullptr; ++i)
    if (TlRtScreen* s = scene->GetScreen(i); s != nullptr && s->GetMediaContentsID() == mcId) screen = s;
  if (alpha != 0) alpha = alpha % 100 == 0 ? 100 : alpha % 100;
  TlRtMediaContents* group = m_content->GetMediaContents(mcId);
  TlRtMediaSource* source = group ? group->GetCurrentMediaSource() : nullptr;

  if (screen != nullptr) {
    if (group == nullptr) {
      LOC_LOG(fn, "[ERROR] Failed to GetMediaContents\n");
      return;
    }
    if (source == nullptr) {
      LOC_LOG(fn, "[ERROR] Failed to GetCurrentMediaSource\n");
      return;
    }
    if (!IsFileKind(source->GetType())) {
      LOC_LOG(fn, "MCID[%d] kind %d is not moved by the locator\n", mcId, source->GetType());
      return;
    }
    uint32_t id = screen->GetRenderingID();
    LOC_LOG(fn,
            "MCID[%d] ZORD[%d/%d] ALPHA[%d] SRC[%f/%f, %f/%f, %f/%f, %f/%f] DST[%d/%d, %d/%d, %d/%d, %d/%d] "
            "CUR_REND_ID[%u]\n",
            mcId, screen->GetZOrder(), zOrder, alpha, screen->GetSourcePositionX(), srcX, screen->GetSourcePositionY(),
            srcY, screen->GetSourceWidth(), srcW, screen->GetSourceHeight(), srcH, screen->GetDestinationPositionX(),
            dst[0], screen->GetDestinationPositionY(), dst[1], screen->GetDestinationWidth(), dst[2],
            screen->GetDestinationHeight(), dst[3], id);
    if (zOrder != -1) {
      short oldZ = screen->GetZOrder();
      float os[4] = {screen->GetSourcePositionX(), screen->GetSourcePositionY(), screen->GetSourceWidth(),
                     screen->GetSourceHeight()};
      int od[4] = {screen->GetDestinationPositionX(), screen->GetDestinationPositionY(), screen->GetDestinationWidth(),
                   screen->GetDestinationHeight()};
      auto put = [&](short z, const float s[4], const int d[4]) {
        screen->SetZOrder(z);
        screen->SetSourcePositionX(s[0]);
        screen->SetSourcePositionY(s[1]);
        screen->SetSourceWidth(s[2]);
        screen->SetSourceHeight(s[3]);
        screen->SetDestinationPositionX(d[0]);
        screen->SetDestinationPositionY(d[1]);
        screen->SetDestinationWidth(d[2]);
        screen->SetDestinationHeight(d[3]);
      };
      int oldAlpha = id != 0 ? m_builder->GetAlpha(id) : 100;
      const float ns[4] = {srcX, srcY, srcW, srcH};
      put(zOrder, ns, dst);
      uint32_t target = 0;
      if (source->IsMedLoaded())
        target = id;
      else if (source->IsAltImgLoaded())
        target = source->GetAltImgRenderingID();
      if (target == 0) return;
      if (m_builder->SetZOrder(target, zOrder) < 0)
        LOC_DBG(fn, "[ERROR] SetZORder: CONTENT[%d] HR = 0x%x\n", mcId, 0u);
      m_builder->SetAlpha(target, alpha);
      if (SetVideoPosition(target, m_content.get(), screen)) {
        LOC_LOG(fn, "CONTENT[%d] MOVED..!!!\n", mcId);
        return;
      }
      put(oldZ, os, od);
      m_builder->SetZOrder(target, oldZ);
      m_builder->SetAlpha(target, oldAlpha);
      LOC_LOG(fn, "CONTENT[%d] NOT MOVED..!!!\n", mcId);
      return;
    }
    if (!source->IsMedLoaded() && source->IsAltImgLoaded()) {
      m_builder->SetZOrder(source->GetAltImgRenderingID(), -1);
      m_builder->SetAlpha(source->GetAltImgRenderingID(), alpha);
      return;
    }
    if (id != 0) m_builder->DeleteSource(id, false);
    screen->SetRenderingID(0);
    screen->SetZOrder(-1);
    source->SetFlagMedLoaded(false);
    return;
  }
  if (zOrder == -1) return;
  if (group == nullptr || source == nullptr) {
    LOC_LOG(fn, "CONTENT[%d] NOT ADDED..!!!\n", mcId);
    return;
  }
  auto added = std::make_unique<TlRtScreen>();
  added->SetSourcePositionX(srcX);
  added->SetSourcePositionY(srcY);
  added->SetSourceWidth(srcW);
  added->SetSourceHeight(srcH);
  added->SetMediaContentsID(mcId);
  added->SetDuration(static_cast<uint32_t>(alpha));
  added->SetZOrder(zOrder);
  added->SetDestinationPositionX(dst[0]);
  added->SetDestinationPositionY(dst[1]);
  added->SetDestinationWidth(dst[2]);
  added->SetDestinationHeight(dst[3]);
  int angle = m_content->GetMonitor() ? m_content->GetMonitor()->GetAngle() : 0;
  if (angle > 0) added->SetContentRotationAngle(360 - angle);
  std::string vmid = GetVMID();
  for (bool in : {true, false}) {
    TlRtMediaEffect* e = in ? source->GetInEffect() : source->GetOutEffect();
    if (e == nullptr) continue;
    std::string name, option, direction;
    e->GetName(name);
    e->GetOption(option);
    e->GetDelayDirection(direction);
    if (name.empty() || option.empty() || direction.empty()) continue;
    int delay = 0;
    if (!source->GetEffectDependency(vmid, in ? "In" : "Out", delay)) {
      delay = 0;
      LOC_DBG(fn, "no effect dependency for %s\n", vmid.c_str());
    }
    if (in)
      m_builder->SetInEffect(name, option, direction, e->GetDuration(), e->GetDiv(), delay);
    else
      m_builder->SetOutEffect(name, option, direction, e->GetDuration(), e->GetDiv(), delay);
  }
  LOC_LOG(fn, "SCENE[%d] MCID[%d] ZORD[%d] ALPHA[%d] SRC[%f, %f, %f, %f] DST[%d, %d, %d, %d]\n", sceneNo, mcId, zOrder,
          alpha, srcX, srcY, srcW, srcH, dst[0], dst[1], dst[2], dst[3]);
  uint32_t id = 0;
  bool ok = LoadSceneSource(added.get(), source, zOrder, &id);
  if (!ok) {
    source->SetFlagMedLoaded(false);
  } else {
    LOC_LOG(fn, "MCID [%d] Rendering ID [%u]\n", mcId, id);
    added->SetRenderingID(id);
    m_builder->Play(id);
    if (SetVideoPosition(id, m_content.get(), added.get())) {
      m_builder->Show(id, true);
      m_builder->SetAlpha(id, alpha);
      source->SetFlagMedLoaded(true);
    }
  }
  if (!ok) {
    LOC_LOG(fn, "CONTENT[%d] NOT ADDED..!!!\n", mcId);
    return;
  }
  if (scene->ModifyScreen(added.get())) {
    LOC_LOG(fn, "CONTENT[%d] MODIFIED..!!!\n", mcId);
    return;
  }
  scene->AddScreen(std::move(added));
  scene->SetScreenSize(static_cast<short>(scene->GetScreenSize() + 1));
  LOC_LOG(fn, "CONTENT[%d] ADDED..!!!\n", mcId);
}

void LayoutLocator::SortZOrder() {
  if (m_builder == nullptr || !ClaimBusy()) return;
  m_builder->SortZOrder();
  ReleaseBusy();
}

void LayoutLocator::ShowIdentifyScreen(std::string_view bindAddr, std::string_view hostName, int width, int height) {
  const char* fn = "LayoutLocator::ShowIdentifyScreen";
  if (!ClaimBusy()) {
    LOC_LOG(fn, "Busy.\n");
    return;
  }
  if (m_identify == nullptr || !m_identify->SetConfiguration(hostName, bindAddr, width, height))
    LOC_LOG(fn, "Error Cannot create IdentifyThread! \n");
  else if (!m_identify->Show())
    LOC_LOG(fn, "Error Cannot Show Identify! \n");
  ReleaseBusy();
}

void LayoutLocator::HideIdentifyScreen() {
  const char* fn = "LayoutLocator::HideIdentifyScreen";
  if (!ClaimBusy()) {
    LOC_LOG(fn, "Busy.\n");
    return;
  }
  if (m_identify == nullptr)
    LOC_LOG(fn, "Error No IdentifyThread Object! \n");
  else if (!m_identify->Hide())
    LOC_LOG(fn, "Error Can not Hide IdentifyThread \n");
  ReleaseBusy();
}

bool LayoutLocator::ShowIdentifyNumber(int number, int width, int height) {
  const char* fn = "LayoutLocator::ShowIdentifyNumber";
  if (!ClaimBusy()) {
    LOC_DBG(fn, "LayoutLocator is busy.\n");
    return false;
  }
  bool ok = false;
  if (m_identifyNumber == nullptr || !m_identifyNumber->SetConfiguration(std::to_string(number), "", width, height))
    LOC_DBG(fn, "Error Cannot create IdentifyThread! \n");
  else if (!(ok = m_identifyNumber->Show()))
    LOC_DBG(fn, "Error Cannot Show Identify! \n");
  ReleaseBusy();
  return ok;
}

bool LayoutLocator::HideIdentifyNumber() {
  if (m_identifyNumber != nullptr && m_identifyNumber->Hide()) return true;
  LOC_DBG("LayoutLocator::HideIdentifyNumber", "Error Can not Hide IdentifyThread \n");
  return false;
}
