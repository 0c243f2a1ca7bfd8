// The output composed in memory, without SDL's renderer.
#include "SdlCompositorImpl.h"

#include <platform/Time.h>

#include <cmath>
#include <cstring>

namespace graphsmith::sdl {

// Composes each output frame in plain memory. SoftComposeFrame takes the frames that are due,
// works out how each stream looks, scales or directly converts its picture, and gathers the
// rectangles to redraw. Recompose then rebuilds each of these from the streams and overlays on
// top. The per-stream draw list, the overlay snapshots and the canvas are members that Recompose
// reads, so they must be filled in before it runs. The canvas is the output surface itself, or
// with a rotation a separate buffer that is turned onto the surface afterwards.
soft::IRect SdlCompositor::CanvasRect() const { return soft::IRect{0, 0, cw_, ch_}; }

// The part of a destination that lies on the canvas, empty when it is wholly outside: on a canvas
// 1000 wide, 0.9 to 1.2 gives columns 900 to 1000.
soft::IRect SdlCompositor::OnCanvas(const _NORMALIZEDRECT& dst) const {
  return soft::Intersect(
      soft::RoundRect(dst.left * cw_, dst.top * ch_, dst.right * cw_, dst.bottom * ch_), CanvasRect());
}

// A picture the renderer loaded as the frame it shows from now on.
void SdlCompositor::ImageAsFrame(Stream& s) {
  SDL_Surface* img = s.image;
  auto px = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(img->w) * img->h * 4);
  // Row by row, because the surface's pitch may be larger than width * 4 while the copy is packed.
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
  // The frame holds only raw pointers into the copy; keep owns it, so the pixels live as long as
  // the frame does.
  f.keep = std::move(px);
  s.shown = std::move(f);
  s.shownAlpha = s.imageAlpha;
  ++s.shownGen;
  SDL_FreeSurface(img);
  // Cleared so that the next output frame does not convert the picture again.
  s.image = nullptr;
}

// Scales the shown frame again when it, its crop or its drawn size changed.
// Whether the shown frame must be scaled again (it, its crop or its drawn size
// changed), and to which size.
bool SdlCompositor::ScaleDue(const Stream& s, int* w, int* h) const {
  // The size comes from the unclipped rectangle: on a canvas 1920 wide, a destination from -1 to 2
  // spans 5760 pixels and is scaled to 3840.
  const soft::IRect full =
      soft::RoundRect(s.dst.left * cw_, s.dst.top * ch_, s.dst.right * cw_, s.dst.bottom * ch_);
  // A destination far beyond the output is scaled at most to twice its size; drawing
  // stretches it the rest of the way.
  *w = std::clamp(full.x1 - full.x0, 1, 2 * cw_);
  *h = std::clamp(full.y1 - full.y0, 1, 2 * ch_);
  // A stream last drawn directly is due whatever its size, because DirectDue has emptied its
  // scaled picture.
  return !(!s.direct && s.scaledGen == s.shownGen && s.scaledW == *w && s.scaledH == *h && s.scaledSrc.left == s.src.left &&
           s.scaledSrc.top == s.src.top && s.scaledSrc.right == s.src.right &&
           s.scaledSrc.bottom == s.src.bottom);
}

// Touches only the stream: may run on the helper while the render thread waits.
void SdlCompositor::Rescale(Stream& s, int w, int h) {
  const VideoFrame& f = *s.shown;
  soft::ScaleFrame(f, s.shownAlpha, s.src.left * f.width, s.src.top * f.height, s.src.right * f.width,
                   s.src.bottom * f.height, w, h, &s.scaled);
  s.direct = false;
  s.scaledW = w;
  s.scaledH = h;
  s.scaledGen = s.shownGen;
  s.scaledSrc = s.src;
}

// A YUV frame drawn whole, opaque and at its own size needs no picture of its own: it is
// converted straight onto the canvas where it shows.
bool SdlCompositor::DirectDue(Stream& s, const SoftDraw& d, int w, int h) {
  const VideoFrame& f = *s.shown;
  int x = 0, y = 0;
  // On refusal the stream is left untouched, so a set direct flag lasts until Rescale clears it.
  if (!d.whole || d.alpha < 255 || f.format == FrameFormat::BGRx ||
      !soft::AtOwnSize(f, s.src.left * f.width, s.src.top * f.height, s.src.right * f.width, s.src.bottom * f.height,
                       w, h, &x, &y))
    return false;
  if (!s.direct) std::vector<uint8_t>().swap(s.scaled);
  s.direct = true;
  s.directX = x;
  s.directY = y;
  s.scaledW = w;
  s.scaledH = h;
  // Recorded as if scaled, so that SoftComposeFrame sees a new frame by its generation on this
  // path too.
  s.scaledGen = s.shownGen;
  s.scaledSrc = s.src;
  return true;
}

