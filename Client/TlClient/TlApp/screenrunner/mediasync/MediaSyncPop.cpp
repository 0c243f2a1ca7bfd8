// The media sync's proof-of-play records and notices.
#include "mediasync/MediaSync.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>

#include <graphsmith/MediaBuilder.h>
#include <hostkit/NetworkMgr.h>
#include <hostkit/SystemMgr.h>
#include <platform/Bytes.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Text.h>
#include <platform/Time.h>
#include <platform/WindowBus.h>
#include <picstream/StreamReceiver.h>
#include <settingstore/CConfigManager.h>

#include "ScreenrunnerConfig.h"
#include "mediasync/MediaEffecter.h"
#include "mediasync/MediaSyncInternal.h"

namespace mediasync {

using namespace graphsmith;
using namespace wallsync;
using namespace detail;

// ---- Proof of play ----

void MediaSync::QueuePopMessage(TlRtMediaSource* source, TlRtScene* scene, TlRtScreen* screen) {
  // The record is built in full here and handed to the queue only at the end, so a play that turns
  // out too short is dropped with the unique_ptr.
  auto m = std::make_unique<PopMessage>();
  TlRtContent* content = m_pContent.load();
  graphsmith::MediaBuilder* b = m_pBuilder.load();
  uint32_t lengthMs = 0;
  // With source, scene and screen all given, the record describes a scene's media. If one of them
  // is null, it describes the single media file published to the builder instead.
  if (source != nullptr && scene != nullptr && screen != nullptr) {
    source->GetFileID(m->fileId);
    source->GetFilename(m->fileName);
    m->startTime = source->GetMediaStartTime();
    m->sceneIndex = scene->GetIndex();
    m->mediaContentsId = screen->GetMediaContentsID();
    m->syncGroup = screen->GetSyncGroupID();
    // A playlist reports the monitor count of the whole content, other content only the scene's
    // count for this screen's sync group.
    m->monitors = content != nullptr && content->GetContentType() == RT_CONTENT_PLAYLIST
                      ? content->GetNoOfMonitors()
                      : scene->GetSyncGroupIdCount(screen->GetSyncGroupID());
    // A clip end before its start gives 0, since the unsigned subtraction would wrap to a huge
    // length. Types other than video and image keep 0 as well.
    if (source->GetType() == MST_VIDEO)
      lengthMs = source->GetClipEnd() >= source->GetClipStart() ? source->GetClipEnd() - source->GetClipStart() : 0;
    else if (source->GetType() == MST_IMAGE)
      lengthMs = source->GetDuration();
  } else {
    uint32_t id;
    {
      // Id and start time are read under one lock, so that they belong to the same single media.
      std::lock_guard<std::mutex> g(m_singleLock);
      id = m_nSingleId;
      m->startTime = m_nSingleStart;
    }
    if (b != nullptr) {
      m->fileId = b->GetPublishedMediaFileID();
      m->fileName = b->GetPublishedMediaFileName();
      LONGLONG d = 0;
      // The builder counts in units of 100 ns: 50,000,000 / 10,000 gives 5000 ms. A failed call or
      // a duration of zero leaves the length at 0.
      if (b->GetDuration(id, &d) >= 0 && d > 0) lengthMs = static_cast<uint32_t>(d / 10000);
    }
    m->sceneIndex = 0;
    m->mediaContentsId = 0;
    m->syncGroup = 1;
    m->monitors = content ? content->GetNoOfMonitors() : 0;
  }
  // This is the media's own length, not the time it was on screen; that follows from the start and
  // end times.
  m->duration = FormatDuration(lengthMs);
  if (content != nullptr) {
    content->GetName(m->contentName);
    content->GetContentID(m->contentId);
  }
  {
    std::lock_guard<std::mutex> g(m_textLock);
    m->hostName = m_host;
    m->macText = m_mac;
    m->localAddress = m_ip;
  }
  m->endTime = TimeNow();
  int64_t played = m->endTime - m->startTime;
  // Whole seconds are compared: a start of 100 and an end of 102 give 2 and no record, an end of
  // 103 gives one.
  if (played > 2) {
    m_pPop->PushPopMessage(std::move(m));
  } else {
    plat::DebugPrintf("Stop writing POP Msg..  Total play time is only ( %d )Seconds !! \n", static_cast<int>(played));
  }
}

bool MediaSync::SendPopNotice(TlRtMediaSource* source) {
  TlRtContent* content = m_pContent.load();
  if (source == nullptr || content == nullptr) return false;
  std::string id, name;
  source->GetTypeGUID(id);
  source->GetFilename(name);
  // Cuts at the first dot, not the last: "spot.v2.mp4" becomes "spot". A name that starts with a
  // dot becomes empty and is refused below.
  if (size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  if (id.empty() || name.empty()) return false;
  const bool sent =
      SendProofOfPlayNotice(MakeProofOfPlayRecord(id, name, content->GetTLLStartedTime(), plat::GetLocalTime()));
  // Comes after the record has taken the old started time, and runs whether or not the notice was
  // sent.
  content->SetTLLStartedTime();
  return sent;
}

bool SendProofOfPlayNotice(const ProofOfPlayRecord& record) {
  plat::Hwnd agent = plat::FindWindow(kSignageAgentTitle);
  // Both windows must exist, or nothing is sent, even though the data goes to the agent's window
  // alone.
  if (agent == 0 || plat::FindWindow(kSignageAgentHelperTitle) == 0) return false;
  const bool sent = plat::SendCopyData(agent, 0, kProofOfPlayDataType, record.data(), record.size(), kNoticeTimeoutMs);
  if (sent)
    MS_LOG("\n==============>>>>>>>> SEND POP MSG <<<<<<<<<===============\n\n");
  else
    MS_LOG("%s()-#%d: proof-of-play notice not taken by the agent within %d ms\n", "SendProofOfPlayNotice", __LINE__,
           kNoticeTimeoutMs);
  return sent;
}

}  // namespace mediasync
