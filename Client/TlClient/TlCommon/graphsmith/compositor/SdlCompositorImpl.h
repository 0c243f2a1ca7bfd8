#pragma once
// The compositor on SDL2's renderer, as its parts share it: the scene and mixer calls
// (SdlCompositor.cpp), the video sinks (VideoSinks.cpp), the render thread and its output
// timing (RenderThread.cpp, with the slot grid of OutputTiming.cpp), the output through
// SDL's renderer (WindowOutput.cpp) and the output composed in memory (MemoryOutput.cpp).
// One render thread owns every SDL object (window, renderer, textures): the other threads
// only change the scene under the scene lock and queue frames in the sinks.
#include "Effects.h"
#include "Layers.h"
#include "MultiVMR9.h"
#include "OutputTiming.h"
#include "SoftCanvas.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace graphsmith::sdl {

constexpr int kMaxSide = 16384;           // largest texture or frame side
constexpr size_t kSinkQueue = 6;          // frames a sink holds before it drops the oldest
constexpr int kWaitMs = 5000;             // longest wait for the render thread
constexpr int kStartMs = 10000;           // longest wait for the output to open

inline float Clamp01(float v) { return std::clamp(v, 0.f, 1.f); }

// Whether a frame's planes and pitches fit its size and format.
bool FrameValid(const VideoFrame& f);

// A second thread that takes a share of an output frame's jobs. Jobs are claimed one by
// one, so a helper slow to wake leaves them to the caller instead of holding it up.
class JobHelper {
 public:
  JobHelper();
  ~JobHelper();
  // Runs fn(i) for every i below n; returns when all are done.
  void Run(size_t n, const std::function<void(size_t)>& fn);

 private:
  void Work(size_t n, const std::function<void(size_t)>& fn);
  void Main();

  std::mutex m_;
  std::condition_variable cv_, doneCv_;
  bool stop_ = false;
  uint64_t batch_ = 0;
  int active_ = 0;
  size_t n_ = 0;
  const std::function<void(size_t)>* fn_ = nullptr;
  std::atomic<size_t> next_{0};
  std::thread thread_;  // last: starts once the members above are set
};

class VideoSink final : public IVideoSink {
 public:
  void PushFrame(VideoFrame frame) override;
  void Flush() override;
  void SetColour(FrameColour colour) override;
  uint64_t FramesShown() const override { return shown_.load(); }
  uint64_t FramesDropped() const override { return dropped_.load(); }

  void Detach();
  // The newest queued frame whose time has come; every frame queued before it is dropped.
  bool TakeDue(int64_t now, VideoFrame* out);
  void CountShown() { ++shown_; }
  void CountDropped() { ++dropped_; }
  void Size(long* w, long* h) const;

 private:
  mutable std::mutex m_;
  std::deque<VideoFrame> q_;
  bool detached_ = false;
  bool first_ = true;
  FrameColour colour_;
  bool offClockWarned_ = false;
  // Frames that came after their time, and frames never shown because a newer one was due.
  uint64_t late_ = 0, passedOver_ = 0;
  int w_ = 0, h_ = 0;
  std::atomic<uint64_t> shown_{0}, dropped_{0};
  std::atomic<bool> warned_{false};
};

class CompositorWindow final : public ICompositorWindow {
 public:
  explicit CompositorWindow(const OutputSettings& s) : s_(s) {}
  // A window until destroyed, whichever output it names.
  bool IsWindow() const override { return !destroyed_.load(); }
  void Destroy() override { destroyed_ = true; }
  const OutputSettings& Settings() const override { return s_; }
  void Raise() override { raise_ = true; }
  bool TakeRaise() { return raise_.exchange(false); }
  void SetKeyHandler(std::function<void(int key, bool leftAlt)> handler) override {
    std::lock_guard<std::mutex> g(keyLock_);
    onKey_ = std::move(handler);
  }
  void Key(int key, bool leftAlt) {
    std::function<void(int, bool)> f;
    {
      std::lock_guard<std::mutex> g(keyLock_);
      f = onKey_;
    }
    if (f) f(key, leftAlt);
  }

 private:
  std::mutex keyLock_;
  std::function<void(int, bool)> onKey_;
  OutputSettings s_;
  std::atomic<bool> destroyed_{false};
  std::atomic<bool> raise_{false};
};

// A texture of the render thread that mirrors an overlay texture.
struct Mirror {
  SDL_Texture* tex = nullptr;
  Uint32 fmt = 0;
  int w = 0, h = 0;
  std::shared_ptr<Texture> source;
  uint64_t version = ~0ull;
};

