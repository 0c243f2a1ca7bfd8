#pragma once
// One source of a media builder: a media graph feeding the compositor (media file,
// in-memory picture, network stream), a picture file attached to the compositor as it is,
// or a display-control client that switches a display's own input (display input,
// matrix-switcher input). Built, run, positioned and kept in step with the wall here.
#include <TlHResult.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <graphsmith/MediaGraph.h>
#include <graphsmith/compositor/MultiVMR9.h>

class KPXHdlr;

namespace graphsmith {

class MediaBuilder;

enum _MediaSrcType : int32_t {
  MEDTP_None = 0,
  MEDTP_MediaFile = 1,
  MEDTP_ImageFile = 2,
  MEDTP_MemoryImage = 3,
  MEDTP_InputSource = 4,
  MEDTP_NetworkStream = 8,
  MEDTP_MatrixSwitcher = 9,
};

enum _MediaState : int32_t {
  MEDST_Stopped = 0,
  MEDST_Loaded = 1,
  MEDST_Running = 2,
  MEDST_Paused = 3,  // also when found complete
};

enum ActionsOnClock : int32_t {
  AOC_ReserveStopGraph = 0,
  AOC_StopGraph = 1,
  AOC_StartGraph = 2,
};

// Exactly "UDP" and "RTP" (letter case counts); anything else, an empty text included,
// is TLP_None, which the network source receives as RTP.
TL_STREAMING_PROTOCOL TLPStr2Enum(std::string_view text);

struct SIZE {
  long cx = 0;
  long cy = 0;
};

// The clock sources count positions in: milliseconds that wrap like the system tick
// count, and the pause between state queries. Tests put a clock of their own.
struct TickSource {
  std::function<uint32_t()> now;
  std::function<void(uint32_t ms)> sleep;
  static TickSource System();
};

// Hands a job to a thread of the builder; false when it was not taken.
using ControlPoster = std::function<bool(std::function<void()>)>;

class MediaSubGraph : public std::enable_shared_from_this<MediaSubGraph> {
 public:
  // Run and Pause ask the graph at most this many times, each followed by a state wait.
  static constexpr int kStateTries = 6;
  static constexpr int kRunStateWaitMs = 2000;
  // Stop waits for the end of the stream and the stopped state for at most this long
  // in all; taking a graph apart waits as long for the stopped state.
  static constexpr uint32_t kStopWaitBudgetMs = 10000;
  static constexpr int kStopStateWaitMs = 100;
  static constexpr int kStopStateTries = 100;
  // Parameter texts of display-control sources: at most this many characters.
  static constexpr size_t kInputParamMax = 19;
  // A picture made in memory is repeated as frames of this length (100-ns units).
  static constexpr int64_t kMemoryPictureFrameLength = 400000;
  static constexpr int kNetworkReadyTimeOutMs = 10000;
  // A source started at a wall time reads position 0 until then, at most this long.
  static constexpr uint32_t kTimedStartAheadMaxMs = 60000;

  MediaSubGraph();
  virtual ~MediaSubGraph();
  MediaSubGraph(const MediaSubGraph&) = delete;
  MediaSubGraph& operator=(const MediaSubGraph&) = delete;

  // Engine, clock and control thread; set before the build (the builder does).
  void SetGraphFactory(std::shared_ptr<IMediaGraphFactory> factory);
  void SetTickSource(TickSource time);
  // Where stream restarts run; without one they run on the thread of the clock tick.
  void SetControlPoster(ControlPoster poster);

  // Media file or picture file. An empty path view without data counts as none.
  HRESULT BuildAndRender(std::string_view path, std::shared_ptr<IMultiVMR9Wizard> wizard,
                         std::shared_ptr<IMultiVMR9MixerControl> mixer, bool skipFileCheck, int volume);
  // Picture in memory (24 bits a pixel, bottom-up), read from *pixels for every frame.
  HRESULT BuildAndRender(SIZE size, uint8_t** pixels, std::shared_ptr<IMultiVMR9Wizard> wizard);
  // Network stream.
  HRESULT BuildAndRender(std::string_view address, std::string_view protocol, int port,
                         std::shared_ptr<IMultiVMR9Wizard> wizard);
  // Display input: keeps the id it has (given by the builder).
  HRESULT BuildAndRender(std::string_view ip, int port, std::string_view inputParam, bool wallMode);
  // Matrix-switcher input with the id its caller obtained.
  HRESULT BuildAndRender(std::string_view ip, int port, std::string_view inputParam, bool wallMode, DWORD id);
  HRESULT DestroyGraph();

