// The compositor on SDL2's renderer. One render thread owns every SDL object (window,
// renderer, textures): the other threads only change the scene under the scene lock and
// queue frames in the sinks.
#include "Effects.h"
#include "Layers.h"
#include "MultiVMR9.h"
#include "SoftCanvas.h"

#include <platform/DebugOut.h>
#include <platform/Time.h>

#include <SDL.h>
#include <SDL_image.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <time.h>
#include <utility>

namespace graphsmith {

namespace {

constexpr int kMaxSide = 16384;           // largest texture or frame side
constexpr size_t kSinkQueue = 6;          // frames a sink holds before it drops the oldest
constexpr int kWaitMs = 5000;             // longest wait for the render thread
constexpr int kStartMs = 10000;           // longest wait for the output to open

std::mutex g_sdlVideo;  // SDL's video subsystem: one thread at a time opens or closes it

void SetYuvModeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT709); });
}

bool FrameValid(const VideoFrame& f) {
  if (f.width < 1 || f.height < 1 || f.width > kMaxSide || f.height > kMaxSide) return false;
  const int cw = (f.width + 1) / 2;
  switch (f.format) {
    case FrameFormat::BGRx:
      return f.plane[0] && f.pitch[0] >= f.width * 4;
    case FrameFormat::I420:
      return f.plane[0] && f.plane[1] && f.plane[2] && f.pitch[0] >= f.width && f.pitch[1] >= cw &&
             f.pitch[2] >= cw;
    case FrameFormat::NV12:
      return f.plane[0] && f.plane[1] && f.pitch[0] >= f.width && f.pitch[1] >= cw * 2;
  }
  return false;
}

Uint32 SdlFormat(FrameFormat f) {
  switch (f) {
    case FrameFormat::BGRx: return SDL_PIXELFORMAT_RGB888;
    case FrameFormat::I420: return SDL_PIXELFORMAT_IYUV;
    case FrameFormat::NV12: return SDL_PIXELFORMAT_NV12;
  }
  return SDL_PIXELFORMAT_RGB888;
}

SDL_Rect RoundRect(float x0, float y0, float x1, float y1) {
  int l = static_cast<int>(std::floor(x0 + 0.5f)), t = static_cast<int>(std::floor(y0 + 0.5f));
  int r = static_cast<int>(std::floor(x1 + 0.5f)), b = static_cast<int>(std::floor(y1 + 0.5f));
  return SDL_Rect{l, t, r - l, b - t};
}

float Clamp01(float v) { return std::clamp(v, 0.f, 1.f); }

// Pieces of a picture shifted by (ox, oy) of its own size inside its rectangle: clamped,
// the parts beyond its edges stay empty; wrapped, it repeats.
void ShiftPieces(float ox, float oy, bool wrap, std::vector<Piece>* out) {
  struct Span { float s0, s1, u0, u1; };
  auto spans = [wrap](float o, Span* sp) -> int {
    if (!wrap) {
      float s0 = std::max(0.f, o), s1 = std::min(1.f, 1.f + o);
      if (s1 <= s0) return 0;
      sp[0] = {s0, s1, s0 - o, s1 - o};
      return 1;
    }
    float f = o - std::floor(o);
    if (f <= 0.f) {
      sp[0] = {0.f, 1.f, 0.f, 1.f};
      return 1;
    }
    sp[0] = {f, 1.f, 0.f, 1.f - f};
    sp[1] = {0.f, f, 1.f - f, 1.f};
    return 2;
  };
  Span xs[2], ys[2];
  int nx = spans(ox, xs), ny = spans(oy, ys);
  out->clear();
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j)
      out->push_back(Piece{xs[i].u0, ys[j].u0, xs[i].u1, ys[j].u1, xs[i].s0, ys[j].s0, xs[i].s1, ys[j].s1});
}

// A second thread that takes a share of an output frame's jobs. Jobs are claimed one by
// one, so a helper slow to wake leaves them to the caller instead of holding it up.
class JobHelper {
 public:
  JobHelper() : thread_([this] { Main(); }) {}
  ~JobHelper() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Runs fn(i) for every i below n; returns when all are done.
  void Run(size_t n, const std::function<void(size_t)>& fn) {
    if (n < 2) {
      for (size_t i = 0; i < n; ++i) fn(i);
      return;
    }
    {
      std::unique_lock l(m_);
      // A helper that woke late for the last batch is out of it before this one starts.
      doneCv_.wait(l, [this] { return active_ == 0; });
      fn_ = &fn;
      n_ = n;
      next_.store(0);
      ++batch_;
    }
    cv_.notify_one();
    Work(n, fn);
    std::unique_lock l(m_);
    doneCv_.wait(l, [this] { return active_ == 0; });
  }

 private:
  void Work(size_t n, const std::function<void(size_t)>& fn) {
    for (size_t i; (i = next_.fetch_add(1)) < n;) fn(i);
  }
  void Main() {
    std::unique_lock l(m_);
    uint64_t seen = 0;
    for (;;) {
      cv_.wait(l, [&] { return stop_ || batch_ != seen; });
      if (stop_) return;
      seen = batch_;
      const size_t n = n_;
      const std::function<void(size_t)>* fn = fn_;
      ++active_;
      l.unlock();
      Work(n, *fn);
      l.lock();
      --active_;
      doneCv_.notify_all();
    }
  }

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

// ---------------------------------------------------------------------------------------

class VideoSink final : public IVideoSink {
 public:
  void PushFrame(VideoFrame frame) override {
    if (!FrameValid(frame)) {
      if (!warned_.exchange(true))
        TL_DBG("frame dropped: %dx%d format %d with planes or pitches that do not fit\n", frame.width, frame.height,
               static_cast<int>(frame.format));
      ++dropped_;
      return;
    }
    std::lock_guard l(m_);
    if (detached_) return;
    if (q_.size() >= kSinkQueue) {
      q_.pop_front();
      ++dropped_;
    }
    w_ = frame.width;
    h_ = frame.height;
    q_.push_back(std::move(frame));
  }
  void Flush() override {
    std::lock_guard l(m_);
    q_.clear();
  }
  uint64_t FramesShown() const override { return shown_.load(); }
  uint64_t FramesDropped() const override { return dropped_.load(); }

  void Detach() {
    std::lock_guard l(m_);
    detached_ = true;
    q_.clear();
  }
  // The newest queued frame whose time has come; every frame queued before it is dropped.
  bool TakeDue(int64_t now, VideoFrame* out) {
    std::lock_guard l(m_);
    int pick = -1;
    for (size_t i = 0; i < q_.size(); ++i)
      if (q_[i].presentNs == VideoFrame::kShowAtOnce || q_[i].presentNs <= now) pick = static_cast<int>(i);
    if (pick < 0) return false;
    dropped_ += static_cast<uint64_t>(pick);
    *out = std::move(q_[pick]);
    q_.erase(q_.begin(), q_.begin() + pick + 1);
    return true;
  }
  void CountShown() { ++shown_; }
  void CountDropped() { ++dropped_; }
  void Size(long* w, long* h) const {
    std::lock_guard l(m_);
    *w = w_;
    *h = h_;
  }

 private:
  mutable std::mutex m_;
  std::deque<VideoFrame> q_;
  bool detached_ = false;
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

 private:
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

