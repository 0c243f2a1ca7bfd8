// The output through SDL's renderer: a window, or (without one) a software surface.
#include "SdlCompositorImpl.h"

#include <platform/DebugOut.h>
#include <platform/Time.h>

#include <cmath>
#include <cstring>

namespace graphsmith::sdl {

namespace {

std::mutex g_sdlVideo;  // SDL's video subsystem: one thread at a time opens or closes it
std::atomic<int> g_textureLimitForTest{0};

void SetYuvModeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT709); });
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

}  // namespace

bool SdlCompositor::OpenOutput() {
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
  int limitW = info.max_texture_width, limitH = info.max_texture_height;
  if (int cap = g_textureLimitForTest.load(); cap > 0 && s.kind == OutputSettings::Kind::Window) {
    limitW = limitW > 0 ? std::min(limitW, cap) : cap;
    limitH = limitH > 0 ? std::min(limitH, cap) : cap;
  }
  maxTexW_ = limitW;
  maxTexH_ = limitH;
  glFinish_ = nullptr;
  if (std::strncmp(info.name, "opengl", 6) == 0)
    glFinish_ = reinterpret_cast<void (*)()>(SDL_GL_GetProcAddress("glFinish"));
  memory_ = s.kind == OutputSettings::Kind::Memory;
  softValid_ = false;
  softOverlays_.clear();
  drawnLook_.clear();
  TL_DBG("output %dx%d on the %s renderer, %d frames a second\n", s.width, s.height, info.name, s.frameRate);
  return true;
}

void SdlCompositor::DestroyMirror(Mirror& m) {
  if (m.tex) SDL_DestroyTexture(m.tex);
  m = Mirror{};
}

