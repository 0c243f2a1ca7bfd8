// The compositor's scene and mixer calls: what the media builder and the overlays change,
// under the scene lock; the render thread draws it at the next output frame.
#include "SdlCompositorImpl.h"

#include <platform/DebugOut.h>

#include <SDL_image.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>
#include <filesystem>
#include <time.h>
#include <utility>

namespace graphsmith::sdl {

namespace {

// A picture decodes to 4 bytes a pixel: no more pixels than this (256 MiB) are decoded,
// however small the file that declares them.
constexpr int64_t kMaxPicturePixels = 8192LL * 8192LL;

// The size a picture file's header declares (PNG, JPEG, BMP, GIF, TIFF); false when the
// header is not one of these or is cut short.
bool DeclaredSize(const std::string& path, int64_t* w, int64_t* h) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  // At most the first 64 KiB are looked at. Shrinking the buffer to what was read makes each later
  // test against b.size() cover real file bytes, not the zeros it was filled with.
  std::vector<uint8_t> b(64 * 1024);
  b.resize(std::fread(b.data(), 1, b.size(), f));
  std::fclose(f);
  // The four readers return -1 for a field that runs past the bytes read. The 32-bit ones check
  // all four bytes first, so neither half can be -1 when they are joined, and they return 64 bits
  // so that a top bit set does not turn the value negative.
  auto be16 = [&](size_t i) { return i + 2 <= b.size() ? (b[i] << 8) | b[i + 1] : -1; };
  auto le16 = [&](size_t i) { return i + 2 <= b.size() ? b[i] | (b[i + 1] << 8) : -1; };
  auto be32 = [&](size_t i) -> int64_t { return i + 4 <= b.size() ? (int64_t(be16(i)) << 16) | be16(i + 2) : -1; };
  auto le32 = [&](size_t i) -> int64_t { return i + 4 <= b.size() ? (int64_t(le16(i + 2)) << 16) | le16(i) : -1; };
  // Width and height are big-endian at bytes 16 and 20, so 24 bytes are enough for both reads to
  // be in range.
  if (b.size() >= 24 && std::memcmp(b.data(), "\x89PNG", 4) == 0) {
    *w = be32(16), *h = be32(20);
    return true;
  }
  // The cast to 32 signed bits comes before the absolute value because a BMP stored top row first
  // has a negative height: 0xFFFFFC00 is -1024 and gives 1024.
  if (b.size() >= 26 && b[0] == 'B' && b[1] == 'M') {
    *w = std::abs(static_cast<int32_t>(le32(18))), *h = std::abs(static_cast<int32_t>(le32(22)));
    return true;
  }
  if (b.size() >= 10 && std::memcmp(b.data(), "GIF8", 4) == 0) {
    *w = le16(6), *h = le16(8);
    return true;
  }
  // The walk starts after the two-byte start marker and goes from segment to segment. The loop
  // condition keeps nine bytes in reach, which covers the width, the furthest field read at i + 7.
  if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8) {
    // Markers up to the first start of frame (C0-CF but C4, C8 and CC).
    for (size_t i = 2; i + 9 <= b.size();) {
      if (b[i] != 0xFF) return false;
      uint8_t m = b[i + 1];
      // An FF followed by another FF is padding before a marker: step one byte and look again.
      if (m == 0xFF) {
        ++i;
        continue;
      }
      if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
        *h = be16(i + 5), *w = be16(i + 7);
        return true;
      }
      int len = be16(i + 2);
      // The length counts its own two bytes, so less than 2 is malformed. A segment at 2 with
      // length 16 puts the next marker at 2 + 2 + 16 = 20.
      if (len < 2) return false;
      i += 2 + static_cast<size_t>(len);
    }
    return false;
  }
  if (b.size() >= 8 && (std::memcmp(b.data(), "II*\0", 4) == 0 || std::memcmp(b.data(), "MM\0*", 4) == 0)) {
    bool little = b[0] == 'I';
    auto u16 = [&](size_t i) -> int64_t { return little ? le16(i) : be16(i); };
    auto u32 = [&](size_t i) -> int64_t { return little ? le32(i) : be32(i); };
    // An offset beyond the bytes read makes n -1, so the loop does not run and both sizes stay -1,
    // which the return below turns into false.
    int64_t ifd = u32(4), n = ifd >= 0 ? u16(static_cast<size_t>(ifd)) : -1;
    *w = *h = -1;
    for (int64_t k = 0; n > 0 && k < n; ++k) {
      size_t e = static_cast<size_t>(ifd + 2 + 12 * k);
      int64_t tag = u16(e), type = u16(e + 2);
      // Type 3 is a 16-bit value in the first two bytes of the field. Reading it as 32 bits would
      // be wrong in a big-endian file: 800 is stored as 03 20 00 00 and would come out as
      // 52428800.
      int64_t v = type == 3 ? u16(e + 8) : u32(e + 8);
      if (tag == 256) *w = v;
      if (tag == 257) *h = v;
    }
    return *w >= 0 && *h >= 0;
  }
  return false;
}