  // Wizard ------------------------------------------------------------------------------
  HRESULT ShowFrameRate() override {
    std::lock_guard l(m_);
    showFrameRate_ = true;
    return S_OK;
  }

  HRESULT Initialize(DWORD, std::shared_ptr<ICompositorWindow> window, void*) override {
    if (!window) return E_POINTER;
    std::lock_guard life(lifeM_);
    if (thread_.joinable()) return VFW_E_WRONG_STATE;
    if (!window->IsWindow()) return E_UNEXPECTED;
    {
      std::lock_guard l(m_);
      window_ = window;
      settings_ = window->Settings();
      deviceLost_ = false;
      outputGone_ = false;
    }
    {
      std::lock_guard r(reqM_);
      stop_ = false;
      started_ = 0;
      stats_ = {};
      measuredFps_ = -1;
    }
    thread_ = std::thread([this] { RenderMain(); });
    std::unique_lock r(reqM_);
    bool done = doneCv_.wait_for(r, std::chrono::milliseconds(kStartMs), [this] { return started_ != 0; });
    bool ok = done && started_ > 0;
    r.unlock();
    if (!ok) {
      StopThread();
      TL_DBG("output %dx%d could not be opened\n", settings_.width, settings_.height);
      return E_FAIL;
    }
    return S_OK;
  }

  HRESULT Terminate() override {
    std::lock_guard life(lifeM_);
    if (!thread_.joinable()) return S_OK;
    StopThread();
    std::lock_guard l(m_);
    for (auto& [id, s] : streams_) Release(*s);
    streams_.clear();
    order_.clear();
    tm_.reset();
    ident_.reset();
    window_.reset();
    return S_OK;
  }

  HRESULT Attach(std::shared_ptr<IVideoSink>* sink, DWORD* id) override {
    if (!sink || !id) return E_POINTER;
    std::lock_guard l(m_);
    if (!Running()) return VFW_E_WRONG_STATE;
    auto s = NewStream(Stream::Kind::Video);
    s->sink = std::make_shared<VideoSink>();
    *sink = s->sink;
    *id = s->id;
    return S_OK;
  }

  HRESULT AttachImage(std::string_view path, DWORD* id) override {
    if (!id) return E_POINTER;
    {
      std::lock_guard l(m_);
      if (!Running()) return VFW_E_WRONG_STATE;
    }
    bool alpha = false;
    HRESULT hr = S_OK;
    SDL_Surface* surface = LoadPicture(path, &alpha, &hr);
    if (!surface) return hr;
    std::lock_guard l(m_);
    if (!Running()) {
      SDL_FreeSurface(surface);
      return VFW_E_WRONG_STATE;
    }
    auto s = NewStream(Stream::Kind::Image);
    s->image = surface;
    s->imageW = surface->w;
    s->imageH = surface->h;
    s->imageAlpha = alpha;
    *id = s->id;
    return S_OK;
  }

