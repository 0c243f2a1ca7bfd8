#pragma once
// The media engine of one player window: owns the compositor of that window, keeps one
// sub-graph per loaded source under a 32-bit id, and offers per-id play control,
// positioning, placement, effects, the wall-clock corrections, the stream re-sync fan-out
// and the ticker and identify layers. Every operation runs on the caller's thread, but
// stream restarts, which run on a control thread of the builder.
#include <TlHResult.h>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <graphsmith/MediaGraph.h>
#include <graphsmith/MediaSubGraph.h>
#include <graphsmith/compositor/MultiVMR9.h>

namespace graphsmith {

class ControlThread;

// Where the builder gets its compositor objects; the compositor library's own by default.
struct CompositorFactory {
  std::function<std::shared_ptr<IMultiVMR9Wizard>()> createWizard;
  std::function<std::shared_ptr<IMultiVMR9TMLayer>()> createTMLayer;
  std::function<std::shared_ptr<IMultiVMR9IdentifyLayer>()> createIdentifyLayer;
  static CompositorFactory Default();
};

class MediaBuilder {
 public:
  // Tolerated drift of network streams at construction, 100-ns units (30 ms).
  static constexpr LONGLONG kDefaultMpeg2SyncDelay = 300000;
  // SyncPosition thresholds, 100-ns units.
  static constexpr LONGLONG kMediaJumpBehind = 50000000;  // a media file this far behind jumps
  static constexpr LONGLONG kMediaTolerance = 30000;      // ...and this close is left alone
  static constexpr LONGLONG kCountedTolerance = 10000;    // sources counted in ticks
  // LoopSources rewinds a source this close to its end.
  static constexpr LONGLONG kLoopTail = 1000000;
  // Ids the builder gives display inputs when it has no compositor: counted down from the
  // top of the range, while the compositor counts its ids up from 1.
  static constexpr DWORD kOwnIdFirst = 0xFFFFFFFFu;
  static constexpr int kUnmanagedIds = 100;

  MediaBuilder();
  virtual ~MediaBuilder();
  MediaBuilder(const MediaBuilder&) = delete;
  MediaBuilder& operator=(const MediaBuilder&) = delete;

  // Set before Initialize and before adding sources.
  void SetCompositorFactory(CompositorFactory factory);
  // The engine that builds media-file, in-memory picture and network-stream graphs;
  // without one those sources fail with E_NOTIMPL.
  void SetGraphFactory(std::shared_ptr<IMediaGraphFactory> factory);
  void SetTickSource(TickSource time);

  HRESULT Initialize(std::shared_ptr<ICompositorWindow> window);
  HRESULT Terminate();
  void SetDisplayOnFPS();
  void SetDisplayOnZAVO();
  void SetDisplayZAVO(std::string_view text);
  void SetDisplayExt(std::string_view text);
  void SetMpeg2SyncDelay(int ms);
  LONGLONG GetMpeg2SyncDelay() const;

  // File or picture.
  HRESULT AddSource(std::string_view path, DWORD& id, short zOrder, bool skipFileCheck, int volume);
  // Picture in memory.
  HRESULT AddSource(SIZE size, uint8_t** pixels, DWORD& id, short zOrder);
  // Network stream.
  HRESULT AddSource(std::string_view address, int port, std::string_view protocol, DWORD& id, short zOrder);
  // Display input.
  HRESULT AddSource(std::string_view ip, int port, std::string_view inputParam, bool wallMode, DWORD& id);
  // Matrix-switcher input under the id the caller obtained.
  HRESULT AddSource(std::string_view ip, int port, std::string_view inputParam, bool wallMode, int reserved,
                    DWORD id);

  // Looks the id up in the list. The sub-graph handed out is safe to use only while the
  // list lock is held (as the builder's own operations do); others use WithSubGraph.
  HRESULT GetSubGraph(DWORD id, MediaSubGraph** out);
  // Runs fn on the sub-graph of id under the list lock (an in-place rebuild of a display
  // input, say); GetSubGraph's failure, else fn's answer.
  HRESULT WithSubGraph(DWORD id, const std::function<HRESULT(MediaSubGraph&)>& fn);
  HRESULT DeleteSource(DWORD id, bool bNeedMSStop);
  HRESULT DeleteAllSource();
  // Deletes every source whose id is not among the given ones (0 names no source).
  HRESULT DeleteUnmanagedSource(const DWORD (&ids)[kUnmanagedIds]);

  HRESULT Play(DWORD id);
  // Runs the source so that the position it stands at is due at wall time wallNs
  // (plat::WallNs()): every PC of a wall that plays it at the same instant shows the same
  // frame at the same time. A source late for it starts at the frame due now.
  HRESULT PlayAt(DWORD id, int64_t wallNs);
  // The compositor's hold for a scene change at one wall instant (see HoldOutput there).
  HRESULT HoldOutput(int64_t freezeAtNs, int64_t showAtNs);
  HRESULT Stop(DWORD id);
  bool IsRunning(DWORD id);
  bool IsLoaded(DWORD id);
  bool GetMediaState(DWORD id, _MediaState* state);
  bool IsComplete(DWORD id);
  HRESULT GetDuration(DWORD id, LONGLONG* duration);
  HRESULT SetDuration(DWORD id, DWORD ms);
  HRESULT GetCurrentPosition(DWORD id, LONGLONG* pos);
  HRESULT SetCurrentPosition(DWORD id, LONGLONG pos);
  HRESULT SetPositions(DWORD id, LONGLONG start, LONGLONG stop);
  HRESULT GetStopPosition(DWORD id, LONGLONG* stop);
  HRESULT ResetMediaPosition(DWORD id);
  void PauseRendering(bool pause);