struct Stream {
  enum class Kind { Video, Image, Undrawn };
  DWORD id = 0;
  Kind kind = Kind::Undrawn;
  std::shared_ptr<VideoSink> sink;
  SDL_Surface* image = nullptr;  // a loaded picture until the render thread uploads it
  long imageW = 0, imageH = 0;
  bool imageAlpha = false;

  _NORMALIZEDRECT src, dst;
  DWORD contentW = 0, contentH = 0;
  DWORD z = 0;
  float alpha = 1.f;
  bool visible = true;

  std::optional<EffectSpec> inFx, outFx;  // bound at attach
  struct Run {
    bool in;
    EffectSpec fx;
    DWORD startTick;
  };
  std::optional<Run> running;
  bool effectHidden = false;  // an out effect ended: out of sight until shown again

  // Render thread only.
  SDL_Texture* tex = nullptr;
  Uint32 texFmt = 0;
  int texW = 0, texH = 0;
  std::optional<VideoFrame> pending;  // due but not uploaded while hidden

  // Memory output (render thread only). The frame on screen is kept so that a new
  // geometry can be scaled again from it.
  std::optional<VideoFrame> shown;
  bool shownAlpha = false;
  uint64_t shownGen = 0;
  std::vector<uint8_t> scaled;  // the shown frame's crop at the size it is drawn
  // A YUV frame drawn at its own size, opaque and whole, is converted straight onto the
  // canvas from (directX, directY) of it: nothing in scaled then.
  bool direct = false;
  int directX = 0, directY = 0;
  int scaledW = 0, scaledH = 0;
  uint64_t scaledGen = 0;
  _NORMALIZEDRECT scaledSrc{-1.f, -1.f, -1.f, -1.f};
  // What the previous output frame drew, to tell what changed.
  bool drawnAny = false, drawnFx = false;
  soft::IRect drawnRect;
  int drawnAlpha = 0;
  uint64_t drawnGen = 0;
};

// ---------------------------------------------------------------------------------------

