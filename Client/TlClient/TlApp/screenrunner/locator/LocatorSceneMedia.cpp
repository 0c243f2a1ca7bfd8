// The layout locator's own playing of scene media, for a player whose media sync does not
// run, and the single file it loads for the single media.
#include "LayoutLocator.h"

#include <graphsmith/MediaBuilder.h>
#include <platform/Paths.h>

#include "LocatorLog.h"
#include "mediasync/MediaEffecter.h"
#include "mediasync/MediaPlayControl.h"
#include <picstream/StreamReceiver.h>

namespace fs = std::filesystem;
using graphsmith::DWORD;
using graphsmith::LONGLONG;
using graphsmith::_NORMALIZEDRECT;

// ---- scene media played by the locator itself ----

bool LayoutLocator::LoadFileMedia(std::string_view path, uint32_t* id) {
  const char* fn = "MediaPlayControl::LoadFileMedia";
  if (m_builder == nullptr) {
    LOC_DBG(fn, "Media Builder is NULL.\n");
    return false;
  }
  // Names of one or two characters are refused before the path mapping and the builder see them.
  // On this and the other failure returns *id keeps the caller's value, which is why callers start
  // it at 0 and can read 0 as "nothing was loaded".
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
  // The published name and ID are both cut from the mapped path: for /data/A1/clip.mp4 the name is
  // clip.mp4 and the ID is A1, the name of the folder that holds the file. They are set after
  // AddSource succeeds, so a failed load leaves the earlier published names in place.
  fs::path p(file);
  m_builder->SetPublishedMediaFileName(p.filename().string());
  m_builder->SetPublishedMediaFileID(p.parent_path().filename().string());
  *id = got;
  return true;
}

