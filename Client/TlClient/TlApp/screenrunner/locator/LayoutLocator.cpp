// The layout locator: its state and setters, the loading of layouts, text layouts and
// server playlists, the hand-over to the wall sync parts, the stop, the edit mode and the
// wall id.
#include "LayoutLocator.h"

#include <strings.h>

#include <chrono>
#include <thread>

#include <graphsmith/MediaBuilder.h>
#include <hostkit/NetworkMgr.h>
#include <layoutcore/RtTllHelper.h>
#include <pipepost/IPCHandler.h>
#include <platform/Paths.h>
#include <platform/Time.h>
#include <settingstore/CConfigManager.h>

#include "LocatorLog.h"
#include "PlayerCommands.h"
#include "ScreenrunnerConfig.h"
#include "text/TextLocator.h"

namespace fs = std::filesystem;
using graphsmith::DWORD;

// Exchanges what the player shows in two steps: a loader reads a layout or server playlist into a
// fresh tree, stops and frees the one in play and installs the new one, and a later Dispose picks
// a scene and hands the tree to the sync parts. Text layouts take a parallel route, from a TLX
// load into m_textContent and on to the text side through DisposeText. The content lock guards the
// trees, the text lock the strings and the playlist digest, and a third lock the waiting text
// layout. Layout loads, Dispose and the stop also claim a busy flag, and fail at once instead of
// waiting when it is taken.
LayoutLocator::LayoutLocator() = default;