// Draws pieces of a source: src and dst rectangles as fractions (of the source and of
// the canvas), each piece a part of both; only inside clip.
void SdlCompositor::SoftPieces(const soft::Source& src, const _NORMALIZEDRECT& sr, const _NORMALIZEDRECT& dst,
                               const std::vector<Piece>& pieces, int alpha, const soft::IRect& clip) {
  // Piece fractions are relative to the source crop, not the whole source: with a width of 100 and
  // a crop of 0.25 to 0.75, a piece from 0.5 to 1 reads columns 50 to 75.
  const float sx = sr.left * src.w, sy = sr.top * src.h, sw = (sr.right - sr.left) * src.w,
              sh = (sr.bottom - sr.top) * src.h;
  const float dx = dst.left * cw_, dy = dst.top * ch_, dw = (dst.right - dst.left) * cw_,
              dh = (dst.bottom - dst.top) * ch_;
  const soft::Image canvas = Canvas();
  for (const Piece& p : pieces) {
    const soft::IRect s = soft::RoundRect(sx + p.su0 * sw, sy + p.sv0 * sh, sx + p.su1 * sw, sy + p.sv1 * sh);
    // A thin piece can round to no source pixels at all and is then left out.
    if (s.Empty()) continue;
    soft::Draw(src, static_cast<float>(s.x0), static_cast<float>(s.y0), static_cast<float>(s.x1),
               static_cast<float>(s.y1), canvas, dx + p.du0 * dw, dy + p.dv0 * dh, dx + p.du1 * dw,
               dy + p.dv1 * dh, clip, alpha);
  }
}

void SdlCompositor::SoftTexture(const std::shared_ptr<Texture>& t, const _NORMALIZEDRECT& sr,
                                const _NORMALIZEDRECT& dst, const std::vector<Piece>& pieces, int alpha,
                                const soft::IRect& clip) {
  // The drawing happens inside the callback, so a writer cannot change the pixels until it is
  // finished.
  t->Read([&](const uint8_t* px, uint64_t) {
    soft::Source src{px, t->Width(), t->Height(), t->Pitch(), t->Format() == TextureFormat::A8R8G8B8};
    SoftPieces(src, sr, dst, pieces, alpha, clip);
  });
}

// Rounds to the nearest step: 0.5 gives 128, and 0.999 already gives 255, which counts as opaque.
int SdlCompositor::Alpha255(float a) { return static_cast<int>(std::lround(Clamp01(a) * 255.f)); }

soft::Image SdlCompositor::Canvas() const {
  if (rotation_ == 0)
    return soft::Image{static_cast<uint8_t*>(surface_->pixels), surface_->w, surface_->h, surface_->pitch};
  return soft::Image{const_cast<uint8_t*>(canvasPx_.data()), cw_, ch_, cw_ * 4};
}