// The sides are tested before the product, so the multiplication only sees values up to kMaxSide
// and cannot overflow 64 bits.
bool WithinBound(int64_t w, int64_t h) { return w <= kMaxSide && h <= kMaxSide && w * h <= kMaxPicturePixels; }

}  // namespace

// Wizard ------------------------------------------------------------------------------
HRESULT SdlCompositor::ShowFrameRate() {
  std::lock_guard l(m_);
  showFrameRate_ = true;
  return S_OK;
}

HRESULT SdlCompositor::Initialize(DWORD, std::shared_ptr<ICompositorWindow> window, void*) {
  if (!window) return E_POINTER;
  // Held for the whole call, so Initialize and Terminate cannot overlap. A joinable thread_ means
  // the output is already running, and a second Initialize is refused until Terminate has joined
  // it.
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
    // This state must be reset before the thread exists: a stop_ left from the last run would end
    // the new thread at once. With composingSlot_ at its minimum no slot counts as already being
    // composed, and a negative measuredFps_ makes GetFrameRate report the configured rate.
    std::lock_guard r(reqM_);
    stop_ = false;
    started_ = 0;
    fps_ = settings_.frameRate;
    stats_ = {};
    measuredFps_ = -1;
    composingSlot_ = INT64_MIN;
    hold_ = Hold{};
  }
  thread_ = std::thread([this] { RenderMain(); });
  std::unique_lock r(reqM_);
  // RenderMain sets started_ to 1 or -1 once it has tried to open the output; 0 after the wait
  // means it took longer than kStartMs, which is treated as a failure too.
  bool done = doneCv_.wait_for(r, std::chrono::milliseconds(kStartMs), [this] { return started_ != 0; });
  bool ok = done && started_ > 0;
  // StopThread locks reqM_ itself, so it must be released first or the failure path would
  // deadlock.
  r.unlock();
  if (!ok) {
    StopThread();
    TL_DBG("output %dx%d could not be opened\n", settings_.width, settings_.height);
    return E_FAIL;
  }
  return S_OK;
}

