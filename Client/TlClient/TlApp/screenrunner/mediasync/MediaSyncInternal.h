#pragma once
// What the media sync's files share: its log macros, timings and source kinds.
#include <cstdint>

#include <layoutcore/TlRtMediaContents.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>

namespace mediasync::detail {

inline constexpr int kLogLevel = 5;
inline constexpr const char* kStep = "MediaSync::PlayNextMedia";
// How long after a scene's agreed show instant a step may begin loading its sources and still
// start them at that instant (their loads may take longer).
inline constexpr int64_t kShowAtWindowNs = 2000LL * 1000 * 1000;
// How long after a step's sources start no source of the next scene is loaded ahead: the
// loads ahead would take the processor from their first frames.
inline constexpr int64_t kPreloadSettleNs = 500LL * 1000 * 1000;
// How long after its start a video waits before it follows the others' positions.
inline constexpr uint32_t kVideoSyncHoldMs = 300;
// How far before its end a video that follows a peer's ended one is put (100-ns units).
inline constexpr int64_t kLastFramesLead = 200 * 10000;
// A scene that runs as long as its video moves its start to the video's when that lies this
// much after the scene's (a tick count and a position read apart differ by a little), and
// up to this much: a video that started later still is caught up by the wall instead.
inline constexpr uint32_t kSceneToVideoSlackMs = 10;
inline constexpr uint32_t kSceneToVideoMostMs = 2000;

#define MS_DBG(fmt, ...) plat::DebugPrintf(fmt, ##__VA_ARGS__)
#define MS_LOG(fmt, ...)                                                              \
  do {                                                                                \
    plat::DebugPrintf(fmt, ##__VA_ARGS__);                                            \
    plat::LdLogWriter::Printf("MediaSync", __LINE__, kLogLevel, fmt, ##__VA_ARGS__); \
  } while (0)

inline bool IsFileKind(MediaSourceType k) { return k == MST_IMAGE || k == MST_VIDEO; }
inline bool IsPicStream(MediaSourceType k) { return k == MST_QUORVEL || k == MST_STREAMREPEATER; }

inline uint32_t SourceLength(const TlRtMediaSource* s) {
  if (s->GetDuration() != 0) return s->GetDuration();
  return s->GetClipEnd() >= s->GetClipStart() ? s->GetClipEnd() - s->GetClipStart() : 0;
}


}  // namespace mediasync::detail