// Rebuilds one rectangle from the bottom up. It starts from an opaque base, so rectangles that
// overlap can be composed one after another without blending anything twice.
void SdlCompositor::Recompose(const soft::IRect& r) {
  size_t start = 0;
  bool background = true;
  // Looks from the top down for the highest opaque stream covering the whole rectangle; whatever
  // lies beneath it, the background included, need not be drawn.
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
    if (d.direct) {
      const soft::IRect c = soft::Intersect(d.rect, r);
      const soft::Image canvas = Canvas();
      // The offset is taken from the unclipped rectangle: if it starts at column -100, canvas
      // column 0 shows frame column directX + 100.
      soft::ConvertRect(*s.shown, s.directX + (c.x0 - d.full.x0), s.directY + (c.y0 - d.full.y0), c.x1 - c.x0,
                        c.y1 - c.y0, canvas.px + static_cast<size_t>(c.y0) * canvas.pitch + static_cast<size_t>(c.x0) * 4,
                        canvas.pitch);
      continue;
    }
    soft::Source src{s.scaled.data(), s.scaledW, s.scaledH, s.scaledW * 4, s.shownAlpha};
    // The crop was applied when scaling, so the source rectangle is the default whole one.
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

bool SdlCompositor::SoftComposeFrame(int64_t frameNs, std::vector<uint8_t>* readback) {
  // Effects follow the instant the frame is meant for, not the moment it is composed.
  const DWORD tick = plat::TickAtWallNs(frameNs);
  for (auto& [id, sp] : streams_) {
    Stream& s = *sp;
    if (s.kind == Stream::Kind::Video) {
      VideoFrame f;
      if (s.sink->TakeDue(frameNs, &f)) {
        // A waiting frame replaced by a newer one was never shown, so it counts as dropped.
        if (s.pending) s.sink->CountDropped();
        s.pending = std::move(f);
      }
      // While the stream is hidden its newest frame waits here, and is shown once the stream is
      // visible again.
      if (s.pending && s.visible && !s.effectHidden) {
        s.shown = std::move(s.pending);
        // A moved-from optional still holds a value, so without the reset the frame would be taken
        // again.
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
  // A quarter turn swaps the sides: a 1920x1080 output is composed on a 1080x1920 canvas.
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
    // Draw entries are reused between frames; a null stream marks one that is not drawn.
    d.s = nullptr;
    if (drawn) {
      d.alpha = Alpha255(a);
      d.rect = OnCanvas(s.dst);
      d.whole = !s.running;
      d.opaque = d.whole && d.alpha >= 255 && !s.shownAlpha;
      drawn = d.alpha > 0 && !d.rect.Empty();
    }
    int w = 0, h = 0;
    d.direct = false;
    if (drawn) {
      d.s = &s;
      // Called even when the frame ends up drawn directly, since it also supplies the size that
      // DirectDue checks.
      const bool due = ScaleDue(s, &w, &h);
      d.full = soft::RoundRect(s.dst.left * cw_, s.dst.top * ch_, s.dst.right * cw_, s.dst.bottom * ch_);
      d.direct = DirectDue(s, d, w, h);
      if (!d.direct && due) jobs.push_back(Job{&s, w, h});
    }
  }
  // Sources whose frames fall due together are scaled on two cores: the output frame
  // is ready sooner, for the same work.
  if (jobs.size() >= 2 && !helper_) helper_ = std::make_unique<JobHelper>();
  if (helper_) helper_->Run(jobs.size(), [&jobs](size_t i) { Rescale(*jobs[i].s, jobs[i].w, jobs[i].h); });
  else
    for (const Job& j : jobs) Rescale(*j.s, j.w, j.h);

  // Comes after the scaling, because Rescale updates the generation compared below.
  std::vector<soft::IRect> dirty;
  for (size_t i = 0; i < order_.size(); ++i) {
    SoftDraw& d = softDraws_[i];
    Stream& s = *streams_.at(order_[i]);
    const bool drawn = d.s != nullptr;
    // A running effect is redrawn at every frame, and once more after it ends to replace its last
    // partial picture.
    const bool changed = drawn != s.drawnAny ||
                         (drawn && (d.rect != s.drawnRect || d.alpha != s.drawnAlpha || !d.whole || s.drawnFx ||
                                    s.scaledGen != s.drawnGen));
    if (changed) {
      // The old place is redrawn too, so that a moved or hidden stream leaves nothing behind.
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
  // One snapshot serves the whole frame, so every rectangle shows the crawl at the same position.
  tmView_ = tm_ ? tm_->Snapshot() : TMLayer::View{};
  if (tmView_.run) {
    const TMLayer::View& v = tmView_;
    if (v.bk && v.bkOpacity > 0.f) overlays.push_back(OnCanvas(v.bkPos.dst));
    if (v.msg) {
      overlays.push_back(OnCanvas(v.msgPos.dst));
      if (v.fromBitmap) {
        // The message pixels are fetched again only for another bitmap, a new version or after a
        // plain texture message.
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
    // An overlay that stays in place is listed twice, then and now; the repeat is skipped.
    if (r.Empty() || std::find(todo.begin(), todo.end(), r) != todo.end()) continue;
    todo.push_back(r);
    area += r.Area();
  }
  // Overlaps count twice in the sum. Two different 1920x600 bands on a 1920x1080 canvas add up to
  // 2,304,000 pixels against 2,073,600, so one full pass replaces them.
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

  // Copies the whole surface, not just the redrawn parts, into rows without padding.
  if (readback) {
    const size_t row = static_cast<size_t>(os.width) * 4;
    readback->resize(row * os.height);
    for (int y = 0; y < os.height; ++y)
      std::memcpy(readback->data() + y * row, static_cast<const uint8_t*>(surface_->pixels) + y * surface_->pitch,
                  row);
  }
  return readback != nullptr;
}

}  // namespace graphsmith::sdl