HRESULT SdlCompositor::Terminate() {
  std::lock_guard life(lifeM_);
  if (!thread_.joinable()) return S_OK;
  // The thread is joined before m_ is taken, because RenderMain needs m_ to close the output on
  // its way out. After the join nothing composes any more, so the streams can be released.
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

HRESULT SdlCompositor::Attach(std::shared_ptr<IVideoSink>* sink, DWORD* id) {
  if (!sink || !id) return E_POINTER;
  std::lock_guard l(m_);
  if (!Running()) return VFW_E_WRONG_STATE;
  // The new stream also takes the effects registered by SetInEffect and SetOutEffect. Its sink is
  // shared with the caller, so the caller's pointer stays valid after the stream is detached.
  auto s = NewStream(Stream::Kind::Video);
  s->sink = std::make_shared<VideoSink>();
  *sink = s->sink;
  *id = s->id;
  return S_OK;
}

HRESULT SdlCompositor::AttachImage(std::string_view path, DWORD* id) {
  if (!id) return E_POINTER;
  {
    std::lock_guard l(m_);
    if (!Running()) return VFW_E_WRONG_STATE;
  }
  bool alpha = false;
  HRESULT hr = S_OK;
  // Decoding and scaling run without the scene lock, so a large picture does not hold up other
  // users of the scene. Terminate may run meanwhile, which is why Running is asked again before
  // the stream is made.
  SDL_Surface* surface = LoadPicture(path, &alpha, &hr);
  if (!surface) return hr;
  // Taken before the picture is fitted to the texture limit, so GetVideoSize reports the picture's
  // own size and not the reduced one.
  const int pictureW = surface->w, pictureH = surface->h;
  surface = FitTextureLimit(surface, path);
  if (!surface) return E_OUTOFMEMORY;
  std::lock_guard l(m_);
  if (!Running()) {
    // No stream owns the surface yet, so it has to be freed here.
    SDL_FreeSurface(surface);
    return VFW_E_WRONG_STATE;
  }
  auto s = NewStream(Stream::Kind::Image);
  s->image = surface;
  s->imageW = pictureW;
  s->imageH = pictureH;
  s->imageAlpha = alpha;
  *id = s->id;
  return S_OK;
}

HRESULT SdlCompositor::Detach(DWORD id) {
  std::lock_guard l(m_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return VFW_E_NOT_FOUND;
  Release(*it->second);
  // The texture is only put aside: SDL's renderer and its textures belong to the thread that
  // draws, and this runs on the caller's.
  if (it->second->tex) garbage_.push_back(it->second->tex);
  streams_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  return S_OK;
}

HRESULT SdlCompositor::GetRenderEngine(std::shared_ptr<IMultiVMR9RenderEngine>* out) {
  if (!out) return E_POINTER;
  *out = shared_from_this();
  return S_OK;
}

HRESULT SdlCompositor::GetVideoSize(DWORD id, long* width, long* height) {
  if (!width || !height) return E_POINTER;
  std::lock_guard l(m_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return VFW_E_NOT_FOUND;
  const Stream& s = *it->second;
  *width = *height = 0;
  // An id from NewStreamID has neither a sink nor a picture: it is found, and answers 0 by 0 with
  // S_OK.
  if (s.kind == Stream::Kind::Video) s.sink->Size(width, height);
  else if (s.kind == Stream::Kind::Image) *width = s.imageW, *height = s.imageH;
  return S_OK;
}

HRESULT SdlCompositor::SetStreamStatsText(std::string_view text) {
  std::lock_guard l(m_);
  statsText_ = std::string(text);
  return S_OK;
}

HRESULT SdlCompositor::SetExtraText(std::string_view text) {
  std::lock_guard l(m_);
  extraText_ = std::string(text);
  return S_OK;
}

HRESULT SdlCompositor::SetRotation(DWORD angle) {
  // 450 is kept as 90. The angle is unsigned, so a turn back has to be given as 270: -90 arrives
  // as 4294967206, leaves 166 and is refused.
  DWORD a = angle % 360;
  if (a % 90 != 0) {
    TL_DBG("rotation %u refused: quarter turns only\n", angle);
    return E_INVALIDARG;
  }
  std::lock_guard l(m_);
  rotation_ = a;
  return S_OK;
}

bool SdlCompositor::SetInEffect(std::string_view name, std::string_view option, std::string_view, DWORD durationMs,
                                int div, int delay) {
  if (name.empty()) return false;
  std::lock_guard l(m_);
  // Kept for the next video or image attached. A second call before that replaces the first, while
  // a call with an empty name leaves it in place.
  nextIn_ = MakeEffect(name, option, durationMs, div, delay);
  return true;
}

bool SdlCompositor::SetOutEffect(std::string_view name, std::string_view option, std::string_view, DWORD durationMs,
                                 int div, int delay) {
  if (name.empty()) return false;
  std::lock_guard l(m_);
  nextOut_ = MakeEffect(name, option, durationMs, div, delay);
  return true;
}

// Render engine -----------------------------------------------------------------------
HRESULT SdlCompositor::GetTMLayer(std::shared_ptr<IMultiVMR9TMLayer>* out) {
  if (!out) return E_POINTER;
  std::lock_guard l(m_);
  *out = tm_;
  return tm_ ? S_OK : VFW_E_NOT_FOUND;
}

HRESULT SdlCompositor::SetTMLayer(std::shared_ptr<IMultiVMR9TMLayer> layer) {
  // Only this compositor's own layer class is accepted. A null layer is no error: it removes the
  // current one.
  auto mine = std::dynamic_pointer_cast<TMLayer>(layer);
  if (layer && !mine) return E_INVALIDARG;
  std::lock_guard l(m_);
  tm_ = std::move(mine);
  return S_OK;
}

HRESULT SdlCompositor::GetIdentifyLayer(std::shared_ptr<IMultiVMR9IdentifyLayer>* out) {
  if (!out) return E_POINTER;
  std::lock_guard l(m_);
  *out = ident_;
  return ident_ ? S_OK : VFW_E_NOT_FOUND;
}

HRESULT SdlCompositor::SetIdentifyLayer(std::shared_ptr<IMultiVMR9IdentifyLayer> layer) {
  auto mine = std::dynamic_pointer_cast<IdentifyLayer>(layer);
  if (layer && !mine) return E_INVALIDARG;
  std::lock_guard l(m_);
  ident_ = std::move(mine);
  return S_OK;
}

// Output frames shown in the last whole second (timed: the slots met, with a new picture
// or not); the configured rate until one passed.
HRESULT SdlCompositor::GetFrameRate(int* fps) {
  if (!fps) return E_POINTER;
  // The render thread counts output frames under reqM_, not under the scene lock.
  std::lock_guard r(reqM_);
  *fps = measuredFps_ >= 0 ? measuredFps_ : settings_.frameRate;
  return S_OK;
}

HRESULT SdlCompositor::GetMixerControl(std::shared_ptr<IMultiVMR9MixerControl>* out) {
  if (!out) return E_POINTER;
  *out = shared_from_this();
  return S_OK;
}

HRESULT SdlCompositor::GetDevice(std::shared_ptr<IRenderDevice>* out) {
  if (!out) return E_POINTER;
  *out = shared_from_this();
  return S_OK;
}

bool SdlCompositor::IsDeviceLost() {
  std::lock_guard l(m_);
  return deviceLost_;
}

// Mixer -------------------------------------------------------------------------------
HRESULT SdlCompositor::SetOutputRect(DWORD id, const _NORMALIZEDRECT* src, const _NORMALIZEDRECT* dst, DWORD width,
                                     DWORD height) {
  if (!src || !dst) return E_POINTER;
  _NORMALIZEDRECT s{Clamp01(src->left), Clamp01(src->top), Clamp01(src->right), Clamp01(src->bottom)};
  // The source is checked as given and again once clamped, since clamping can change it: left 1.2
  // and right 1.5 both become 1. The destination is stored as given, not clamped.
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

HRESULT SdlCompositor::GetZOrder(DWORD id, DWORD* z) {
  if (!z) return E_POINTER;
  std::lock_guard l(m_);
  Stream* st = Find(id);
  if (!st) return VFW_E_NOT_FOUND;
  *z = st->z;
  return S_OK;
}

HRESULT SdlCompositor::SetZOrder(DWORD id, DWORD z) {
  std::lock_guard l(m_);
  Stream* st = Find(id);
  if (!st) return VFW_E_NOT_FOUND;
  // This only records the value. The drawing order changes at the next SortZOrder, so several
  // streams can be given new values before one sort.
  st->z = z;
  return S_OK;
}

// Higher z drawn over lower; equal z keeps the order the sources had.
HRESULT SdlCompositor::SortZOrder() {
  std::lock_guard l(m_);
  // The lookup throws for an unknown id, so order_ may only hold ids that are in streams_:
  // NewStream adds to both, Detach and Terminate remove from both.
  std::stable_sort(order_.begin(), order_.end(),
                   [this](DWORD a, DWORD b) { return streams_.at(a)->z < streams_.at(b)->z; });
  return S_OK;
}

HRESULT SdlCompositor::SetAlpha(DWORD id, float alpha) {
  // Infinities are refused along with NaN rather than clamped to an end of the range.
  if (!std::isfinite(alpha)) return E_INVALIDARG;
  std::lock_guard l(m_);
  Stream* st = Find(id);
  if (!st) return VFW_E_NOT_FOUND;
  st->alpha = Clamp01(alpha);
  return S_OK;
}

HRESULT SdlCompositor::SetBackgroundColor(COLORREF color) {
  std::lock_guard l(m_);
  background_ = color;
  return S_OK;
}

HRESULT SdlCompositor::Show(DWORD id, bool visible) {
  std::lock_guard l(m_);
  Stream* st = Find(id);
  if (!st) return VFW_E_NOT_FOUND;
  st->visible = visible;
  // An explicit Show, with either value, overrides what an effect did to the stream's visibility.
  st->effectHidden = false;
  return S_OK;
}

bool SdlCompositor::DoInEffect(DWORD id, DWORD startTick) { return StartEffect(id, startTick, true); }

bool SdlCompositor::DoOutEffect(DWORD id, DWORD startTick) { return StartEffect(id, startTick, false); }

DWORD SdlCompositor::NewStreamID() {
  std::lock_guard l(m_);
  // Reserves an id from the same numbers as the real streams, so the two cannot collide. It is
  // held until Detach or Terminate, is not in the drawing order and leaves registered effects for
  // the next source.
  return NewStream(Stream::Kind::Undrawn)->id;
}

// Device ------------------------------------------------------------------------------
HRESULT SdlCompositor::CheckTextureRequirements(int* width, int* height) {
  if (!width || !height) return E_POINTER;
  if (*width < 1 || *height < 1) return E_INVALIDARG;
  *width = std::min(*width, kMaxSide);
  *height = std::min(*height, kMaxSide);
  return S_OK;
}

HRESULT SdlCompositor::CreateTexture(int width, int height, TextureFormat format, std::shared_ptr<Texture>* out) {
  if (!out) return E_POINTER;
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return E_INVALIDARG;
  try {
    *out = std::make_shared<Texture>(width, height, format);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT SdlCompositor::CreateTextureFromFile(std::string_view path, std::shared_ptr<Texture>* out) {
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
  // The pixels are written between Lock and Unlock so that a reader does not see half a picture
  // and Unlock counts the new version. Both pitches are passed because the surface's rows may be
  // padded.
  uint8_t* px = t->Lock();
  SDL_ConvertPixels(s->w, s->h, s->format->format, s->pixels, s->pitch, SDL_PIXELFORMAT_ARGB8888, px, t->Pitch());
  t->Unlock();
  SDL_FreeSurface(s);
  *out = std::move(t);
  return S_OK;
}

HRESULT SdlCompositor::SetTextureWrap(bool wrap) {
  std::lock_guard l(m_);
  wrap_ = wrap;
  return S_OK;
}

bool SdlCompositor::GetTextureWrap() {
  std::lock_guard l(m_);
  return wrap_;
}

// True from the moment Initialize stores the window until Terminate drops it, so also while the
// output is still being opened. The caller holds m_.
bool SdlCompositor::Running() const { return static_cast<bool>(window_); }

// The pointer is good only while the caller keeps m_: Detach destroys the stream under that lock.
Stream* SdlCompositor::Find(DWORD id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// A new stream with an id no attached stream holds; never 0.
Stream* SdlCompositor::NewStream(Stream::Kind kind) {
  // Called with m_ held. After 4294967295 the counter wraps to 0, which is skipped, as are ids
  // still in use from before the wrap.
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
    // Taking both effects also clears them, so the next source starts without any unless they are
    // registered again.
    s->outFx = std::exchange(nextOut_, std::nullopt);
    order_.push_back(id);
  }
  Stream* raw = s.get();
  streams_[id] = std::move(s);
  return raw;
}

void SdlCompositor::Release(Stream& s) {
  // Frees what needs no renderer and leaves the texture to the caller. The image pointer is
  // cleared, so releasing a stream twice does not free it twice.
  if (s.sink) s.sink->Detach();
  if (s.image) SDL_FreeSurface(s.image);
  s.image = nullptr;
  s.pending.reset();
  s.shown.reset();
}

SDL_Surface* SdlCompositor::LoadPicture(std::string_view path, bool* alpha, HRESULT* hr) {
  std::string p(path);
  std::error_code ec;
  // With the error code passed, a path that cannot be examined counts as not found instead of
  // throwing. Directories are refused here as well.
  if (p.empty() || !std::filesystem::is_regular_file(p, ec)) {
    *hr = VFW_E_NOT_FOUND;
    return nullptr;
  }
  int64_t w = 0, h = 0;
  // Checked before decoding, as the decoder would allocate for the declared size: 30000 by 30000
  // is 900 million pixels, about 3.6 GB at 4 bytes each. A header DeclaredSize cannot read goes on
  // to the decoder, and the decoded size is checked after it.
  if (DeclaredSize(p, &w, &h) && !WithinBound(w, h)) {
    TL_DBG("picture %s declares %lldx%lld pixels, more than is decoded\n", p.c_str(), static_cast<long long>(w),
           static_cast<long long>(h));
    *hr = E_FAIL;
    return nullptr;
  }
  SDL_Surface* raw = IMG_Load(p.c_str());
  if (raw && !WithinBound(raw->w, raw->h)) {
    TL_DBG("picture %s of %dx%d pixels is larger than is shown\n", p.c_str(), raw->w, raw->h);
    SDL_FreeSurface(raw);
    *hr = E_FAIL;
    return nullptr;
  }
  if (!raw) {
    TL_DBG("picture %s does not decode: %s\n", p.c_str(), IMG_GetError());
    *hr = E_FAIL;
    return nullptr;
  }
  *alpha = raw->format->Amask != 0 || SDL_HasColorKey(raw);
  // Whatever the file held, callers get one of two 32-bit layouts, and own the surface. A colour
  // key counts as alpha because the conversion turns it into transparent pixels.
  SDL_Surface* s = SDL_ConvertSurfaceFormat(raw, *alpha ? SDL_PIXELFORMAT_ARGB8888 : SDL_PIXELFORMAT_RGB888, 0);
  SDL_FreeSurface(raw);
  if (!s) *hr = E_OUTOFMEMORY;
  return s;
}

// A picture larger than the renderer's texture limit would be taken and never drawn: it is
// shown at the most the renderer can hold, as the window could show no more of it anyway.
SDL_Surface* SdlCompositor::FitTextureLimit(SDL_Surface* picture, std::string_view path) {
  // Takes over the picture: the result is either the same surface or a new one with the old freed.
  // A limit of 0 leaves that direction unbounded.
  const int limitW = maxTexW_, limitH = maxTexH_;
  const bool wide = limitW > 0 && picture->w > limitW, tall = limitH > 0 && picture->h > limitH;
  if (!wide && !tall) return picture;
  // One factor for both sides keeps the proportions: with limits of 4096, a picture of 8192x2048
  // gets 0.5 and becomes 4096x1024. The clamp below keeps a thin one drawable, as 8192x1 would
  // otherwise come out 0 high.
  const double scale = std::min(wide ? static_cast<double>(limitW) / picture->w : 1.0,
                                tall ? static_cast<double>(limitH) / picture->h : 1.0);
  const int w = std::clamp(static_cast<int>(picture->w * scale), 1, limitW > 0 ? limitW : picture->w);
  const int h = std::clamp(static_cast<int>(picture->h * scale), 1, limitH > 0 ? limitH : picture->h);
  // The stretch needs both surfaces in the same 32-bit format, which LoadPicture's conversion
  // provides.
  SDL_Surface* fit = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, picture->format->format);
  if (fit && SDL_SoftStretchLinear(picture, nullptr, fit, nullptr) != 0) {
    SDL_FreeSurface(fit);
    fit = nullptr;
  }
  if (fit) {
    TL_DBG("picture %.*s of %dx%d shown at %dx%d, the renderer's texture limit\n", static_cast<int>(path.size()),
           path.data(), picture->w, picture->h, w, h);
  } else {
    TL_DBG("picture %.*s of %dx%d not scaled to the renderer's texture limit: %s\n", static_cast<int>(path.size()),
           path.data(), picture->w, picture->h, SDL_GetError());
  }
  // Freed whether scaling worked or not, so a caller that gets null has nothing left to free.
  SDL_FreeSurface(picture);
  return fit;
}

bool SdlCompositor::StartEffect(DWORD id, DWORD startTick, bool in) {
  std::lock_guard l(m_);
  Stream* st = Find(id);
  if (!st || st->kind == Stream::Kind::Undrawn) return false;
  const std::optional<EffectSpec>& fx = in ? st->inFx : st->outFx;
  if (!fx) return false;
  // The effect is copied, so the stream keeps its registered one and can start it again. A run
  // already in progress is replaced.
  st->running = Stream::Run{in, *fx, startTick};
  if (in) st->effectHidden = false;
  return true;
}

}  // namespace graphsmith::sdl

namespace graphsmith {

int64_t MonotonicNs() {
  // This clock does not jump when the wall time is set, so it suits measuring spans; its values
  // cannot be compared with the wall times of the output slots.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Negative sizes become 0 before the buffer is sized, since cast to size_t they would ask for an
// enormous one. Each pixel takes 4 bytes in either format, and starts as zero.
Texture::Texture(int width, int height, TextureFormat format)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      format_(format),
      pixels_(static_cast<size_t>(width_) * height_ * 4, 0) {}

uint8_t* Texture::Lock() {
  // The lock stays held after this returns, until the matching Unlock, and Read waits meanwhile.
  lock_.lock();
  return pixels_.data();
}

void Texture::Unlock() {
  // Counted while the lock is still held, so Read passes on a version that matches the pixels. It
  // goes up at each Unlock, even when nothing was written.
  ++version_;
  lock_.unlock();
}

void Texture::Read(const std::function<void(const uint8_t*, uint64_t)>& fn) const {
  // The callback runs under the lock, so the pointer it gets must not be used after it returns.
  std::lock_guard l(lock_);
  fn(pixels_.data(), version_.load());
}

std::shared_ptr<ICompositorWindow> CreateCompositorWindow(const OutputSettings& settings) {
  // A frame rate of 0 is valid and means output only on request; a positive one runs on the slot
  // grid. Refused settings give null, which Initialize answers with E_POINTER.
  if (settings.width < 1 || settings.height < 1 || settings.width > sdl::kMaxSide || settings.height > sdl::kMaxSide ||
      settings.frameRate < 0 || settings.frameRate > 1000)
    return nullptr;
  return std::make_shared<sdl::CompositorWindow>(settings);
}

// The object must be owned by a shared_ptr from the start: its getters hand out the compositor
// itself as render engine, mixer and device through shared_from_this, which throws without an
// owner.
std::shared_ptr<IMultiVMR9Wizard> CreateWizard() { return std::make_shared<sdl::SdlCompositor>(); }

}  // namespace graphsmith
