#pragma once
// Media sub-graphs on GStreamer, shared by the files of this folder only. Every graph is
// built element by element, its demuxer's streams linked to a parser and decoder chosen by
// their caps among the installed elements as they appear: decoders picked by a generic bin
// lost frames of network streams, and pipelines parsed from text never showed a frame after
// a restart.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graphsmith/GsDiag.h"
#include "graphsmith/MediaGraph.h"

namespace graphsmith::gstgraph {

using diag::Debug;

// A PC that hands over no frame in time for this long hands over a late one: it shows its
// latest picture rather than none.
constexpr gint64 kLateShowNs = 1000 * 1000 * 1000;

// Waits after a seek for the new first frame.
constexpr int kSeekWaitMs = 5000;

// A file this far behind catches up by a seek: shifting its clock would make the decoder
// work through every frame in between before it shows the right one.
constexpr gint64 kSeekAheadNs = 1000 * 1000 * 1000;

// A file's frames go to the compositor ahead of their time, which holds them and shows
// each when it is due, so a late wake-up of the streaming thread on a busy PC does not make
// a late frame: kHandOverEarlyNs ahead, but no more than kHandOverFrames frames, which the
// compositor's queue of a stream holds besides the frame due now. A file's clock runs
// kHandOverEarlyNs ahead of its frames (a frame is due that long after its running time
// comes), so its sinks wait for no running time before the start.
constexpr gint64 kHandOverEarlyNs = 100 * 1000 * 1000;
constexpr gint64 kHandOverFrames = 4;
inline gint64 HandOverEarlyNs(gint64 frameNs) {
  return frameNs > 0 && kHandOverFrames * frameNs < kHandOverEarlyNs ? kHandOverFrames * frameNs : kHandOverEarlyNs;
}

// The clock every pipeline runs on: it reads wall time (plat::WallNs(), this PC's monotonic
// clock mapped onto the clock master's time), the time the PCs of a wall share and the
// compositor shows frames by, so a step of this PC's calendar clock moves no frame. One
// instance for all pipelines.
GstClock* WallClock();
inline gint64 WallClockNs() { return static_cast<gint64>(gst_clock_get_time(WallClock())); }

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) gst_object_unref(p);
  }
};
template <class T>
using GstPtr = std::unique_ptr<T, ObjectUnref>;

inline int64_t To100ns(gint64 ns) { return ns / 100; }
inline gint64 ToNs(int64_t hundreds) { return hundreds * 100; }

// An element of the factory; null (and logged) when it is not installed.
GstElement* Make(const char* factory);
bool HasProperty(GstElement* e, const char* name);

class GstGraph : public IMediaGraph {
 public:
  enum class Kind { File, Picture, Network };

  GstGraph(Kind kind, std::shared_ptr<IVideoSink> sink);
  ~GstGraph() override;

  GstElement* Pipeline() const { return pipe_; }
  bool Live() const { return kind_ == Kind::Network; }

  // ---- Building (GstSubGraphChains.cpp)

  bool AddRow(const std::vector<GstElement*>& row);
  static void SyncRow(const std::vector<GstElement*>& row);
  GstElement* MakeVideoSink();
  static GstPadProbeReturn OnAllocation(GstPad*, GstPadProbeInfo* info, gpointer);
  bool AddVideoEnd(GstElement* from);
  void LinkPad(GstPad* pad);
  bool LinkChain(GstPad* pad, GstCaps* caps, bool video);
  std::string SourceName();
  static bool Drop(const std::vector<GstElement*>& row);
  void RemoveRow(std::vector<GstPtr<GstElement>> row);
  static bool LinkPadTo(GstPad* pad, GstElement* e);
  void Discard(GstPad* pad);

  // ---- Start and state (GstSubGraph.cpp)

  void PadsComplete();
  HRESULT Preroll();

  HRESULT Run() override;
  HRESULT RunAt(int64_t wallNs) override;
  HRESULT Pause() override;
  HRESULT Stop() override;
  HRESULT GetState(int timeoutMs, GraphState* state) override;
  HRESULT WaitForCompletion(int timeoutMs) override;
  HRESULT SetVolume(long hundredthsDb) override;
  HRESULT TearDown() override;