  HRESULT Run();
  // Run, with the position the source stands at due at wall time wallNs (plat::WallNs()):
  // a media file's graph is timed so; a source that counts its position counts from wallNs.
  HRESULT RunAt(int64_t wallNs);
  HRESULT Pause();
  HRESULT Stop(bool bNeedMSStop);
  // The graph's state after a 20 ms wait, as its number; 0 without a graph.
  HRESULT GetState();

  HRESULT GetCurrentPosition(LONGLONG* pos);
  HRESULT SetCurrentPosition(LONGLONG pos);
  HRESULT SetPositions(LONGLONG start, LONGLONG stop);
  HRESULT GetStopPosition(LONGLONG* stop);
  LONGLONG GetDuration();
  HRESULT SetDuration(DWORD ms);
  bool IsComplete();
  bool ResetMediaPosition();
  HRESULT SetTime(LONGLONG pos);
  HRESULT GetTimes(LONGLONG& current, LONGLONG& stop);
  HRESULT SetClockDelta(LONGLONG delta);

  bool CheckRtpSync(std::string* address, int* port);
  void RTPSyncArrived(std::string_view address, int port);
  void ClockArrived(LONGLONG& tick);

  DWORD GetID() const { return m_dwID; }
  _MediaSrcType GetMediaType() const { return m_eMediaType.load(); }
  _MediaState GetMediaState() const { return m_eMediaState.load(); }
  std::string GetPath() const;
  LONGLONG GetMaxPlayPosDiff() const { return m_llMaxPlayPosDiff.load(); }
  void SetMaxPlayPosDiff(LONGLONG diff) { m_llMaxPlayPosDiff.store(diff); }
  DWORD GetDurationMs() const { return m_dwDuration.load(); }
  bool GetWallMode() const { return m_bWallMode; }
  std::string GetInputParam() const;

 private:
  friend class MediaBuilder;

  void ReserveActionOnClock(ActionsOnClock action);
  void RunReservedAction(LONGLONG& tick);
  void ResetAORSFlags();
  // A reserved stop or start, wherever it runs; then the next step is reserved.
  void DoReservedAction(ActionsOnClock action, LONGLONG tick);
  // The builder is done with this source: reserved work still queued does nothing.
  void Retire();

  HRESULT BuildDisplayControl(std::string_view ip, int port, std::string_view inputParam, bool wallMode);
  HRESULT Start(const int64_t* wallNs);
  HRESULT RunGraph(const int64_t* wallNs);
  // Milliseconds counted since m_dwStartTick; 0 while that lies ahead (a timed start).
  uint32_t ElapsedMs(uint32_t start) const;
  HRESULT StopDisplay(bool matrix);
  uint32_t Now() const { return m_time.now(); }
  bool HasGraphControl() const;

  std::atomic<_MediaSrcType> m_eMediaType{MEDTP_None};
  std::shared_ptr<IMediaGraph> m_pGraph;
  std::atomic<_MediaState> m_eMediaState{MEDST_Stopped};
  std::unique_ptr<KPXHdlr> m_pDisplayCtrl;
  std::string m_szInputParam;
  // Serialises builds and position reads and writes.
  mutable std::recursive_mutex m_csBuild;
  // Serialises runs, pauses, stops and builds, wherever they are called from.
  std::recursive_mutex m_csControl;
  std::string m_szPath;
  DWORD m_dwID = 0;
  LONGLONG m_llClipStart = 0;
  LONGLONG m_llClipEnd = 0;
  std::atomic<uint32_t> m_dwStartTick{0};
  std::atomic<uint32_t> m_dwDuration{0};
  bool m_bWallMode = false;
  std::shared_ptr<IMultiVMR9Wizard> m_pWizard;
  std::shared_ptr<IMultiVMR9MixerControl> m_pMixer;
  std::shared_ptr<IVideoSink> m_pSink;
  std::shared_ptr<IPsiParserControl> m_pPsiParser;
  std::shared_ptr<INetSourceControl> m_pSrcFilterCtrl;
  std::atomic<bool> m_bRestartRequested{false};
  std::atomic<bool> m_bDeltaNoted{false};
  TL_STREAMING_PROTOCOL m_eProtocol = TLP_None;
  std::mutex m_csActions;
  std::array<bool, 3> m_abReservedAction{};
  bool m_bActionBusy = false;  // a reserved stop or start is on its way (under m_csActions)
  std::atomic<LONGLONG> m_llMaxPlayPosDiff{0};

  std::shared_ptr<IMediaGraphFactory> m_pFactory;
  TickSource m_time;
  ControlPoster m_poster;
  std::atomic<bool> m_bRetired{false};
};

}  // namespace graphsmith