class SdlCompositor final : public IMultiVMR9Wizard,
                            public IMultiVMR9RenderEngine,
                            public IMultiVMR9MixerControl,
                            public IRenderDevice,
                            public std::enable_shared_from_this<SdlCompositor> {
 public:
  ~SdlCompositor() override { Terminate(); }

  HRESULT ShowFrameRate() override;
  HRESULT Initialize(DWORD, std::shared_ptr<ICompositorWindow> window, void*) override;
  HRESULT Terminate() override;
  HRESULT Attach(std::shared_ptr<IVideoSink>* sink, DWORD* id) override;
  HRESULT AttachImage(std::string_view path, DWORD* id) override;
  HRESULT Detach(DWORD id) override;
  HRESULT GetRenderEngine(std::shared_ptr<IMultiVMR9RenderEngine>* out) override;
  HRESULT GetVideoSize(DWORD id, long* width, long* height) override;
  HRESULT Redraw() override;
  HRESULT SetStreamStatsText(std::string_view text) override;
  HRESULT SetExtraText(std::string_view text) override;
  HRESULT SetRotation(DWORD angle) override;
  bool SetInEffect(std::string_view name, std::string_view option, std::string_view, DWORD durationMs, int div,
                   int delay) override;
  bool SetOutEffect(std::string_view name, std::string_view option, std::string_view, DWORD durationMs, int div,
                    int delay) override;
  HRESULT ReadFrame(int* width, int* height, std::vector<uint8_t>* bgrx) override;
  HRESULT HoldOutput(int64_t freezeAtNs, int64_t showAtNs) override;
  HRESULT ReadFrameAt(int64_t atNs, int* width, int* height, std::vector<uint8_t>* bgrx,
                      int64_t* shownAtNs = nullptr) override;
  HRESULT GetOutputStats(OutputStats* stats) override;
  HRESULT GetTMLayer(std::shared_ptr<IMultiVMR9TMLayer>* out) override;
  HRESULT SetTMLayer(std::shared_ptr<IMultiVMR9TMLayer> layer) override;
  HRESULT GetIdentifyLayer(std::shared_ptr<IMultiVMR9IdentifyLayer>* out) override;
  HRESULT SetIdentifyLayer(std::shared_ptr<IMultiVMR9IdentifyLayer> layer) override;
  HRESULT GetFrameRate(int* fps) override;
  HRESULT GetMixerControl(std::shared_ptr<IMultiVMR9MixerControl>* out) override;
  HRESULT GetDevice(std::shared_ptr<IRenderDevice>* out) override;
  bool IsDeviceLost() override;
  HRESULT SetOutputRect(DWORD id, const _NORMALIZEDRECT* src, const _NORMALIZEDRECT* dst, DWORD width,
                        DWORD height) override;
  HRESULT GetZOrder(DWORD id, DWORD* z) override;
  HRESULT SetZOrder(DWORD id, DWORD z) override;
  HRESULT SortZOrder() override;
  HRESULT SetAlpha(DWORD id, float alpha) override;
  HRESULT SetBackgroundColor(COLORREF color) override;
  HRESULT Show(DWORD id, bool visible) override;
  bool DoInEffect(DWORD id, DWORD startTick) override;
  bool DoOutEffect(DWORD id, DWORD startTick) override;
  DWORD NewStreamID() override;
  HRESULT CheckTextureRequirements(int* width, int* height) override;
  HRESULT CreateTexture(int width, int height, TextureFormat format, std::shared_ptr<Texture>* out) override;
  HRESULT CreateTextureFromFile(std::string_view path, std::shared_ptr<Texture>* out) override;
  HRESULT SetTextureWrap(bool wrap) override;
  bool GetTextureWrap() override;

 private:
  bool Running() const;
  Stream* Find(DWORD id);
  Stream* NewStream(Stream::Kind kind);
  static void Release(Stream& s);
  static SDL_Surface* LoadPicture(std::string_view path, bool* alpha, HRESULT* hr);
  // The picture itself when it fits the renderer's texture limit, else a copy scaled down
  // to fit (the picture is freed); null when no copy can be made.
  SDL_Surface* FitTextureLimit(SDL_Surface* picture, std::string_view path);
  bool StartEffect(DWORD id, DWORD startTick, bool in);

  // Render thread (RenderThread.cpp).
  // An output frame's pixels and the wall instant it was composed for.
  struct Pixels {
    std::shared_ptr<const std::vector<uint8_t>> data;
    int64_t atNs = 0;
    explicit operator bool() const { return data != nullptr; }
  };
  // A capture waiting for the output frame of a slot (timed output).
  struct SlotRead {
    int64_t slot = 0;
    bool done = false;
    Pixels px;  // none when the frame could not be read
  };
  // A held output: slots due in [freezeNs, showNs) present nothing new.
  struct Hold {
    bool on = false;
    int64_t freezeNs = 0, showNs = 0;
    bool pictured = false;  // an output on request composed its picture at the freeze
    bool Covers(int64_t ns) const { return on && ns >= freezeNs && ns < showNs; }
  };
  // An output frame asked for (output without a frame rate): composed for wall time
  // frameNs, once that has come.
  struct Request {
    int64_t frameNs = 0;
    bool read = false;
    bool done = false;
    bool taken = false;  // listed when its frame's compose began
    Pixels px;
  };
  HRESULT Compose(std::vector<uint8_t>* readback, int64_t frameNs, int64_t* composedForNs = nullptr);
  void StopThread();
  void RenderMain();
  void RunOnRequest(std::unique_lock<std::mutex>& r);
  void RunOnSlots(std::unique_lock<std::mutex>& r);
  // Waits until wall time wallNs or a stop, under reqM_.
  void WaitUntilWall(std::unique_lock<std::mutex>& r, int64_t wallNs);
  // One output frame composed for wall time frameNs, not yet presented; its pixels when
  // asked (the last pixels read are kept for a hold). drew: whether anything was drawn.
  Pixels ComposeAndRead(int64_t frameNs, bool read, bool* drew);
  // The picture the output shows now, when it can be read without composing.
  Pixels HeldPicture();
  void CountCompose(int64_t composeNs);
  void CountOutputFrame(int64_t doneNs);  // the output frames a second (GetFrameRate)

  // Output through SDL's renderer (WindowOutput.cpp).
  bool OpenOutput();
  void DestroyMirror(Mirror& m);
  void CloseOutput();
  SDL_Texture* MakeTexture(Uint32 fmt, int access, int w, int h);
  bool EnsureTexture(Stream& s, Uint32 fmt, int w, int h);
  void UploadFrame(Stream& s, const VideoFrame& f);
  void UploadImage(Stream& s);
  bool UploadMirror(Mirror& m, const std::shared_ptr<Texture>& t);
  void DrawPieces(SDL_Texture* tex, int tw, int th, const _NORMALIZEDRECT& src, const _NORMALIZEDRECT& dst,
                  const std::vector<Piece>& pieces);
  void SetBlend(SDL_Texture* tex, bool hasAlpha, float alpha);
  static bool StreamLook(Stream& s, DWORD tick, std::vector<Piece>* out, float* alpha);
  void DrawStream(Stream& s, DWORD tick);
  void DrawTM();
  void DrawIdentify();
  void WatchWindow();
  bool ComposeFrame(int64_t frameNs, std::vector<uint8_t>* readback, bool* drew);
  std::string Look() const;
  void Present();

  // Memory output (MemoryOutput.cpp): the memory output composes by itself: each new frame is scaled once to its drawn
  // size, and each output frame recomposes only the rectangles where something changed
  // (a new frame, geometry, opacity, an effect under way, the overlays), starting from
  // the topmost opaque source that covers a rectangle.
  struct SoftDraw {
    Stream* s = nullptr;
    std::vector<Piece> pieces;
    int alpha = 0;
    bool whole = true;  // the one piece of the whole picture: no effect under way
    bool opaque = false;
    bool direct = false;  // converted straight from the shown frame
    soft::IRect rect;  // on the canvas, clipped
    soft::IRect full;  // on the canvas, not clipped
  };

  soft::IRect CanvasRect() const;
  soft::IRect OnCanvas(const _NORMALIZEDRECT& dst) const;
  static void ImageAsFrame(Stream& s);
  bool ScaleDue(const Stream& s, int* w, int* h) const;
  static void Rescale(Stream& s, int w, int h);
  static bool DirectDue(Stream& s, const SoftDraw& d, int w, int h);
  void SoftPieces(const soft::Source& src, const _NORMALIZEDRECT& sr, const _NORMALIZEDRECT& dst,
                  const std::vector<Piece>& pieces, int alpha, const soft::IRect& clip);
  void SoftTexture(const std::shared_ptr<Texture>& t, const _NORMALIZEDRECT& sr, const _NORMALIZEDRECT& dst,
                   const std::vector<Piece>& pieces, int alpha, const soft::IRect& clip);
  static int Alpha255(float a);
  soft::Image Canvas() const;
  void Recompose(const soft::IRect& r);
  bool SoftComposeFrame(int64_t frameNs, std::vector<uint8_t>* readback);

  // Scene (m_) ------------------------------------------------------------------------
  std::mutex lifeM_;  // Initialize and Terminate
  std::thread thread_;
  mutable std::mutex m_;
  std::shared_ptr<ICompositorWindow> window_;
  OutputSettings settings_;
  std::map<DWORD, std::unique_ptr<Stream>> streams_;
  std::vector<DWORD> order_;  // drawing order, bottom first
  DWORD nextId_ = 1;
  std::optional<EffectSpec> nextIn_, nextOut_;
  std::shared_ptr<TMLayer> tm_;
  std::shared_ptr<IdentifyLayer> ident_;
  COLORREF background_ = 0;
  DWORD rotation_ = 0;
  bool wrap_ = false;
  bool showFrameRate_ = false;
  std::string statsText_, extraText_;  // kept, not drawn
  bool deviceLost_ = false;
  bool outputGone_ = false;
  std::vector<SDL_Texture*> garbage_;

  // Render thread's own (touched under m_ by it alone).
  SDL_Window* sdlWindow_ = nullptr;
  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* canvas_ = nullptr;
  bool videoOpen_ = false;
  bool software_ = true;
  // The renderer's largest texture (0 = no limit), read by callers' threads.
  std::atomic<int> maxTexW_{0}, maxTexH_{0};
  void (*glFinish_)() = nullptr;  // the GL renderer's wait for its drawing
  std::string drawnLook_;          // what the window's last frame showed (Look)
  bool memory_ = false;  // composed here into surface_, without the renderer
  std::unique_ptr<JobHelper> helper_;
  std::vector<uint8_t> canvasPx_;  // the unturned canvas when the output is turned
  std::vector<SoftDraw> softDraws_;  // this frame's sources, drawing order
  TMLayer::View tmView_;
  IdentifyLayer::View identView_;
  std::vector<Piece> tmPieces_;
  std::vector<soft::IRect> softOverlays_;  // where the overlays were drawn last frame
  bool softValid_ = false;  // the output holds a whole composed frame
  DWORD softRotation_ = 0;
  COLORREF softBackground_ = 0;
  std::vector<DWORD> softOrder_;
  int cw_ = 0, ch_ = 0;
  Mirror tmMsg_, tmBk_, identTex_;
  bool tmMsgFromBitmap_ = false;
  std::vector<uint8_t> window_px_;

  // The last pixels read back, and whether they are those of the last frame composed.
  Pixels lastRead_;
  uint64_t composed_ = 0, lastReadAt_ = 0;
  int64_t lastComposedNs_ = 0;
  int64_t secondStart_ = 0;
  int framesThisSecond_ = 0;

  // Requests (reqM_).
  std::mutex reqM_;
  std::condition_variable reqCv_, doneCv_;
  bool stop_ = false;
  int started_ = 0;  // 1 open, -1 failed
  int fps_ = 0;      // timed output frames a second; 0: on request only
  std::vector<Request*> requests_;
  std::vector<SlotRead*> slotReads_;
  int64_t composingSlot_ = INT64_MIN;  // the slot last taken up by the render thread
  Hold hold_;
  OutputStats stats_;
  int measuredFps_ = -1;
};

}  // namespace graphsmith::sdl