  // ---- Positions and clock (GstSubGraphTimeline.cpp)

  HRESULT GetPositions(int64_t* current, int64_t* stop) override;
  HRESULT GetStopPosition(int64_t* stop) override;
  HRESULT GetDuration(int64_t* duration) override;
  HRESULT SetPositions(const int64_t* current, const int64_t* stop) override;
  HRESULT AdjustClock(int64_t delta) override;
  void WatchTimeline(GstElement* tail);
  static GstPadProbeReturn OnTimelineEvent(GstPad*, GstPadProbeInfo* info, gpointer data);

 private:
  static HRESULT FromChange(GstStateChangeReturn r);
  void ClearEnd();
  void ResumeStopped();
  void CountRunningTime();
  bool PositionAt(gint64 runningNs, gint64* out);
  void SetHandOver();
  gint64 EndNs();
  bool SeekNs(gint64 startNs, gint64 stopNs);
  gint64 LiveRunningNs();
  bool ClockPosition(gint64* out);
  bool GridTime(GstClockTime pts, int64_t* at);
  gint64 GridShift(gint64 deltaNs);
  void ApplyOffset();
  bool TooLate(int64_t presentNs, GstSample* sample);
  void Push(GstSample* sample, bool atOnce);
  static GstFlowReturn OnSample(GstAppSink* sink, gpointer self);
  static GstFlowReturn OnPreroll(GstAppSink* sink, gpointer self);
  static GstBusSyncReply OnBus(GstBus*, GstMessage* msg, gpointer data);

  Kind kind_;
  std::shared_ptr<IVideoSink> sink_;
  GstElement* pipe_ = nullptr;
  // Serialises state changes and seeks (the builder's control thread and its callers).
  std::mutex control_;
  // Guards the flags below and the elements the streaming threads add.
  std::mutex mu_;
  std::condition_variable cv_;
  bool eos_ = false;
  bool error_ = false;
  bool padsDone_ = false;
  bool hasVideo_ = false;
  bool hasAudio_ = false;
  double gain_ = 1.0;
  gint64 offsetNs_ = 0;
  // A file's own timeline (before the clock shift) and its frame grid.
  GstSegment segment_{};
  bool haveSegment_ = false;
  gint64 frameNs_ = 0;
  GstClockTime gridBase_ = GST_CLOCK_TIME_NONE;
  bool needSnap_ = true;
  bool onGrid_ = false;
  gint64 deliveredNs_ = -1;  // where the last frame the decoder delivered stands
  GstPtr<GstElement> volume_;
  GstPtr<GstElement> videoSink_;  // a file's appsink, which hands frames over early
  GstPtr<GstPad> videoPad_;
  GstPtr<GstPad> audioPad_;
  GstPtr<GstPad> videoHead_;  // where a demuxer stream enters its chain
  GstPtr<GstPad> audioHead_;
  std::string videoCodec_;
  std::string audioCodec_;
  // The elements of each kind's chain (a reference each), so a chain whose stream comes
  // back in another codec can be taken out.
  std::vector<GstPtr<GstElement>> videoRow_;
  std::vector<GstPtr<GstElement>> audioRow_;
  std::atomic<gint64> durationNs_{0};
  std::atomic<gint64> stopNs_{-1};
  std::atomic<gint64> resumeNs_{-1};
  std::atomic<gint64> lastPosNs_{0};
  std::atomic<gint64> handedNs_{0};  // wall time of the last frame handed to the compositor
};

// The demuxer's signals, the type finder's, and the demuxer a file's head shows
// (GstSubGraphChains.cpp).
void OnDemuxPad(GstElement*, GstPad* pad, gpointer data);
void OnNoMorePads(GstElement*, gpointer data);
void OnHaveType(GstElement* typefind, guint, GstCaps* caps, gpointer data);
GstElement* DemuxerForFile(const std::string& path);

// Marks the pictures a file's video decoder made from damaged data corrupted, so the sink
// keeps them from the wall (GstDecodeDamage.cpp).
void WatchForDamage(GstElement* decoder, const std::string& source);

}  // namespace graphsmith::gstgraph