  HRESULT Detach(DWORD id) override {
    std::lock_guard l(m_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return VFW_E_NOT_FOUND;
    Release(*it->second);
    if (it->second->tex) garbage_.push_back(it->second->tex);
    streams_.erase(it);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    return S_OK;
  }

  HRESULT GetRenderEngine(std::shared_ptr<IMultiVMR9RenderEngine>* out) override {
    if (!out) return E_POINTER;
    *out = shared_from_this();
    return S_OK;
  }

  HRESULT GetVideoSize(DWORD id, long* width, long* height) override {
    if (!width || !height) return E_POINTER;
    std::lock_guard l(m_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return VFW_E_NOT_FOUND;
    const Stream& s = *it->second;
    *width = *height = 0;
    if (s.kind == Stream::Kind::Video) s.sink->Size(width, height);
    else if (s.kind == Stream::Kind::Image) *width = s.imageW, *height = s.imageH;
    return S_OK;
  }

  HRESULT Redraw() override { return Compose(nullptr); }

  HRESULT SetStreamStatsText(std::string_view text) override {
    std::lock_guard l(m_);
    statsText_ = std::string(text);
    return S_OK;
  }
  HRESULT SetExtraText(std::string_view text) override {
    std::lock_guard l(m_);
    extraText_ = std::string(text);
    return S_OK;
  }

  HRESULT SetRotation(DWORD angle) override {
    DWORD a = angle % 360;
    if (a % 90 != 0) {
      TL_DBG("rotation %u refused: quarter turns only\n", angle);
      return E_INVALIDARG;
    }
    std::lock_guard l(m_);
    rotation_ = a;
    return S_OK;
  }

  bool SetInEffect(std::string_view name, std::string_view option, std::string_view, DWORD durationMs, int div,
                   int delay) override {
    if (name.empty()) return false;
    std::lock_guard l(m_);
    nextIn_ = MakeEffect(name, option, durationMs, div, delay);
    return true;
  }
  bool SetOutEffect(std::string_view name, std::string_view option, std::string_view, DWORD durationMs, int div,
                    int delay) override {
    if (name.empty()) return false;
    std::lock_guard l(m_);
    nextOut_ = MakeEffect(name, option, durationMs, div, delay);
    return true;
  }

  HRESULT ReadFrame(int* width, int* height, std::vector<uint8_t>* bgrx) override {
    if (!width || !height || !bgrx) return E_POINTER;
    std::vector<uint8_t> frame;
    if (HRESULT hr = Compose(&frame); FAILED(hr)) return hr;
    std::lock_guard l(m_);
    *width = settings_.width;
    *height = settings_.height;
    *bgrx = std::move(frame);
    return S_OK;
  }

  HRESULT GetOutputStats(OutputStats* stats) override {
    if (!stats) return E_POINTER;
    std::lock_guard r(reqM_);
    *stats = stats_;
    return S_OK;
  }

  // Render engine -----------------------------------------------------------------------
  HRESULT GetTMLayer(std::shared_ptr<IMultiVMR9TMLayer>* out) override {
    if (!out) return E_POINTER;
    std::lock_guard l(m_);
    *out = tm_;
    return tm_ ? S_OK : VFW_E_NOT_FOUND;
  }
  HRESULT SetTMLayer(std::shared_ptr<IMultiVMR9TMLayer> layer) override {
    auto mine = std::dynamic_pointer_cast<TMLayer>(layer);
    if (layer && !mine) return E_INVALIDARG;
    std::lock_guard l(m_);
    tm_ = std::move(mine);
    return S_OK;
  }
  HRESULT GetIdentifyLayer(std::shared_ptr<IMultiVMR9IdentifyLayer>* out) override {
    if (!out) return E_POINTER;
    std::lock_guard l(m_);
    *out = ident_;
    return ident_ ? S_OK : VFW_E_NOT_FOUND;
  }
  HRESULT SetIdentifyLayer(std::shared_ptr<IMultiVMR9IdentifyLayer> layer) override {
    auto mine = std::dynamic_pointer_cast<IdentifyLayer>(layer);
    if (layer && !mine) return E_INVALIDARG;
    std::lock_guard l(m_);
    ident_ = std::move(mine);
    return S_OK;
  }
  // Output frames composed in the last whole second; the configured rate until one passed.
  HRESULT GetFrameRate(int* fps) override {
    if (!fps) return E_POINTER;
    std::lock_guard r(reqM_);
    *fps = measuredFps_ >= 0 ? measuredFps_ : settings_.frameRate;
    return S_OK;
  }
  HRESULT GetMixerControl(std::shared_ptr<IMultiVMR9MixerControl>* out) override {
    if (!out) return E_POINTER;
    *out = shared_from_this();
    return S_OK;
  }
  HRESULT GetDevice(std::shared_ptr<IRenderDevice>* out) override {
    if (!out) return E_POINTER;
    *out = shared_from_this();
    return S_OK;
  }
  bool IsDeviceLost() override {
    std::lock_guard l(m_);
    return deviceLost_;
  }

  // Mixer -------------------------------------------------------------------------------
  HRESULT SetOutputRect(DWORD id, const _NORMALIZEDRECT* src, const _NORMALIZEDRECT* dst, DWORD width,
                        DWORD height) override {
    if (!src || !dst) return E_POINTER;
    _NORMALIZEDRECT s{Clamp01(src->left), Clamp01(src->top), Clamp01(src->right), Clamp01(src->bottom)};
    if (!ValidRect(*src) || !ValidRect(s) || !ValidRect(*dst)) return E_INVALIDARG;
    std::lock_guard l(m_);
    Stream* st = Find(id);
    if (!st) return VFW_E_NOT_FOUND;
    st->src = s;
    st->dst = *dst;
    st->contentW = width;
    st->contentH = height;
    return S_OK;
  }
  HRESULT GetZOrder(DWORD id, DWORD* z) override {
    if (!z) return E_POINTER;
    std::lock_guard l(m_);
    Stream* st = Find(id);
    if (!st) return VFW_E_NOT_FOUND;
    *z = st->z;
    return S_OK;
  }
  HRESULT SetZOrder(DWORD id, DWORD z) override {
    std::lock_guard l(m_);
    Stream* st = Find(id);
    if (!st) return VFW_E_NOT_FOUND;
    st->z = z;
    return S_OK;
  }
  // Higher z drawn over lower; equal z keeps the order the sources had.
  HRESULT SortZOrder() override {
    std::lock_guard l(m_);
    std::stable_sort(order_.begin(), order_.end(),
                     [this](DWORD a, DWORD b) { return streams_.at(a)->z < streams_.at(b)->z; });
    return S_OK;
  }
  HRESULT SetAlpha(DWORD id, float alpha) override {
    if (!std::isfinite(alpha)) return E_INVALIDARG;
    std::lock_guard l(m_);
    Stream* st = Find(id);
    if (!st) return VFW_E_NOT_FOUND;
    st->alpha = Clamp01(alpha);
    return S_OK;
  }
  HRESULT SetBackgroundColor(COLORREF color) override {
    std::lock_guard l(m_);
    background_ = color;
    return S_OK;
  }
  HRESULT Show(DWORD id, bool visible) override {
    std::lock_guard l(m_);
    Stream* st = Find(id);
    if (!st) return VFW_E_NOT_FOUND;
    st->visible = visible;
    st->effectHidden = false;
    return S_OK;
  }
  bool DoInEffect(DWORD id, DWORD startTick) override { return StartEffect(id, startTick, true); }
  bool DoOutEffect(DWORD id, DWORD startTick) override { return StartEffect(id, startTick, false); }
  DWORD NewStreamID() override {
    std::lock_guard l(m_);
    return NewStream(Stream::Kind::Undrawn)->id;
  }

  // Device ------------------------------------------------------------------------------
  HRESULT CheckTextureRequirements(int* width, int* height) override {
    if (!width || !height) return E_POINTER;
    if (*width < 1 || *height < 1) return E_INVALIDARG;
    *width = std::min(*width, kMaxSide);
    *height = std::min(*height, kMaxSide);
    return S_OK;
  }
  HRESULT CreateTexture(int width, int height, TextureFormat format, std::shared_ptr<Texture>* out) override {
    if (!out) return E_POINTER;
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return E_INVALIDARG;
    try {
      *out = std::make_shared<Texture>(width, height, format);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  HRESULT CreateTextureFromFile(std::string_view path, std::shared_ptr<Texture>* out) override {
    if (!out) return E_POINTER;
    bool alpha = false;
    HRESULT hr = S_OK;
    SDL_Surface* s = LoadPicture(path, &alpha, &hr);
    if (!s) return hr;
    if (s->w > kMaxSide || s->h > kMaxSide) {
      SDL_FreeSurface(s);
      return E_FAIL;
    }
    auto t = std::make_shared<Texture>(s->w, s->h, alpha ? TextureFormat::A8R8G8B8 : TextureFormat::X8R8G8B8);
    uint8_t* px = t->Lock();
    SDL_ConvertPixels(s->w, s->h, s->format->format, s->pixels, s->pitch, SDL_PIXELFORMAT_ARGB8888, px, t->Pitch());
    t->Unlock();
    SDL_FreeSurface(s);
    *out = std::move(t);
    return S_OK;
  }
  HRESULT SetTextureWrap(bool wrap) override {
    std::lock_guard l(m_);
    wrap_ = wrap;
    return S_OK;
  }
  bool GetTextureWrap() override {
    std::lock_guard l(m_);
    return wrap_;
  }

 private:
  bool Running() const { return static_cast<bool>(window_); }

  Stream* Find(DWORD id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // A new stream with an id no attached stream holds; never 0.
  Stream* NewStream(Stream::Kind kind) {
    DWORD id;
    do {
      id = nextId_++;
    } while (id == 0 || streams_.count(id));
    auto s = std::make_unique<Stream>();
    s->id = id;
    s->kind = kind;
    if (kind != Stream::Kind::Undrawn) {
      // The effects registered before a source loads are that source's.
      s->inFx = std::exchange(nextIn_, std::nullopt);
      s->outFx = std::exchange(nextOut_, std::nullopt);
      order_.push_back(id);
    }
    Stream* raw = s.get();
    streams_[id] = std::move(s);
    return raw;
  }

  static void Release(Stream& s) {
    if (s.sink) s.sink->Detach();
    if (s.image) SDL_FreeSurface(s.image);
    s.image = nullptr;
    s.pending.reset();
    s.shown.reset();
  }

  static SDL_Surface* LoadPicture(std::string_view path, bool* alpha, HRESULT* hr) {
    std::string p(path);
    std::error_code ec;
    if (p.empty() || !std::filesystem::is_regular_file(p, ec)) {
      *hr = VFW_E_NOT_FOUND;
      return nullptr;
    }
    SDL_Surface* raw = IMG_Load(p.c_str());
    if (!raw) {
      TL_DBG("picture %s does not decode: %s\n", p.c_str(), IMG_GetError());
      *hr = E_FAIL;
      return nullptr;
    }
    *alpha = raw->format->Amask != 0 || SDL_HasColorKey(raw);
    SDL_Surface* s = SDL_ConvertSurfaceFormat(raw, *alpha ? SDL_PIXELFORMAT_ARGB8888 : SDL_PIXELFORMAT_RGB888, 0);
    SDL_FreeSurface(raw);
    if (!s) *hr = E_OUTOFMEMORY;
    return s;
  }

  bool StartEffect(DWORD id, DWORD startTick, bool in) {
    std::lock_guard l(m_);
    Stream* st = Find(id);
    if (!st || st->kind == Stream::Kind::Undrawn) return false;
    const std::optional<EffectSpec>& fx = in ? st->inFx : st->outFx;
    if (!fx) return false;
    st->running = Stream::Run{in, *fx, startTick};
    if (in) st->effectHidden = false;
    return true;
  }

  // Asks the render thread for one output frame and waits for it.
  HRESULT Compose(std::vector<uint8_t>* readback) {
    std::unique_lock r(reqM_);
    if (started_ <= 0 || stop_) return VFW_E_WRONG_STATE;
    uint64_t seq = ++reqSeq_;
    if (readback) readbackSeq_ = seq;
    reqCv_.notify_all();
    bool done = doneCv_.wait_for(r, std::chrono::milliseconds(kWaitMs),
                                 [&] { return doneSeq_ >= seq || stop_; });
    if (!done || doneSeq_ < seq) return E_FAIL;
    if (readback) {
      if (frameSeq_ < seq || frame_.empty()) return E_FAIL;
      *readback = frame_;
    }
    return S_OK;
  }

  void StopThread() {
    {
      std::lock_guard r(reqM_);
      stop_ = true;
    }
    reqCv_.notify_all();
    doneCv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Render thread ---------------------------------------------------------------------
  void RenderMain() {
    bool ok;
    {
      std::lock_guard l(m_);
      ok = OpenOutput();
    }
    {
      std::lock_guard r(reqM_);
      started_ = ok ? 1 : -1;
    }
    doneCv_.notify_all();
    if (!ok) {
      std::lock_guard l(m_);
      CloseOutput();
      return;
    }
    const int64_t period = settings_.frameRate > 0 ? 1000000000LL / settings_.frameRate : 0;
    int64_t next = MonotonicNs() + period;
    int64_t secondStart = MonotonicNs();
    int framesThisSecond = 0;
    std::vector<uint8_t> buf;

    std::unique_lock r(reqM_);
    while (!stop_) {
      auto woken = [&] { return stop_ || reqSeq_ != doneSeq_ || (period && MonotonicNs() >= next); };
      if (period)
        reqCv_.wait_until(r, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)), woken);
      else
        reqCv_.wait(r, woken);
      if (stop_) break;
      const uint64_t seq = reqSeq_;
      const bool wantRead = readbackSeq_ > doneSeq_;
      const bool timed = period && MonotonicNs() >= next;
      r.unlock();

      const int64_t t0 = MonotonicNs();
      bool read = ComposeFrame(wantRead ? &buf : nullptr);
      const int64_t t1 = MonotonicNs();

      r.lock();
      ++stats_.framesComposed;
      stats_.composeNsTotal += t1 - t0;
      stats_.composeNsMax = std::max(stats_.composeNsMax, t1 - t0);
      if (wantRead && read) {
        frame_.swap(buf);
        frameSeq_ = seq;
      }
      doneSeq_ = seq;
      ++framesThisSecond;
      if (t1 - secondStart >= 1000000000LL) {
        measuredFps_ = framesThisSecond;
        framesThisSecond = 0;
        secondStart = t1;
      }
      if (timed) {
        next += period;
        if (t1 >= next) {
          int64_t late = (t1 - next) / period + 1;
          stats_.slotsMissed += static_cast<uint64_t>(late);
          next += late * period;
        }
      }
      doneCv_.notify_all();
    }
    r.unlock();
    std::lock_guard l(m_);
    CloseOutput();
  }

  bool OpenOutput() {
    SetYuvModeOnce();
    const OutputSettings& s = settings_;
    if (s.kind == OutputSettings::Kind::Memory) {
      surface_ = SDL_CreateRGBSurfaceWithFormat(0, s.width, s.height, 32, SDL_PIXELFORMAT_RGB888);
      if (!surface_) return false;
      renderer_ = SDL_CreateSoftwareRenderer(surface_);
    } else {
      std::lock_guard v(g_sdlVideo);
      if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        TL_DBG("no video: %s\n", SDL_GetError());
        return false;
      }
      videoOpen_ = true;
      Uint32 flags = SDL_WINDOW_SHOWN;
      if (s.borderless) flags |= SDL_WINDOW_BORDERLESS;
      if (s.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
      sdlWindow_ = SDL_CreateWindow(s.title.c_str(), s.x, s.y, s.width, s.height, flags);
      if (!sdlWindow_) {
        TL_DBG("window not created: %s\n", SDL_GetError());
        return false;
      }
      // A wall shows pictures all day: no screen saver, no display sleep, no pointer on it.
      SDL_DisableScreenSaver();
      SDL_ShowCursor(SDL_DISABLE);
      renderer_ = SDL_CreateRenderer(sdlWindow_, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_TARGETTEXTURE);
      if (!renderer_) renderer_ = SDL_CreateRenderer(sdlWindow_, -1, 0);
    }
    if (!renderer_) {
      TL_DBG("renderer not created: %s\n", SDL_GetError());
      return false;
    }
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(renderer_, &info);
    software_ = (info.flags & SDL_RENDERER_SOFTWARE) != 0 || s.kind == OutputSettings::Kind::Memory;
    memory_ = s.kind == OutputSettings::Kind::Memory;
    softValid_ = false;
    softOverlays_.clear();
    TL_DBG("output %dx%d on the %s renderer, %d frames a second\n", s.width, s.height, info.name, s.frameRate);
    return true;
  }

  void DestroyMirror(Mirror& m) {
    if (m.tex) SDL_DestroyTexture(m.tex);
    m = Mirror{};
  }

  void CloseOutput() {
    helper_.reset();
    for (auto& [id, s] : streams_) {
      if (s->tex) SDL_DestroyTexture(s->tex);
      s->tex = nullptr;
      s->texFmt = 0;
    }
    for (SDL_Texture* t : garbage_) SDL_DestroyTexture(t);
    garbage_.clear();
    DestroyMirror(tmMsg_);
    DestroyMirror(tmBk_);
    DestroyMirror(identTex_);
    if (canvas_) SDL_DestroyTexture(canvas_);
    canvas_ = nullptr;
    if (renderer_) SDL_DestroyRenderer(renderer_);
    renderer_ = nullptr;
    if (surface_) SDL_FreeSurface(surface_);
    surface_ = nullptr;
    if (sdlWindow_ || videoOpen_) {
      std::lock_guard v(g_sdlVideo);
      if (sdlWindow_) SDL_DestroyWindow(sdlWindow_);
      sdlWindow_ = nullptr;
      if (videoOpen_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
      videoOpen_ = false;
    }
  }

  SDL_Texture* MakeTexture(Uint32 fmt, int access, int w, int h) {
    SDL_Texture* t = SDL_CreateTexture(renderer_, fmt, access, w, h);
    if (!t) {
      TL_DBG("texture %dx%d not created: %s\n", w, h, SDL_GetError());
      return nullptr;
    }
    SDL_SetTextureScaleMode(t, software_ ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
    return t;
  }

  // Makes sure the stream's texture has this format and size.
  bool EnsureTexture(Stream& s, Uint32 fmt, int w, int h) {
    if (s.tex && s.texFmt == fmt && s.texW == w && s.texH == h) return true;
    if (s.tex) SDL_DestroyTexture(s.tex);
    s.tex = MakeTexture(fmt, SDL_TEXTUREACCESS_STREAMING, w, h);
    s.texFmt = s.tex ? fmt : 0;
    s.texW = w;
    s.texH = h;
    return s.tex != nullptr;
  }

  // Planes laid out one after the other as SDL's own converter reads them.
  static bool Contiguous(const VideoFrame& f) {
    const int h2 = (f.height + 1) / 2;
    if (f.format == FrameFormat::I420)
      return f.pitch[1] == (f.pitch[0] + 1) / 2 && f.pitch[2] == f.pitch[1] &&
             f.plane[1] == f.plane[0] + static_cast<size_t>(f.pitch[0]) * f.height &&
             f.plane[2] == f.plane[1] + static_cast<size_t>(f.pitch[1]) * h2;
    if (f.format == FrameFormat::NV12)
      return f.pitch[1] == f.pitch[0] && f.plane[1] == f.plane[0] + static_cast<size_t>(f.pitch[0]) * f.height;
    return false;
  }

  void UploadFrame(Stream& s, const VideoFrame& f) {
    // Without YUV textures of its own the software renderer converts to ARGB and then
    // scales through its slow mixed-format path; converting straight to RGB888 keeps
    // every layer on the same-format copy.
    if (software_ && f.format != FrameFormat::BGRx && Contiguous(f)) {
      if (!EnsureTexture(s, SDL_PIXELFORMAT_RGB888, f.width, f.height)) return;
      void* px = nullptr;
      int pitch = 0;
      if (SDL_LockTexture(s.tex, nullptr, &px, &pitch) == 0) {
        if (SDL_ConvertPixels(f.width, f.height, SdlFormat(f.format), f.plane[0], f.pitch[0], SDL_PIXELFORMAT_RGB888,
                              px, pitch) != 0)
          TL_DBG("frame of stream %u not converted: %s\n", s.id, SDL_GetError());
        SDL_UnlockTexture(s.tex);
      }
      s.sink->CountShown();
      return;
    }
    if (!EnsureTexture(s, SdlFormat(f.format), f.width, f.height)) return;
    int rc = 0;
    switch (f.format) {
      case FrameFormat::BGRx:
        rc = SDL_UpdateTexture(s.tex, nullptr, f.plane[0], f.pitch[0]);
        break;
      case FrameFormat::I420:
        rc = SDL_UpdateYUVTexture(s.tex, nullptr, f.plane[0], f.pitch[0], f.plane[1], f.pitch[1], f.plane[2],
                                  f.pitch[2]);
        break;
      case FrameFormat::NV12:
        rc = SDL_UpdateNVTexture(s.tex, nullptr, f.plane[0], f.pitch[0], f.plane[1], f.pitch[1]);
        break;
    }
    if (rc != 0) TL_DBG("frame of stream %u not uploaded: %s\n", s.id, SDL_GetError());
    s.sink->CountShown();
  }

  void UploadImage(Stream& s) {
    SDL_Surface* img = s.image;
    Uint32 fmt = s.imageAlpha ? SDL_PIXELFORMAT_ARGB8888 : SDL_PIXELFORMAT_RGB888;
    if (EnsureTexture(s, fmt, img->w, img->h)) SDL_UpdateTexture(s.tex, nullptr, img->pixels, img->pitch);
    SDL_FreeSurface(img);
    s.image = nullptr;
  }

  // Mirrors an overlay texture, uploading it when it changed.
  bool UploadMirror(Mirror& m, const std::shared_ptr<Texture>& t) {
    Uint32 fmt = t->Format() == TextureFormat::A8R8G8B8 ? SDL_PIXELFORMAT_ARGB8888 : SDL_PIXELFORMAT_RGB888;
    if (!m.tex || m.fmt != fmt || m.w != t->Width() || m.h != t->Height()) {
      DestroyMirror(m);
      m.tex = MakeTexture(fmt, SDL_TEXTUREACCESS_STREAMING, t->Width(), t->Height());
      if (!m.tex) return false;
      m.fmt = fmt;
      m.w = t->Width();
      m.h = t->Height();
    }
    if (m.source != t || m.version != t->Version()) {
      t->Read([&](const uint8_t* px, uint64_t version) {
        SDL_UpdateTexture(m.tex, nullptr, px, t->Pitch());
        m.version = version;
      });
      m.source = t;
    }
    return true;
  }

  // Draws the pieces of a texture: src and dst rectangles as fractions (of the texture and
  // of the canvas), each piece a part of both.
  void DrawPieces(SDL_Texture* tex, int tw, int th, const _NORMALIZEDRECT& src, const _NORMALIZEDRECT& dst,
                  const std::vector<Piece>& pieces) {
    const float sx = src.left * tw, sy = src.top * th, sw = (src.right - src.left) * tw,
                sh = (src.bottom - src.top) * th;
    const float dx = dst.left * cw_, dy = dst.top * ch_, dw = (dst.right - dst.left) * cw_,
                dh = (dst.bottom - dst.top) * ch_;
    for (const Piece& p : pieces) {
      SDL_Rect sr = RoundRect(sx + p.su0 * sw, sy + p.sv0 * sh, sx + p.su1 * sw, sy + p.sv1 * sh);
      if (sr.w <= 0 || sr.h <= 0) continue;
      SDL_FRect dr{dx + p.du0 * dw, dy + p.dv0 * dh, (p.du1 - p.du0) * dw, (p.dv1 - p.dv0) * dh};
      if (dr.w <= 0.f || dr.h <= 0.f) continue;
      SDL_RenderCopyF(renderer_, tex, &sr, &dr);
    }
  }

  void SetBlend(SDL_Texture* tex, bool hasAlpha, float alpha) {
    Uint8 a = static_cast<Uint8>(std::lround(Clamp01(alpha) * 255.f));
    // Opaque pictures are copied: blending a full-HD layer costs several times a copy.
    SDL_SetTextureBlendMode(tex, hasAlpha || a < 255 ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE);
    SDL_SetTextureAlphaMod(tex, a);
  }

  // The parts of a stream drawn at this tick and their opacity: false when nothing shows.
  // Ends an effect whose time is over.
  static bool StreamLook(Stream& s, DWORD tick, std::vector<Piece>* out, float* alpha) {
    std::vector<Piece>& pieces = *out;
    pieces.clear();
    float fxAlpha = 1.f;
    if (s.running) {
      const Stream::Run& run = *s.running;
      int64_t elapsed = static_cast<int32_t>(tick - run.startTick) - static_cast<int64_t>(run.fx.delayMs);
      float p = run.fx.durationMs == 0 || run.fx.look == EffectLook::Cut
                    ? 1.f
                    : static_cast<float>(std::max<int64_t>(elapsed, 0)) / run.fx.durationMs;
      if (elapsed < 0 && run.fx.durationMs != 0 && run.fx.look != EffectLook::Cut) p = 0.f;
      if (p >= 1.f) {
        if (!run.in) s.effectHidden = true;
        s.running.reset();
      } else {
        EffectPieces(run.fx, run.in, p, &pieces, &fxAlpha);
      }
    }
    if (!s.running) pieces.assign(1, Piece{0, 0, 1, 1, 0, 0, 1, 1});
    if (!s.visible || s.effectHidden) return false;
    *alpha = s.alpha * fxAlpha;
    return *alpha > 0.f && !pieces.empty();
  }

  void DrawStream(Stream& s, DWORD tick) {
    std::vector<Piece> pieces;
    float a = 0.f;
    if (!StreamLook(s, tick, &pieces, &a) || !s.tex) return;
    SetBlend(s.tex, s.texFmt == SDL_PIXELFORMAT_ARGB8888, a);
    DrawPieces(s.tex, s.texW, s.texH, s.src, s.dst, pieces);
  }

  void DrawTM() {
    if (!tm_) return;
    TMLayer::View v = tm_->Snapshot();
    if (!v.run) return;
    std::vector<Piece> whole(1, Piece{0, 0, 1, 1, 0, 0, 1, 1});
    if (v.bk && v.bkOpacity > 0.f && UploadMirror(tmBk_, v.bk)) {
      SetBlend(tmBk_.tex, tmBk_.fmt == SDL_PIXELFORMAT_ARGB8888, v.bkOpacity);
      DrawPieces(tmBk_.tex, tmBk_.w, tmBk_.h, v.bkPos.src, v.bkPos.dst, whole);
    }
    if (!v.msg) return;
    if (v.fromBitmap) {
      // A long message: the texture shows the window of the bitmap the crawl has reached.
      const int w = v.msg->Width(), h = v.msg->Height();
      if (!tmMsg_.tex || tmMsg_.fmt != SDL_PIXELFORMAT_ARGB8888 || tmMsg_.w != w || tmMsg_.h != h) {
        DestroyMirror(tmMsg_);
        tmMsg_.tex = MakeTexture(SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
        if (!tmMsg_.tex) return;
        tmMsg_.fmt = SDL_PIXELFORMAT_ARGB8888;
        tmMsg_.w = w;
        tmMsg_.h = h;
      }
      if (tmMsg_.source != v.msg || tmMsg_.version != v.bitmapVersion || !tmMsgFromBitmap_) {
        tm_->FillWindow(w, h, &window_px_);
        SDL_UpdateTexture(tmMsg_.tex, nullptr, window_px_.data(), w * 4);
        tmMsg_.source = v.msg;
        tmMsg_.version = v.bitmapVersion;
      }
      tmMsgFromBitmap_ = true;
    } else {
      if (tmMsgFromBitmap_) tmMsg_.version = ~0ull;
      tmMsgFromBitmap_ = false;
      if (!UploadMirror(tmMsg_, v.msg)) return;
    }
    std::vector<Piece> pieces;
    ShiftPieces(v.offsetX, v.offsetY, wrap_, &pieces);
    SetBlend(tmMsg_.tex, tmMsg_.fmt == SDL_PIXELFORMAT_ARGB8888, 1.f);
    DrawPieces(tmMsg_.tex, tmMsg_.w, tmMsg_.h, v.msgPos.src, v.msgPos.dst, pieces);
  }

  void DrawIdentify() {
    if (!ident_) return;
    IdentifyLayer::View v = ident_->Snapshot();
    if (!v.run || !v.texture || !UploadMirror(identTex_, v.texture)) return;
    SetBlend(identTex_.tex, identTex_.fmt == SDL_PIXELFORMAT_ARGB8888, 1.f);
    DrawPieces(identTex_.tex, identTex_.w, identTex_.h, v.pos.src, v.pos.dst,
               std::vector<Piece>(1, Piece{0, 0, 1, 1, 0, 0, 1, 1}));
  }

  void WatchWindow() {
    if (auto* w = dynamic_cast<CompositorWindow*>(window_.get()); w && w->TakeRaise()) SDL_RaiseWindow(sdlWindow_);
    SDL_PumpEvents();
    SDL_Event ev[16];
    int n;
    while ((n = SDL_PeepEvents(ev, 16, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT)) > 0) {
      for (int i = 0; i < n; ++i)
        if (ev[i].type == SDL_RENDER_DEVICE_RESET) {
          TL_DBG("render device reset\n");
          deviceLost_ = true;
        }
    }
  }

  // One output frame; the pixels into readback when asked. Under the scene lock.
  bool ComposeFrame(std::vector<uint8_t>* readback) {
    std::lock_guard l(m_);
    if (outputGone_) return false;
    if (sdlWindow_) {
      if (!window_ || !window_->IsWindow()) {
        TL_DBG("window destroyed: output closed\n");
        CloseOutput();
        outputGone_ = deviceLost_ = true;
        return false;
      }
      WatchWindow();
    }
    for (SDL_Texture* t : garbage_) SDL_DestroyTexture(t);
    garbage_.clear();
    if (memory_) return SoftComposeFrame(readback);

    const int64_t now = MonotonicNs();
    const DWORD tick = plat::TickCount();
    for (auto& [id, sp] : streams_) {
      Stream& s = *sp;
      if (s.kind == Stream::Kind::Video) {
        VideoFrame f;
        if (s.sink->TakeDue(now, &f)) {
          if (s.pending) s.sink->CountDropped();
          s.pending = std::move(f);
        }
        if (s.pending && s.visible && !s.effectHidden) {
          UploadFrame(s, *s.pending);
          s.pending.reset();
        }
      } else if (s.kind == Stream::Kind::Image && s.image) {
        UploadImage(s);
      }
    }

    const OutputSettings& os = settings_;
    const bool turned = rotation_ == 90 || rotation_ == 270;
    cw_ = turned ? os.height : os.width;
    ch_ = turned ? os.width : os.height;
    if (rotation_ != 0) {
      int tw = 0, th = 0;
      if (canvas_) SDL_QueryTexture(canvas_, nullptr, nullptr, &tw, &th);
      if (!canvas_ || tw != cw_ || th != ch_) {
        if (canvas_) SDL_DestroyTexture(canvas_);
        canvas_ = MakeTexture(SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_TARGET, cw_, ch_);
        if (!canvas_) return false;
        SDL_SetTextureBlendMode(canvas_, SDL_BLENDMODE_NONE);
      }
      SDL_SetRenderTarget(renderer_, canvas_);
    }
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(renderer_, background_ & 0xFF, (background_ >> 8) & 0xFF, (background_ >> 16) & 0xFF, 255);
    SDL_RenderClear(renderer_);
    for (DWORD id : order_) DrawStream(*streams_.at(id), tick);
    DrawTM();
    DrawIdentify();
    if (rotation_ != 0) {
      SDL_SetRenderTarget(renderer_, nullptr);
      SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
      SDL_RenderClear(renderer_);
      // Turned about the centre, clockwise: the canvas fills the output.
      SDL_FRect dr{(os.width - cw_) / 2.f, (os.height - ch_) / 2.f, static_cast<float>(cw_),
                   static_cast<float>(ch_)};
      SDL_RenderCopyExF(renderer_, canvas_, nullptr, &dr, static_cast<double>(rotation_), nullptr, SDL_FLIP_NONE);
    }
    bool read = false;
    if (readback) {
      readback->resize(static_cast<size_t>(os.width) * os.height * 4);
      read = SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_RGB888, readback->data(), os.width * 4) == 0;
      if (!read) TL_DBG("output not read back: %s\n", SDL_GetError());
    }
    SDL_RenderPresent(renderer_);
    return read;
  }

  // Memory output ---------------------------------------------------------------------
  // The memory output composes by itself: each new frame is scaled once to its drawn
  // size, and each output frame recomposes only the rectangles where something changed
  // (a new frame, geometry, opacity, an effect under way, the overlays), starting from
  // the topmost opaque source that covers a rectangle.

  struct SoftDraw {
    Stream* s = nullptr;
    std::vector<Piece> pieces;
    int alpha = 0;
    bool whole = true;  // the one piece of the whole picture: no effect under way
    bool opaque = false;
    soft::IRect rect;  // on the canvas, clipped
  };

  soft::IRect CanvasRect() const { return soft::IRect{0, 0, cw_, ch_}; }

  soft::IRect OnCanvas(const _NORMALIZEDRECT& dst) const {
    return soft::Intersect(
        soft::RoundRect(dst.left * cw_, dst.top * ch_, dst.right * cw_, dst.bottom * ch_), CanvasRect());
  }

  // A picture the renderer loaded as the frame it shows from now on.
  static void ImageAsFrame(Stream& s) {
    SDL_Surface* img = s.image;
    auto px = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(img->w) * img->h * 4);
    for (int y = 0; y < img->h; ++y)
      std::memcpy(px->data() + static_cast<size_t>(y) * img->w * 4,
                  static_cast<const uint8_t*>(img->pixels) + static_cast<size_t>(y) * img->pitch,
                  static_cast<size_t>(img->w) * 4);
    VideoFrame f;
    f.format = FrameFormat::BGRx;
    f.width = img->w;
    f.height = img->h;
    f.plane[0] = px->data();
    f.pitch[0] = img->w * 4;
    f.keep = std::move(px);
    s.shown = std::move(f);
    s.shownAlpha = s.imageAlpha;
    ++s.shownGen;
    SDL_FreeSurface(img);
    s.image = nullptr;
  }

  // Scales the shown frame again when it, its crop or its drawn size changed.
  // Whether the shown frame must be scaled again (it, its crop or its drawn size
  // changed), and to which size.
  bool ScaleDue(const Stream& s, int* w, int* h) const {
    const soft::IRect full =
        soft::RoundRect(s.dst.left * cw_, s.dst.top * ch_, s.dst.right * cw_, s.dst.bottom * ch_);
    // A destination far beyond the output is scaled at most to twice its size; drawing
    // stretches it the rest of the way.
    *w = std::clamp(full.x1 - full.x0, 1, 2 * cw_);
    *h = std::clamp(full.y1 - full.y0, 1, 2 * ch_);
    return !(s.scaledGen == s.shownGen && s.scaledW == *w && s.scaledH == *h && s.scaledSrc.left == s.src.left &&
             s.scaledSrc.top == s.src.top && s.scaledSrc.right == s.src.right &&
             s.scaledSrc.bottom == s.src.bottom);
  }

  // Touches only the stream: may run on the helper while the render thread waits.
  static void Rescale(Stream& s, int w, int h) {
    const VideoFrame& f = *s.shown;
    soft::ScaleFrame(f, s.shownAlpha, s.src.left * f.width, s.src.top * f.height, s.src.right * f.width,
                     s.src.bottom * f.height, w, h, &s.scaled);
    s.scaledW = w;
    s.scaledH = h;
    s.scaledGen = s.shownGen;
    s.scaledSrc = s.src;
  }

  // Draws pieces of a source: src and dst rectangles as fractions (of the source and of
  // the canvas), each piece a part of both; only inside clip.
  void SoftPieces(const soft::Source& src, const _NORMALIZEDRECT& sr, const _NORMALIZEDRECT& dst,
                  const std::vector<Piece>& pieces, int alpha, const soft::IRect& clip) {
    const float sx = sr.left * src.w, sy = sr.top * src.h, sw = (sr.right - sr.left) * src.w,
                sh = (sr.bottom - sr.top) * src.h;
    const float dx = dst.left * cw_, dy = dst.top * ch_, dw = (dst.right - dst.left) * cw_,
                dh = (dst.bottom - dst.top) * ch_;
    const soft::Image canvas = Canvas();
    for (const Piece& p : pieces) {
      const soft::IRect s = soft::RoundRect(sx + p.su0 * sw, sy + p.sv0 * sh, sx + p.su1 * sw, sy + p.sv1 * sh);
      if (s.Empty()) continue;
      soft::Draw(src, static_cast<float>(s.x0), static_cast<float>(s.y0), static_cast<float>(s.x1),
                 static_cast<float>(s.y1), canvas, dx + p.du0 * dw, dy + p.dv0 * dh, dx + p.du1 * dw,
                 dy + p.dv1 * dh, clip, alpha);
    }
  }

  void SoftTexture(const std::shared_ptr<Texture>& t, const _NORMALIZEDRECT& sr, const _NORMALIZEDRECT& dst,
                   const std::vector<Piece>& pieces, int alpha, const soft::IRect& clip) {
    t->Read([&](const uint8_t* px, uint64_t) {
      soft::Source src{px, t->Width(), t->Height(), t->Pitch(), t->Format() == TextureFormat::A8R8G8B8};
      SoftPieces(src, sr, dst, pieces, alpha, clip);
    });
  }

  static int Alpha255(float a) { return static_cast<int>(std::lround(Clamp01(a) * 255.f)); }

  soft::Image Canvas() const {
    if (rotation_ == 0)
      return soft::Image{static_cast<uint8_t*>(surface_->pixels), surface_->w, surface_->h, surface_->pitch};
    return soft::Image{const_cast<uint8_t*>(canvasPx_.data()), cw_, ch_, cw_ * 4};
  }

  void Recompose(const soft::IRect& r) {
    size_t start = 0;
    bool background = true;
    for (size_t i = softDraws_.size(); i-- > 0;) {
      const SoftDraw& d = softDraws_[i];
      if (d.s && d.opaque && d.rect.Contains(r)) {
        start = i;
        background = false;
        break;
      }
    }
    if (background) soft::Fill(Canvas(), r, background_);
    for (size_t i = start; i < softDraws_.size(); ++i) {
      const SoftDraw& d = softDraws_[i];
      if (!d.s || soft::Intersect(d.rect, r).Empty()) continue;
      const Stream& s = *d.s;
      soft::Source src{s.scaled.data(), s.scaledW, s.scaledH, s.scaledW * 4, s.shownAlpha};
      SoftPieces(src, _NORMALIZEDRECT{}, s.dst, d.pieces, d.alpha, r);
    }
    const std::vector<Piece> whole(1, Piece{0, 0, 1, 1, 0, 0, 1, 1});
    if (tmView_.run) {
      const TMLayer::View& v = tmView_;
      if (v.bk && v.bkOpacity > 0.f) SoftTexture(v.bk, v.bkPos.src, v.bkPos.dst, whole, Alpha255(v.bkOpacity), r);
      if (v.msg) {
        if (v.fromBitmap) {
          soft::Source src{window_px_.data(), v.msg->Width(), v.msg->Height(), v.msg->Width() * 4, true};
          SoftPieces(src, v.msgPos.src, v.msgPos.dst, tmPieces_, 255, r);
        } else {
          SoftTexture(v.msg, v.msgPos.src, v.msgPos.dst, tmPieces_, 255, r);
        }
      }
    }
    if (identView_.run && identView_.texture)
      SoftTexture(identView_.texture, identView_.pos.src, identView_.pos.dst, whole, 255, r);
  }

  bool SoftComposeFrame(std::vector<uint8_t>* readback) {
    const int64_t now = MonotonicNs();
    const DWORD tick = plat::TickCount();
    for (auto& [id, sp] : streams_) {
      Stream& s = *sp;
      if (s.kind == Stream::Kind::Video) {
        VideoFrame f;
        if (s.sink->TakeDue(now, &f)) {
          if (s.pending) s.sink->CountDropped();
          s.pending = std::move(f);
        }
        if (s.pending && s.visible && !s.effectHidden) {
          s.shown = std::move(s.pending);
          s.pending.reset();
          s.shownAlpha = false;
          ++s.shownGen;
          s.sink->CountShown();
        }
      } else if (s.kind == Stream::Kind::Image && s.image) {
        ImageAsFrame(s);
      }
    }

    const OutputSettings& os = settings_;
    const bool turned = rotation_ == 90 || rotation_ == 270;
    const int cw = turned ? os.height : os.width, ch = turned ? os.width : os.height;
    bool full = !softValid_ || cw != cw_ || ch != ch_ || rotation_ != softRotation_ ||
                background_ != softBackground_ || order_ != softOrder_;
    cw_ = cw;
    ch_ = ch;
    if (rotation_ != 0) canvasPx_.resize(static_cast<size_t>(cw_) * ch_ * 4);
    else std::vector<uint8_t>().swap(canvasPx_);

    softDraws_.resize(order_.size());
    struct Job {
      Stream* s;
      int w, h;
    };
    std::vector<Job> jobs;
    for (size_t i = 0; i < order_.size(); ++i) {
      SoftDraw& d = softDraws_[i];
      Stream& s = *streams_.at(order_[i]);
      float a = 0.f;
      bool drawn = StreamLook(s, tick, &d.pieces, &a) && s.shown;
      d.s = nullptr;
      if (drawn) {
        d.alpha = Alpha255(a);
        d.rect = OnCanvas(s.dst);
        d.whole = !s.running;
        d.opaque = d.whole && d.alpha >= 255 && !s.shownAlpha;
        drawn = d.alpha > 0 && !d.rect.Empty();
      }
      int w = 0, h = 0;
      if (drawn) {
        d.s = &s;
        if (ScaleDue(s, &w, &h)) jobs.push_back(Job{&s, w, h});
      }
    }
    // Sources whose frames fall due together are scaled on two cores: the output frame
    // is ready sooner, for the same work.
    if (jobs.size() >= 2 && !helper_) helper_ = std::make_unique<JobHelper>();
    if (helper_) helper_->Run(jobs.size(), [&jobs](size_t i) { Rescale(*jobs[i].s, jobs[i].w, jobs[i].h); });
    else
      for (const Job& j : jobs) Rescale(*j.s, j.w, j.h);

    std::vector<soft::IRect> dirty;
    for (size_t i = 0; i < order_.size(); ++i) {
      SoftDraw& d = softDraws_[i];
      Stream& s = *streams_.at(order_[i]);
      const bool drawn = d.s != nullptr;
      const bool changed = drawn != s.drawnAny ||
                           (drawn && (d.rect != s.drawnRect || d.alpha != s.drawnAlpha || !d.whole || s.drawnFx ||
                                      s.scaledGen != s.drawnGen));
      if (changed) {
        if (s.drawnAny) dirty.push_back(s.drawnRect);
        if (drawn) dirty.push_back(d.rect);
      }
      s.drawnAny = drawn;
      s.drawnFx = drawn && !d.whole;
      s.drawnRect = drawn ? d.rect : soft::IRect{};
      s.drawnAlpha = drawn ? d.alpha : 0;
      s.drawnGen = s.scaledGen;
    }

    // The overlays change almost every frame (the crawl): their places then and now are
    // always recomposed.
    std::vector<soft::IRect> overlays;
    tmView_ = tm_ ? tm_->Snapshot() : TMLayer::View{};
    if (tmView_.run) {
      const TMLayer::View& v = tmView_;
      if (v.bk && v.bkOpacity > 0.f) overlays.push_back(OnCanvas(v.bkPos.dst));
      if (v.msg) {
        overlays.push_back(OnCanvas(v.msgPos.dst));
        if (v.fromBitmap) {
          if (tmMsg_.source != v.msg || tmMsg_.version != v.bitmapVersion || !tmMsgFromBitmap_) {
            tm_->FillWindow(v.msg->Width(), v.msg->Height(), &window_px_);
            tmMsg_.source = v.msg;
            tmMsg_.version = v.bitmapVersion;
          }
          tmMsgFromBitmap_ = true;
        } else {
          tmMsgFromBitmap_ = false;
        }
        ShiftPieces(v.offsetX, v.offsetY, wrap_, &tmPieces_);
      }
    }
    identView_ = ident_ ? ident_->Snapshot() : IdentifyLayer::View{};
    if (identView_.run && identView_.texture) overlays.push_back(OnCanvas(identView_.pos.dst));
    dirty.insert(dirty.end(), softOverlays_.begin(), softOverlays_.end());
    dirty.insert(dirty.end(), overlays.begin(), overlays.end());
    softOverlays_ = std::move(overlays);

    int64_t area = 0;
    std::vector<soft::IRect> todo;
    for (const soft::IRect& r0 : dirty) {
      const soft::IRect r = soft::Intersect(r0, CanvasRect());
      if (r.Empty() || std::find(todo.begin(), todo.end(), r) != todo.end()) continue;
      todo.push_back(r);
      area += r.Area();
    }
    if (full || area >= CanvasRect().Area()) todo.assign(1, CanvasRect());
    for (const soft::IRect& r : todo) Recompose(r);
    if (rotation_ != 0) {
      const soft::Image out{static_cast<uint8_t*>(surface_->pixels), surface_->w, surface_->h, surface_->pitch};
      for (const soft::IRect& r : todo) soft::Rotate(Canvas(), r, static_cast<int>(rotation_), out);
    }
    softValid_ = true;
    softRotation_ = rotation_;
    softBackground_ = background_;
    softOrder_ = order_;

    if (readback) {
      const size_t row = static_cast<size_t>(os.width) * 4;
      readback->resize(row * os.height);
      for (int y = 0; y < os.height; ++y)
        std::memcpy(readback->data() + y * row, static_cast<const uint8_t*>(surface_->pixels) + y * surface_->pitch,
                    row);
    }
    return readback != nullptr;
  }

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

  // Requests (reqM_).
  std::mutex reqM_;
  std::condition_variable reqCv_, doneCv_;
  bool stop_ = false;
  int started_ = 0;  // 1 open, -1 failed
  uint64_t reqSeq_ = 0, doneSeq_ = 0, readbackSeq_ = 0, frameSeq_ = 0;
  std::vector<uint8_t> frame_;
  OutputStats stats_;
  int measuredFps_ = -1;
};

}  // namespace

// ---------------------------------------------------------------------------------------

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

Texture::Texture(int width, int height, TextureFormat format)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      format_(format),
      pixels_(static_cast<size_t>(width_) * height_ * 4, 0) {}

uint8_t* Texture::Lock() {
  lock_.lock();
  return pixels_.data();
}

void Texture::Unlock() {
  ++version_;
  lock_.unlock();
}

void Texture::Read(const std::function<void(const uint8_t*, uint64_t)>& fn) const {
  std::lock_guard l(lock_);
  fn(pixels_.data(), version_.load());
}

std::shared_ptr<ICompositorWindow> CreateCompositorWindow(const OutputSettings& settings) {
  if (settings.width < 1 || settings.height < 1 || settings.width > kMaxSide || settings.height > kMaxSide ||
      settings.frameRate < 0 || settings.frameRate > 1000)
    return nullptr;
  return std::make_shared<CompositorWindow>(settings);
}

std::shared_ptr<IMultiVMR9Wizard> CreateWizard() { return std::make_shared<SdlCompositor>(); }

}  // namespace graphsmith