// Loads one picture or video into the builder and hands back its id, without placing, playing or
// showing it; those steps stay with the caller. The screen may be null, the source is checked for
// null here, and *id is written only on success.
bool LayoutLocator::LoadSceneSource(TlRtScreen* screen, TlRtMediaSource* source, short zOrder, uint32_t* id) {
  const char* fn = "MediaPlayControl::LoadFileMedia";
  if (m_builder == nullptr || source == nullptr) return false;
  if (!locatorlog::IsFileKind(source->GetType())) {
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
  // The path is built from the file ID and the name together. An empty result means the pair does
  // not stay inside the contents folder, and nothing is loaded then.
  std::optional<fs::path> path = ContentsPath(fileId, name);
  if (!path) {
    LOC_LOG(fn, "refused media name [%s\\%s]: outside the contents folder\n", fileId.c_str(), name.c_str());
    return false;
  }
  LOC_LOG(fn, "Loading Media[%s]\n", path->c_str());
  // The rotation is set on the builder and not on a source id, so it has to come before AddSource.
  // With a null screen the builder keeps the rotation that was set last.
  if (screen != nullptr) m_builder->SetContentRotation(static_cast<DWORD>(screen->GetContentRotationAngle()));
  DWORD got = 0;
  HRESULT hr = m_builder->AddSource(path->string(), got, zOrder, false, source->GetVolume());
  if (hr < 0) {
    LOC_LOG(fn, "Can't Load Media[0x%08X]\n", static_cast<unsigned>(hr));
    return false;
  }
  // The clip limits are widened to 64 bits before they are multiplied: a start of 250000 becomes
  // 2500000000, which a signed 32-bit value cannot hold.
  if (source->GetType() == MST_VIDEO) {
    m_builder->SetPositions(got, static_cast<LONGLONG>(source->GetClipStart()) * 10000,
                            static_cast<LONGLONG>(source->GetClipEnd()) * 10000);
  } else if (source->GetDuration() > 0) {
    // Only a picture gets here, since the kind check above lets nothing but pictures and videos
    // pass. A duration of 0 is not handed on.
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
  // The same rectangle serves as source and destination, so the whole picture, 0 to 1 in both
  // directions, fills the whole window.
  _NORMALIZEDRECT full{0.f, 0.f, 1.f, 1.f};
  if (m_builder->SetVideoPosition(id, &full, &full, 0, 0) < 0) {
    // A source that cannot be placed is stopped but stays in the builder under its id; deleting it
    // is up to the caller, as DisposeIdleContent does.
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
    // A screen that already has a rendering id is passed over, so a second call does not load its
    // media twice. Z-order -1 marks a screen that ChangeVideoPositions has taken off the display.
    if (screen == nullptr || screen->GetRenderingID() != 0 || screen->GetZOrder() == -1) continue;
    TlRtMediaContents* group = m_content->GetMediaContents(screen->GetMediaContentsID());
    TlRtMediaSource* source = group ? group->GetCurrentMediaSource() : nullptr;
    uint32_t id = 0;
    if (!LoadSceneSource(screen, source, screen->GetZOrder(), &id)) continue;
    // The id is stored before placing and playing are tried. If either fails, DeleteSceneMedia
    // still finds the source through the screen and can remove it.
    screen->SetRenderingID(id);
    if (SetVideoPosition(id, m_content.get(), screen) && m_builder->Play(id) >= 0) {
      m_builder->Show(id, true);
      // The source cannot be null here, because LoadSceneSource returns false for a null one and
      // the loop has then moved on.
      source->SetFlagMedLoaded(true);
    }
  }
  m_builder->SortZOrder();
}

bool LayoutLocator::StopSceneMedia(TlRtScene* scene, bool needMSStop, bool deleteNow) {
  // Media that the locator started itself is known only through the screens' rendering ids and is
  // taken down here; otherwise the play control stops it, together with the effects and stream
  // receivers.
  if (LocatorStartsScenes()) return DeleteSceneMedia(scene, deleteNow);
  return mediasync::MediaPlayControl::StopSceneMedia(m_effects.load(), m_builder, m_receivers.load(), scene,
                                                     m_content.get(), needMSStop, deleteNow);
}

// Returns true when at least one screen had a source to take down. With deleteNow the sources
// leave the builder at once; without it they are stopped and their ids kept on the screens until
// DropPrevious deletes them.
bool LayoutLocator::DeleteSceneMedia(TlRtScene* scene, bool deleteNow) {
  if (m_builder == nullptr || !m_content || scene == nullptr) return false;
  int stopped = 0;
  for (short i = 0; i < scene->GetScreenCount(); ++i) {
    TlRtScreen* screen = scene->GetScreen(i);
    if (screen == nullptr) continue;
    TlRtMediaContents* group = m_content->GetMediaContents(screen->GetMediaContentsID());
    // Must be read before the playlist position is reset below: the kind handed to ForgetSource
    // has to be that of the source that was playing, not of the first one in the list.
    TlRtMediaSource* source = group ? group->GetCurrentMediaSource() : nullptr;
    uint32_t id = screen->GetRenderingID();
    // The next run of the scene starts its playlists from their first source.
    if (group != nullptr) group->SetCurrentSourcePosition(0);
    if (id == 0) continue;
    ForgetSource(id, source != nullptr ? source->GetType() : MST_NONE);
    if (deleteNow) {
      m_builder->DeleteSource(id, false);
    } else {
      m_builder->Stop(id);
      screen->SetRenderingPrevID(id);
    }
    screen->SetRenderingID(0);
    if (source != nullptr) {
      source->SetFlagMedLoaded(false);
      // The alternative image is a second builder source with an id of its own. It is deleted at
      // once, even when the main source is only stopped.
      if (source->IsAltImgLoaded()) {
        m_builder->DeleteSource(source->GetAltImgRenderingID(), false);
        source->SetFlagAltImgLoaded(false);
      }
    }
    ++stopped;
  }
  return stopped > 0;
}

// Second half of a DeleteSceneMedia call made without deleteNow: removes the stopped sources from
// the builder. Each id is cleared after its deletion, so a repeated call finds nothing to do.
void LayoutLocator::DropPrevious(TlRtScene* scene) {
  if (scene == nullptr || m_builder == nullptr) return;
  for (short i = 0; i < scene->GetScreenCount(); ++i) {
    TlRtScreen* screen = scene->GetScreen(i);
    if (screen == nullptr || screen->GetRenderingPrevID() == 0) continue;
    m_builder->DeleteSource(screen->GetRenderingPrevID(), false);
    screen->SetRenderingPrevID(0);
  }
}

void LayoutLocator::ForgetSource(uint32_t id, MediaSourceType kind) {
  if (id == 0) return;
  // Effects and receivers are kept per builder id, so an entry left behind would outlive its
  // source. The pointer is loaded once into a local, so the null test and the call use the same
  // value.
  if (mediasync::EffecterManager* effects = m_effects.load()) effects->Remove(id);
  if (kind == MST_QUORVEL || kind == MST_STREAMREPEATER)
    if (picstream::StreamReceiverManager* receivers = m_receivers.load()) receivers->DeleteReceiver(id);
}

bool LayoutLocator::LoadAnySource(TlRtScreen* added, TlRtMediaSource* source, int16_t mcId, short zOrder,
                                  uint32_t* id) {
  const char* fn = "LayoutLocator::ChangeVideoPositions";
  // The screen is not tested for null: the stream kinds read its rotation directly, so a caller
  // must pass one.
  if (m_builder == nullptr || source == nullptr) return false;
  std::string addr;
  {
    // The address is copied under the text lock, which is then let go, so the lock is not held
    // while a source loads.
    std::lock_guard<std::mutex> g(m_textLock);
    addr = m_ipAddress;
  }
  switch (source->GetType()) {
    case MST_IMAGE:
    case MST_VIDEO:
      return LoadSceneSource(added, source, zOrder, id);
    case MST_QUORVEL:
    case MST_STREAMREPEATER:
      m_builder->SetContentRotation(static_cast<DWORD>(added->GetContentRotationAngle()));
      return m_playControl.LoadIPStreamMedia(id, "", m_builder, m_receivers.load(), source, zOrder, addr, -1);
    case MST_CONTENTSTREAM:
      m_builder->SetContentRotation(static_cast<DWORD>(added->GetContentRotationAngle()));
      return m_playControl.LoadRtpStreaming(m_builder, id, source, zOrder);
    case MST_MATRIXSWITCHER:
      // A switcher input's builder id is its group's id.
      *id = static_cast<uint32_t>(mcId);
      LOC_LOG(fn, "LoadMatrixSwitcherSource MCID [%d] Rendering ID [%u]\n", mcId, *id);
      return m_playControl.LoadMatrixSwitcherSource(m_builder, source, m_matSwitch.load(), addr, added,
                                                    m_content.get(), *id);
    default:
      // Kinds not named above are treated as inputs of the display itself.
      return m_playControl.LoadInputSource(m_builder, id, addr, source, added, m_content.get());
  }
}

void LayoutLocator::RetireSceneMedia(TlRtScene* scene) {
  for (short i = 0; i < scene->GetScreenCount(); ++i) {
    TlRtScreen* screen = scene->GetScreen(i);
    if (screen == nullptr || screen->GetRenderingID() == 0) continue;
    // The sources stay in the builder while their screens already count as unloaded, so the scene
    // can be started afresh before DropRetired deletes the old ones. The scene must not be null.
    m_retired.push_back(screen->GetRenderingID());
    screen->SetRenderingID(0);
  }
}

void LayoutLocator::DropRetired() {
  for (uint32_t id : m_retired)
    if (m_builder != nullptr) m_builder->DeleteSource(id, false);
  // The list is emptied even when there is no builder, so the ids cannot be used against a later
  // one.
  m_retired.clear();
}