// The sync parts hold a plain pointer to m_content, so they are told to let go before the tree is
// freed.
LayoutLocator::~LayoutLocator() {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  WithdrawFromSync();
  DropRetired();
  m_content.reset();
  m_templateContent.reset();
  {
    std::lock_guard<std::mutex> t(m_textContentLock);
    m_textContent.reset();
  }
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
  // An id of 8 or more characters is refused, not cut, and the earlier one stays in force.
  if (vmid.empty() || vmid.size() > 7) return false;
  std::lock_guard<std::mutex> g(m_textLock);
  m_vmid = vmid;
  return true;
}
bool LayoutLocator::SetIPAddress(std::string_view address) {
  // 15 characters is the length of the longest dotted IPv4 address, such as 255.255.255.255. Only
  // the length is tested here, not the form.
  if (address.empty() || address.size() > 15) return false;
  std::lock_guard<std::mutex> g(m_textLock);
  m_ipAddress = address;
  return true;
}
void LayoutLocator::SetDevID(std::string_view devId) {
  std::lock_guard<std::mutex> g(m_textLock);
  // Unlike the VMID and the address, a longer device id is cut to its first 17 characters, and an
  // empty one is accepted and clears the value.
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
void LayoutLocator::HandOverAgain() {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  if (m_sync == nullptr) return;
  // Single media takes precedence over a content tree that may still be loaded beneath it.
  if (m_singleMedia) {
    m_sync->SetSingleMedia(m_singleMediaId.load(), m_templateMedia.load());
    return;
  }
  // A tree without a current scene has not been started yet; Dispose hands it over when it is.
  if (!m_content || m_content->GetCurrentScene() == nullptr) return;
  BodyDigest digest;
  {
    std::lock_guard<std::mutex> t(m_textLock);
    // Copied so that the text lock is not held during the call into the sync parts. The pointer
    // passed on refers to this local and is good only until that call returns.
    digest = m_playlistDigest;
  }
  HandToSync(m_content->GetContentType() == RT_CONTENT_PLAYLIST ? &digest : nullptr);
}
void LayoutLocator::SetIdentify(IIdentifyOverlay* identify, IIdentifyOverlay* identifyNumber) {
  m_identify = identify;
  m_identifyNumber = identifyNumber;
}
void LayoutLocator::SetTextLocator(TextLocator* text) {
  // Stored even when null, which detaches the text side; the wiring below is then skipped.
  m_text.store(text);
  if (text == nullptr) return;
  // The callbacks capture this locator, so it must live for as long as the text side may call
  // them. Through them a text command and a layout command exclude each other on the same busy
  // flag.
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
  // The clone is finished before the old copy is replaced, so a failed clone leaves the earlier
  // template in place.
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
  // True means only that the path was copied out; it is empty when no pattern image has been
  // recorded.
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
  // Exactly one caller can turn the flag from false to true. It knows no owning thread, so unlike
  // the recursive content lock a second claim by the same thread fails too. Whoever gets true must
  // call ReleaseBusy on every way out.
  return m_busy.compare_exchange_strong(expected, true);
}

void LayoutLocator::Pause(int ms) {
  // The product is formed in 64 bits so that a long pause cannot overflow. With a scale of 100,
  // 500 ms becomes 50 ms, while 5 ms comes to 0 and does not sleep at all.
  int scaled = static_cast<int>(static_cast<int64_t>(ms) * m_pauseScale / 1000);
  if (scaled > 0) std::this_thread::sleep_for(std::chrono::milliseconds(scaled));
}

void LayoutLocator::SetIgnoreClock(bool on) {
  m_ignoreClock = on;
  if (m_sync) m_sync->SetIgnoreClock(on);
}

// Must run before m_content is reset or replaced, because HandToSync gave out the bare pointer and
// not ownership.
void LayoutLocator::WithdrawFromSync() {
  if (m_sync) m_sync->SetContent(nullptr, nullptr);
}

void LayoutLocator::HandToSync(const BodyDigest* digest) {
  if (m_sync) m_sync->SetContent(m_content.get(), digest);
  // The scene sync reads the switcher's ties from it through the scene source.
  if (m_sync && m_allScreensContent) LOC_LOG("LayoutLocator::Dispose", "Set m_pAllScreenContent!! ");
}

// Checks both names and returns the file's path, or nothing when a name is refused. A path also
// comes back for a file that does not exist, so a result means that the names are acceptable, not
// that the file can be read.
std::optional<fs::path> LayoutLocator::ContentsPath(std::string_view fileId, std::string_view fileName) {
  std::string folder;
  {
    std::lock_guard<std::mutex> g(m_textLock);
    folder = m_contentsFolder;
  }
  fs::path base = plat::MapWindowsPath(folder);
  std::optional<fs::path> dir = plat::ConfineName(base, fileId);
  // Each name must be a single path component, so a separator of either kind is refused even if
  // the result would stay below the folder: a file id of "12/a" fails.
  if (!dir || fileId.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  std::optional<fs::path> file = plat::ConfineName(*dir, fileName);
  if (!file || fileName.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  // The names may differ in case from those on disk. An exact match wins, and only when there is
  // none are the folder and then the file searched for without regard to case.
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
  // Claimed only after the id is checked, so the early return above has nothing to release. From
  // here on every branch runs down to the single ReleaseBusy below.
  if (!ClaimBusy()) return false;
  // The last dot decides, and case does not matter: "show.v2.TLX" is read as a text layout. A name
  // without a dot is refused.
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

// Installs the new tree but starts no scene; the screen follows with Dispose. The caller holds the
// busy claim, while the content lock is taken only for the exchange, so the slow parsing does not
// block other users of the tree.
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
  // The data lock stays on the new tree until it is installed and its type and start time are set;
  // StopAndFree waits on a tree that is locked this way.
  next->SetLockToData(true);
  if (!helper.ParseTLL(layoutPath, vmid, next.get(), devId, false)) {
    LOC_LOG(fn, "cannot read layout [%s]; the playing content stays\n", layoutPath.c_str());
    return false;
  }
  std::unique_ptr<TlRtContent> all;
  // Looks for a matrix-switcher source and, on finding one, parses the layout a second time with
  // the last argument true to get the tree for all screens. One success ends the search. If that
  // parse fails, only the current group is left, and a switcher in a later group leads to another
  // try; the layout itself loads either way.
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
    // The result can be ignored, as the Load kind never makes StopAndFree refuse: a tree without a
    // current scene is freed as well.
    StopAndFree(StopKind::Load, fn);
    m_content = std::move(next);
    m_allScreensContent = std::move(all);
    m_content->SetContentType(RT_CONTENT_LAYOUT);
    m_content->SetTLLStartedTime();
    // Copied out because m_content may be replaced by another command once the lock is left. A
    // negative id means there is nothing to announce.
    wallId = m_content->GetWallID();
    LOC_DBG(fn, "nCount=%d \n", m_content->GetMediaContentsSize());
    m_content->SetLockToData(false);
  }
  if (wallId >= 0) {
    // The notice waits for the agent's window: it goes out with the content lock left.
    SendWallIDUpdateNotice2TlAgent(static_cast<uint16_t>(wallId));
    std::lock_guard<std::recursive_mutex> g(m_contentLock);
    // Recorded as the last id passed on, so UpdateWallID stays quiet while m_wallId equals it.
    m_syncWallId = static_cast<uint16_t>(wallId);
    if (m_sync) m_sync->SetWallID(static_cast<uint16_t>(wallId));
  }
  return true;
}

// The parsed text is only put aside in m_textContent, where it waits for DisposeText; a second
// load before that replaces it. A refused name returns before the running ticker is touched, a
// parse failure after it has been removed.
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
  // The ticker that runs goes first: its text layer is replaced by the new text's.
  if (TextLocator* text = m_text.load()) text->RemoveTicker();
  std::string path = std::string(fileId) + "\\" + std::string(fileName);
  LOC_DBG(fn, "[%s]\n", path.c_str());
  std::string folder, vmid;
  {
    std::lock_guard<std::mutex> g(m_textLock);
    folder = m_contentsFolder;
    vmid = m_vmid;
  }
  // Read aside, then kept: the text that a command before this one hands on meanwhile is
  // never the one being read.
  auto next = std::make_unique<TlRtTextContent>();
  RtTllHelper helper;
  if (!helper.SetRepositDirectroy(plat::MapWindowsPath(folder).string())) {
    LOC_DBG(fn, "Invalid Repository.\n");
    std::lock_guard<std::mutex> g(m_textContentLock);
    m_textContent = std::move(next);
    return false;
  }
  if (!helper.ParseTLX(path, vmid, next.get())) {
    LOC_DBG(fn, "[ERROR] Parsing TLX...\n");
    std::lock_guard<std::mutex> g(m_textContentLock);
    // A failed parse also drops a text layout still waiting from an earlier load, so DisposeText
    // cannot start that one in its place.
    m_textContent.reset();
    return false;
  }
  std::lock_guard<std::mutex> g(m_textContentLock);
  m_textContent = std::move(next);
  return true;
}

bool LayoutLocator::DisposeText() {
  TextLocator* text = m_text.load();
  std::unique_lock<std::mutex> g(m_textContentLock);
  if (text == nullptr) {
    if (m_textContent)
      plat::DebugPrintf("%s()-#%d: no text player; the text layout is kept\n", "LayoutLocator::DisposeText", __LINE__);
    return false;
  }
  // A text layout read since the last start goes to the text side, which starts it at the
  // message due now.
  if (m_textContent) text->SetTextContent(std::move(m_textContent));
  // Left before the text side starts, so a text layout can be read meanwhile. The move above
  // emptied m_textContent, so a repeated call hands nothing over and just asks the text side to
  // start again.
  g.unlock();
  return text->DisposeText();
}

bool LayoutLocator::StopText() {
  TextLocator* text = m_text.load();
  // Without a text side there is nothing to stop, which counts as success.
  return text == nullptr || text->StopText();
}

// Call with the content lock held. Afterwards m_content is null, unless the result is false, in
// which case the tree stays as it was.
bool LayoutLocator::StopAndFree(StopKind kind, const char* name) {
  // Sources retired by an earlier load that no Dispose followed would otherwise pile up with the
  // ones retired below.
  DropRetired();
  // Polls every 100 ms with no time limit. The caller keeps the content lock meanwhile, so whoever
  // set the data lock must be able to clear it without taking the content lock.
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
  // Stop and Single refuse a tree that never started. Load and Playlist go on and free it, since a
  // new tree is ready to take its place.
  if (scene == nullptr && (kind == StopKind::Stop || kind == StopKind::Single)) {
    m_content->SetLockToData(false);
    return false;
  }
  // The sync parts let go of the content before it is stopped and freed.
  WithdrawFromSync();
  // Only a layout load keeps the old sources up, and only when the locator starts scenes itself;
  // Dispose removes them later. In the other cases they are deleted at once.
  if (scene != nullptr && kind == StopKind::Load && LocatorStartsScenes()) {
    // The locator starts the next scene itself: the old sources stay up until it has,
    // so a layout change shows no empty screen.
    RetireSceneMedia(scene);
  } else if (scene != nullptr && StopSceneMedia(scene, false, true)) {
    plat::DebugPrintf("%s(): STOPPED PLAYING CONTENTS.!!!\n", name);
    // The pause is taken only when the stop succeeded: 100 ms for a layout load, none for a
    // playlist and 500 ms for the rest, each scaled by Pause.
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
    // Only the presence of a template is tested under the lock. The parser reads the template file
    // by its path, so the tree may change once the lock is left.
    if (!m_templateContent) {
      LOC_LOG(fn, "m_pTltContent is NULL\n");
      return false;
    }
  }
  if (schedule == nullptr) return false;
  // Parsed aside as in LoadTLLContents: if the schedule or the template cannot be read, the
  // content in play is left untouched.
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
  // Frees the all-screens tree too, and none is built for a playlist, so it stays null until a
  // layout with a switcher input is loaded.
  StopAndFree(StopKind::Playlist, fn);
  m_content = std::move(next);
  m_content->SetContentType(RT_CONTENT_PLAYLIST);
  m_content->SetLockToData(false);
  LOC_LOG(fn, "return TRUE\n");
  return true;
}

// Starts the installed tree at a scene. Position 0 asks for the first scene that is not hidden;
// other positions are passed on as given. The content lock is held from start to end, the pause
// included.
bool LayoutLocator::Dispose(int16_t scenePosition) {
  const char* fn = "LayoutLocator::Dispose";
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  if (!m_content) return false;
  if (!ClaimBusy()) return false;
  if (m_singleMedia) {
    ClearSingleMedia();
  } else {
    // Clock ticks are skipped while the scene is set up, so none acts on a half-prepared tree.
    // Both the failure path and the normal end switch them on again.
    SetIgnoreClock(true);
    // The wait lets a clock tick in flight finish; without sync parts none is.
    if (!LocatorStartsScenes()) Pause(1000);
  }
  // With scenes 0 and 1 hidden and 2 visible, first becomes 2 and position 0 starts scene 2. If
  // all are hidden it stays -1 and the call fails, even when a position was given.
  short first = -1;
  for (short i = 0; i < m_content->GetSceneCount(); ++i) {
    TlRtScene* s = m_content->GetSceneAt(i);
    if (s != nullptr && !s->IsHide()) {
      first = i;
      break;
    }
  }
  // Undoes what was set up above, so each failure from here on must leave through it; a plain
  // return would keep the busy flag set and the clock ignored.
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
  // A negative answer is treated as no scene at all, instead of playing whichever scene was
  // current before.
  TlRtScene* scene = set < 0 ? nullptr : m_content->GetCurrentScene();
  if (scene == nullptr) {
    LOC_LOG(fn, "SCENE Ptr is NULL [%d/%d]\n", scenePosition, m_content->GetSceneCount());
    return fail();
  }
  // Stamped before the hand-over, so the sync parts receive a scene whose time begins now.
  scene->SetStartedTime(plat::TickCount());
  BodyDigest digest;
  {
    std::lock_guard<std::mutex> t(m_textLock);
    digest = m_playlistDigest;
  }
  HandToSync(m_content->GetContentType() == RT_CONTENT_PLAYLIST ? &digest : nullptr);
  // The new scene's sources start before the retired ones are dropped; the other way round the
  // screen would go empty between two layouts.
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
  // With single media playing, the content tree is left alone and the call reports success.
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
  // Reached with a tree only in single media mode, since a successful StopAndFree has already
  // freed it.
  if (m_content) m_content->SetLockToData(false);
  return ok;
}

void LayoutLocator::SetEditMode(bool on) { SwitchEditMode(on); }

bool LayoutLocator::SwitchEditMode(bool on) {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  // The sync parts are told on each call, even when the mode is already as asked; the return value
  // says whether this locator's own flag changed.
  if (m_sync) m_sync->SetEditMode(on);
  if (on) {
    if (m_editMode) return false;
    m_editMode = true;
    return true;
  }
  if (!m_editMode) return false;
  m_editMode = false;
  // Leaving edit mode restarts the scene's time, so the time spent editing does not count as play
  // time.
  if (m_content)
    if (TlRtScene* s = m_content->GetCurrentScene()) s->SetStartedTime(plat::TickCount());
  return true;
}

// m_wallId is the id wanted, m_syncWallId the last one passed on. Both begin at 255; after
// SetWallID(3) the first call tells the sync parts and the agent, and the next one returns at
// once.
void LayoutLocator::UpdateWallID() {
  uint16_t wall = m_wallId.load();
  if (m_syncWallId.load() == wall) return;
  m_syncWallId = wall;
  {
    std::lock_guard<std::recursive_mutex> g(m_contentLock);
    if (m_sync) m_sync->SetWallID(wall);
  }
  // Sent after the content lock is left, as the agent's window may keep the call waiting.
  SendWallIDUpdateNotice2TlAgent(wall);
}

bool LayoutLocator::SendWallIDUpdateNotice2TlAgent(uint16_t wallId) {
  const char* fn = "LayoutLocator::SendWallIDUpdateNotice2TlAgent";
  CConfigManager cfg;
  // Written before the notice goes out, because the notice is built from its code alone and does
  // not carry the wall id. If the configuration cannot be opened, the notice is still sent.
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
  // Reports only whether the notice was sent, not whether the id was stored.
  return sent;
}