  HRESULT SetVideoPosition(DWORD id, const _NORMALIZEDRECT* src, const _NORMALIZEDRECT* dst, DWORD width,
                           DWORD height);
  HRESULT Show(DWORD id, bool visible);
  HRESULT SetAlpha(DWORD id, int alpha);
  int GetAlpha(DWORD id);
  HRESULT SetZOrder(DWORD id, short z);
  HRESULT SortZOrder();
  short GetZOrder(DWORD id);
  HRESULT DoInEffect(DWORD id, DWORD startTick);
  HRESULT DoOutEffect(DWORD id, DWORD startTick);
  bool SetInEffect(std::string_view name, std::string_view option, std::string_view direction, DWORD durationMs,
                   int div, int delay);
  bool SetOutEffect(std::string_view name, std::string_view option, std::string_view direction, DWORD durationMs,
                    int div, int delay);
  void SetContentRotation(DWORD angle);
  int GetContentRotationAngle() const;
  HRESULT GetVideoSize(DWORD id, long* width, long* height);
  HRESULT SetColor(COLORREF color);
  int GetFrameRate();
  bool IsDeviceFail();

  std::shared_ptr<IMultiVMR9Wizard> GetWizard() const;
  std::shared_ptr<IMultiVMR9RenderEngine> GetRenderEngine() const;
  std::shared_ptr<IMultiVMR9MixerControl> GetMixerControl() const;
  std::shared_ptr<IMultiVMR9TMLayer> GetTMLayer() const;
  std::shared_ptr<IMultiVMR9IdentifyLayer> GetIdentLayer() const;
  HRESULT SetTMLayer(std::shared_ptr<IMultiVMR9TMLayer> layer);
  HRESULT SetIdentLayer(std::shared_ptr<IMultiVMR9IdentifyLayer> layer);
  int GetSize();
  std::shared_ptr<ICompositorWindow> GetWindow() const;
  std::string GetPublishedMediaFileName() const;
  std::string GetPublishedMediaFileID() const;
  void SetPublishedMediaFileName(std::string_view name);
  void SetPublishedMediaFileID(std::string_view id);

  HRESULT CreateTMLayer(std::shared_ptr<IMultiVMR9TMLayer>* layer);
  HRESULT DeleteTMLayer();
  HRESULT CreateIdentLayer(std::shared_ptr<IMultiVMR9IdentifyLayer>* layer);
  HRESULT DeleteIdentLayer();

  bool GetReservedRTPSyncInfo(std::vector<std::string>& addresses, std::vector<int>& ports);
  void NotifyRTPSync(std::string_view address, int port);
  void NotifyClock(LONGLONG& tick);
  // Moves the source towards target, the position another player reports (100-ns units).
  // A media file moves by whole frames; one ahead of target holds back only with
  // holdWhenAhead, for a target every player shares (the master's, or the one due by the
  // wall's time), never for a peer's report.
  HRESULT SyncPosition(DWORD id, LONGLONG target, bool holdWhenAhead = false);
  void LoopSources();

  // The composed picture as a 640 x 480 JPEG at path: 1 when saved, 0 otherwise.
  int CapturePlayerScreen(std::string_view path);

 private:
  std::shared_ptr<MediaSubGraph> NewSubGraph();
  // Stops, takes apart and drops a sub-graph whose build failed.
  void DiscardFailedBuild(const std::shared_ptr<MediaSubGraph>& sg);
  // Stop, then detach unless the compositor does not draw it; the last failure.
  HRESULT StopAndDetach(MediaSubGraph& sg);
  DWORD NewDisplayId();
  void Append(std::shared_ptr<MediaSubGraph> sg);
  std::list<std::shared_ptr<MediaSubGraph>>::iterator Find(DWORD id);

  std::list<std::shared_ptr<MediaSubGraph>> m_sources;
  std::shared_ptr<IMultiVMR9Wizard> m_pWizard;
  std::shared_ptr<IMultiVMR9RenderEngine> m_pRenderEngine;
  std::shared_ptr<IMultiVMR9MixerControl> m_pMixerControl;
  std::shared_ptr<IMultiVMR9TMLayer> m_pTMLayer;
  std::shared_ptr<ICompositorWindow> m_hWnd;
  std::shared_ptr<IMultiVMR9IdentifyLayer> m_pIdentLayer;
  bool m_bDisplayFPS = false;
  bool m_bDisplayZAVO = false;
  mutable std::recursive_mutex m_csSources;
  std::atomic<DWORD> m_nRotationAngle{0};
  std::atomic<LONGLONG> m_llMpeg2SyncDelay{kDefaultMpeg2SyncDelay};
  mutable std::mutex m_csPublished;
  std::string m_strPublishedMediaFileName;
  std::string m_strPublishedMediaFileID;

  CompositorFactory m_factory;
  std::shared_ptr<IMediaGraphFactory> m_pGraphFactory;
  TickSource m_time;
  DWORD m_nextOwnId = kOwnIdFirst;
  std::unique_ptr<ControlThread> m_control;
};

}  // namespace graphsmith