void SdlCompositor::CloseOutput() {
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

SDL_Texture* SdlCompositor::MakeTexture(Uint32 fmt, int access, int w, int h) {
  if ((maxTexW_ > 0 && w > maxTexW_) || (maxTexH_ > 0 && h > maxTexH_)) {
    TL_DBG("texture %dx%d not created: over the renderer's limit of %dx%d\n", w, h, maxTexW_.load(),
           maxTexH_.load());
    return nullptr;
  }
  SDL_Texture* t = SDL_CreateTexture(renderer_, fmt, access, w, h);
  if (!t) {
    TL_DBG("texture %dx%d not created: %s\n", w, h, SDL_GetError());
    return nullptr;
  }
  SDL_SetTextureScaleMode(t, software_ ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
  return t;
}

// Makes sure the stream's texture has this format and size.
bool SdlCompositor::EnsureTexture(Stream& s, Uint32 fmt, int w, int h) {
  if (s.tex && s.texFmt == fmt && s.texW == w && s.texH == h) return true;
  if (s.tex) SDL_DestroyTexture(s.tex);
  s.tex = MakeTexture(fmt, SDL_TEXTUREACCESS_STREAMING, w, h);
  s.texFmt = s.tex ? fmt : 0;
  s.texW = w;
  s.texH = h;
  return s.tex != nullptr;
}

void SdlCompositor::UploadFrame(Stream& s, const VideoFrame& f) {
  // Without YUV textures of its own the software renderer converts to ARGB and then
  // scales through its slow mixed-format path; converting straight to RGB888 keeps
  // every layer on the same-format copy. SDL's own YUV textures convert as studio-range
  // BT.709 only: a frame of any other colour standard is converted here, by its own.
  const bool sdlConverts = f.colour.matrix == YuvMatrix::Unstated ||
                           (f.colour.matrix == YuvMatrix::BT709 && !f.colour.fullRange);
  if (f.format != FrameFormat::BGRx && (software_ || !sdlConverts)) {
    if (!EnsureTexture(s, SDL_PIXELFORMAT_RGB888, f.width, f.height)) return;
    void* px = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(s.tex, nullptr, &px, &pitch) == 0) {
      soft::ConvertRect(f, 0, 0, f.width, f.height, static_cast<uint8_t*>(px), pitch);
      SDL_UnlockTexture(s.tex);
    } else {
      TL_DBG("frame of stream %u not converted: %s\n", s.id, SDL_GetError());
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

void SdlCompositor::UploadImage(Stream& s) {
  SDL_Surface* img = s.image;
  Uint32 fmt = s.imageAlpha ? SDL_PIXELFORMAT_ARGB8888 : SDL_PIXELFORMAT_RGB888;
  if (EnsureTexture(s, fmt, img->w, img->h)) SDL_UpdateTexture(s.tex, nullptr, img->pixels, img->pitch);
  SDL_FreeSurface(img);
  s.image = nullptr;
}

// Mirrors an overlay texture, uploading it when it changed.
bool SdlCompositor::UploadMirror(Mirror& m, const std::shared_ptr<Texture>& t) {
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
void SdlCompositor::DrawPieces(SDL_Texture* tex, int tw, int th, const _NORMALIZEDRECT& src, const _NORMALIZEDRECT& dst,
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

void SdlCompositor::SetBlend(SDL_Texture* tex, bool hasAlpha, float alpha) {
  Uint8 a = static_cast<Uint8>(std::lround(Clamp01(alpha) * 255.f));
  // Opaque pictures are copied: blending a full-HD layer costs several times a copy.
  SDL_SetTextureBlendMode(tex, hasAlpha || a < 255 ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE);
  SDL_SetTextureAlphaMod(tex, a);
}

// The parts of a stream drawn at this tick and their opacity: false when nothing shows.
// Ends an effect whose time is over.
bool SdlCompositor::StreamLook(Stream& s, DWORD tick, std::vector<Piece>* out, float* alpha) {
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

void SdlCompositor::DrawStream(Stream& s, DWORD tick) {
  std::vector<Piece> pieces;
  float a = 0.f;
  if (!StreamLook(s, tick, &pieces, &a) || !s.tex) return;
  SetBlend(s.tex, s.texFmt == SDL_PIXELFORMAT_ARGB8888, a);
  DrawPieces(s.tex, s.texW, s.texH, s.src, s.dst, pieces);
}

void SdlCompositor::DrawTM() {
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

void SdlCompositor::DrawIdentify() {
  if (!ident_) return;
  IdentifyLayer::View v = ident_->Snapshot();
  if (!v.run || !v.texture || !UploadMirror(identTex_, v.texture)) return;
  SetBlend(identTex_.tex, identTex_.fmt == SDL_PIXELFORMAT_ARGB8888, 1.f);
  DrawPieces(identTex_.tex, identTex_.w, identTex_.h, v.pos.src, v.pos.dst,
             std::vector<Piece>(1, Piece{0, 0, 1, 1, 0, 0, 1, 1}));
}

void SdlCompositor::WatchWindow() {
  auto* w = dynamic_cast<CompositorWindow*>(window_.get());
  if (w && w->TakeRaise()) SDL_RaiseWindow(sdlWindow_);
  SDL_PumpEvents();
  SDL_Event ev[16];
  int n;
  while ((n = SDL_PeepEvents(ev, 16, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT)) > 0) {
    for (int i = 0; i < n; ++i) {
      if (ev[i].type == SDL_KEYDOWN && w != nullptr) {
        const SDL_Keycode k = ev[i].key.keysym.sym;
        const int key = k == SDLK_ESCAPE ? ICompositorWindow::kKeyEscape
                        : k == SDLK_F9   ? ICompositorWindow::kKeyF9
                        : k == SDLK_x    ? ICompositorWindow::kKeyX
                                         : static_cast<int>(k);
        w->Key(key, (ev[i].key.keysym.mod & KMOD_LALT) != 0);
      }
      if (ev[i].type == SDL_RENDER_DEVICE_RESET) {
        TL_DBG("render device reset\n");
        deviceLost_ = true;
      }
      // The window's picture may be gone (uncovered, shown again): drawn anew.
      if (ev[i].type == SDL_RENDER_DEVICE_RESET || ev[i].type == SDL_RENDER_TARGETS_RESET ||
          ev[i].type == SDL_WINDOWEVENT)
        drawnLook_.clear();
    }
  }
}

// What the next output frame would show, as far as it can change without a new frame of
// a source: the scene's geometry and opacity, the overlays and their textures. Under the
// scene lock.
std::string SdlCompositor::Look() const {
  std::string look;
  auto put = [&look](const auto& v) { look.append(reinterpret_cast<const char*>(&v), sizeof v); };
  auto rect = [&put](const _NORMALIZEDRECT& r) {
    put(r.left), put(r.top), put(r.right), put(r.bottom);
  };
  auto tex = [&put](const std::shared_ptr<Texture>& t) {
    put(t.get());
    put(t ? t->Version() : 0);
  };
  put(background_), put(rotation_), put(wrap_);
  for (DWORD id : order_) {
    const Stream& s = *streams_.at(id);
    put(id), put(s.tex), put(s.texW), put(s.texH), put(s.alpha), put(s.visible), put(s.effectHidden);
    rect(s.src), rect(s.dst);
  }
  if (tm_) {
    const TMLayer::View v = tm_->Snapshot();
    put(v.run);
    if (v.run) {
      tex(v.msg), tex(v.bk);
      put(v.fromBitmap), put(v.bitmapVersion), put(v.bkOpacity), put(v.offsetX), put(v.offsetY);
      rect(v.msgPos.src), rect(v.msgPos.dst), rect(v.bkPos.src), rect(v.bkPos.dst);
    }
  }
  if (ident_) {
    const IdentifyLayer::View v = ident_->Snapshot();
    put(v.run);
    if (v.run) tex(v.texture), rect(v.pos.src), rect(v.pos.dst);
  }
  return look;
}

// One output frame; the pixels into readback when asked. A window's frame is drawn only
// when something in it changed (or it is read back): the window keeps its picture, and a
// present the display must take costs the wall time. drew says whether it was.
bool SdlCompositor::ComposeFrame(int64_t frameNs, std::vector<uint8_t>* readback, bool* drew) {
  *drew = false;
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
  if (memory_) {
    *drew = true;
    return SoftComposeFrame(frameNs, readback);
  }

  // Effects run on the tick count of the instant the frame shows.
  const DWORD tick = plat::TickAtWallNs(frameNs);
  bool changed = readback != nullptr;
  for (auto& [id, sp] : streams_) {
    Stream& s = *sp;
    if (s.kind == Stream::Kind::Video) {
      VideoFrame f;
      if (s.sink->TakeDue(frameNs, &f)) {
        if (s.pending) s.sink->CountDropped();
        s.pending = std::move(f);
      }
      if (s.pending && s.visible && !s.effectHidden) {
        UploadFrame(s, *s.pending);
        s.pending.reset();
        changed = true;
      }
    } else if (s.kind == Stream::Kind::Image && s.image) {
      UploadImage(s);
      changed = true;
    }
    changed |= s.running.has_value();
  }
  std::string look = Look();
  changed |= look != drawnLook_;
  if (!changed) return false;
  drawnLook_ = std::move(look);
  *drew = true;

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
  // The drawing is done now, ahead of the slot: SDL batches it, and a GL driver would
  // otherwise only draw at the present, which would then come late by that much.
  SDL_RenderFlush(renderer_);
  if (glFinish_) glFinish_();
  return read;
}

// Shows the frame composed last. Render thread only, outside the scene lock: the present
// may wait for the display.
void SdlCompositor::Present() {
  if (renderer_ && !memory_) SDL_RenderPresent(renderer_);
}

}  // namespace graphsmith::sdl

namespace graphsmith {
void SetTextureLimitForTest(int side) { sdl::g_textureLimitForTest = side > 0 ? side : 0; }

bool DisplaySize(int& width, int& height) {
  std::lock_guard v(sdl::g_sdlVideo);
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
  SDL_DisplayMode mode{};
  const bool ok = SDL_GetDesktopDisplayMode(0, &mode) == 0 && mode.w > 0 && mode.h > 0;
  if (ok) width = mode.w, height = mode.h;
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return ok;
}
}  // namespace graphsmith
