// The single media of the player's screen: the idle content, a pattern picture and a
// published media, each one source in place of any layout, placed by the wall template's
// first screen or over the whole window.
#include "LayoutLocator.h"

#include <graphsmith/MediaBuilder.h>
#include <platform/Time.h>

#include "LocatorLog.h"

using graphsmith::DWORD;

void LayoutLocator::StopIdleContent(uint32_t id) {
  // Id 0 stands for no media, which lets callers pass an exchanged id without testing it first.
  if (m_builder != nullptr && id != 0) m_builder->DeleteSource(id, false);
}

void LayoutLocator::ClearSingleMedia() {
  m_singleMedia = false;
  m_templateMedia = false;
  // The exchange takes the id and clears it in one step, so the same source is not deleted twice.
  // Clearing the member alone would leave the source in the builder.
  StopIdleContent(m_singleMediaId.exchange(0));
  if (m_sync) m_sync->SetSingleMedia(0, false);
}

bool LayoutLocator::DisposeIdleContent(std::string_view path) {
  const char* fn = "LayoutLocator::DisposeIdleContent";
  // An early way out that does not wait for the content lock. It does not reserve anything:
  // ClaimBusy below decides, since the state may change between the two.
  if (m_busy) {
    plat::DebugPrintf("%s(): LayoutLocator is busy.....\n", fn);
    return false;
  }
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  if (!ClaimBusy()) return false;
  SetIgnoreClock(true);
  Pause(2000);
  // Undoes the preparations above in one place: the clock counts again, the content data is
  // unlocked and the busy claim is given back. A return that leaves out ReleaseBusy would keep the
  // locator busy for later calls.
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
  // A picture or media placed by the wall template gives way to the idle content, so its source is
  // deleted first.
  if (m_singleMedia && m_templateMedia) {
    StopIdleContent(m_singleMediaId.exchange(0));
    m_templateMedia = false;
  } else if (m_singleMedia) {
    ReleaseBusy();
    return true;
  }
  SetIgnoreClock(false);
  uint32_t id = 0;
  // The steps stop at the first failure, and id stays 0 if the load itself failed. That is how the
  // branch below tells a loaded source that cannot play, which must be deleted, from no source at
  // all.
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

// Shared path of the pattern picture and the published media. The pattern also has its path
// remembered and hides the identify number; the published media has its id stored on the
// template's screen.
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
    // The remembered path is guarded by the text lock, not by the content lock that is already
    // held, so its readers need only the text lock.
    std::lock_guard<std::mutex> t(m_textLock);
    m_lastPatternPath = path;
  }
  auto leave = [&](bool result) {
    SetIgnoreClock(false);
    if (m_content) m_content->SetLockToData(false);
    ReleaseBusy();
    return result;
  };
  // Runs before the length check, so a path of three characters or fewer still ends the single
  // media that was playing, and then returns false.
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
    // True is returned even though nothing was loaded: by now the old layout has been stopped, and
    // that is what the result reports.
    if (!LoadFileMedia(path, &id)) return leave(true);
    if (!pattern) screen->SetRenderingID(id);
    // Recorded before placing and playing are tried, so that StopPatternImage can delete the
    // source even when one of them fails.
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
  // False tells the caller that there was no single media to stop.
  if (!m_singleMedia) return false;
  // No single media plays now: the flag says so, the id names none.
  ClearSingleMedia();
  return true;
}
