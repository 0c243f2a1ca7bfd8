/*
 * Holds up to nine image slices for each of four states and paints those of the current state.
 * Loading fills the slice tables, TrackMouse chooses the state, and DrawState gets the
 * destinations from LayoutSlices and passes each to Blit. Slice 0 doubles as the sign that a state
 * can be used. The row and column counts are shared by the states, so the last LoadStateImage
 * decides the layout for them all.
 */
#include "VeskImageRender.h"

#include "ControlInterface.h"

#include <algorithm>

CVeskImageRender::CVeskImageRender() = default;

bool CVeskImageRender::LoadStateImage(int state, GtkWidget* window, std::string_view path, int rows) {
  if (!InRange(state)) return false;
  const SkinImage* img = CSkinImageCache::GetInstance().GetImage(path);
  if (img == nullptr) return false;
  rows = std::clamp(rows, 1, 3);
  const auto src = skinkit::SliceSources(img->width, img->height, rows);
  // Cleared first, because going from three rows to one would otherwise leave slices 3 to 8 of the
  // old image in place.
  images_[state].fill(nullptr);
  sources_[state].fill(SkinRect{});
  for (int k = 0; k < rows * 3; ++k) {
    images_[state][k] = img;
    sources_[state][k] = src[k];
  }
  rows_ = rows;
  columns_ = 3;
  renderWindow_ = window;
  return true;
}

bool CVeskImageRender::SetStateImage(int state, GtkWidget* window, const SkinImage* image) {
  if (!InRange(state) || image == nullptr) return false;
  images_[state].fill(nullptr);
  // Blit reads an empty source rectangle as the whole image.
  sources_[state].fill(SkinRect{});
  images_[state][0] = image;
  renderWindow_ = window;
  return true;
}

// Asks for no repaint; TrackMouse does that itself after a successful change.
bool CVeskImageRender::SetState(int state) {
  if (!InRange(state) || images_[state][0] == nullptr) return false;
  state_ = state;
  return true;
}

SkinRect CVeskImageRender::WindowClientRect() const {
  if (renderWindow_ == nullptr) return {};
  int w = gtk_widget_get_allocated_width(renderWindow_);
  int h = gtk_widget_get_allocated_height(renderWindow_);
  if (!gtk_widget_get_realized(renderWindow_)) {
    int rw = -1, rh = -1;
    gtk_widget_get_size_request(renderWindow_, &rw, &rh);
    // GTK gives -1 for a side without a size request; the allocated size then stands.
    if (rw > 0) w = rw;
    if (rh > 0) h = rh;
  }
  return SkinRect{0, 0, w, h};
}

void CVeskImageRender::InvalidateWindow() const {
  if (renderWindow_ != nullptr) gtk_widget_queue_draw(renderWindow_);
}

void CVeskImageRender::Blit(cairo_t* cr, const SkinImage* img, const SkinRect& src, const SkinRect& dst) const {
  const SkinRect visible = clip_.Empty() ? dst : IntersectRect(dst, clip_);
  // An empty target has to stop here, since a zero scale puts the cairo context into an error
  // state.
  if (visible.Empty()) return;
  const SkinRect s = src.Empty() ? SkinRect{0, 0, img->width, img->height} : src;
  if (s.Empty()) return;
  cairo_save(cr);
  cairo_rectangle(cr, visible.left, visible.top, visible.Width(), visible.Height());
  cairo_clip(cr);
  // After this and the scale, one unit is one source pixel: a slice 10 wide going to 40 is scaled
  // by 4.
  cairo_translate(cr, dst.left, dst.top);
  cairo_scale(cr, double(dst.Width()) / s.Width(), double(dst.Height()) / s.Height());
  cairo_set_source_surface(cr, keyColour_ == kNoColourKey ? img->opaque : img->surface, -s.left, -s.top);
  // Nearest pixels, and never a neighbouring slice's pixels at the seams.
  cairo_pattern_t* p = cairo_get_source(cr);
  cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
  cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
  cairo_rectangle(cr, 0, 0, s.Width(), s.Height());
  cairo_fill(cr);
  cairo_restore(cr);
}

bool CVeskImageRender::DrawState(const SkinRect* dest, cairo_t* dc) {
  if (renderWindow_ == nullptr) return false;
  if (dc == nullptr) {
    // GTK draws only from its draw handler: ask for one.
    InvalidateWindow();
    return true;
  }
  SkinRect d = dest != nullptr ? *dest : (!placement_.Empty() ? placement_ : WindowClientRect());
  const auto& imgs = images_[state_];
  std::array<bool, 9> present{};
  const SkinImage* first = nullptr;
  for (int k = 0; k < 9; ++k) {
    present[k] = imgs[k] != nullptr;
    if (present[k] && first == nullptr) first = imgs[k];
  }
  // A state without images counts as drawn.
  if (first == nullptr) return true;
  for (const auto& b : skinkit::LayoutSlices(d, rows_, columns_, first->width, first->height, present)) {
    Blit(dc, imgs[b.slice], sources_[state_][b.slice], b.dest);
  }
  return true;
}

// A 30 x 20 image at x = 100 puts the control at (100, 1) to (130, 21). Without a window the
// rectangle is only remembered for DrawState.
void CVeskImageRender::PlaceAt(CControlInterface* control, int x) {
  if (control == nullptr) return;
  const SkinImage* img = images_[0][0];
  const int w = img ? img->width : 0, h = img ? img->height : 0;
  if (renderWindow_ != nullptr) {
    control->Move(x, 1, x + w, h + 1);
  } else if (img != nullptr) {
    placement_ = SkinRect{x, 1, x + w, h + 1};
  }
}

void CVeskImageRender::TrackMouse(const SkinEvent* msg) {
  if (msg == nullptr || renderWindow_ == nullptr || state_ == kStateDisabled) return;
  bool inside = true;
  if (msg->message == SM_LBUTTONUP) {
    const int x = static_cast<int16_t>(msg->lParam & 0xFFFF);
    const int y = static_cast<int16_t>((msg->lParam >> 16) & 0xFFFF);
    inside = WindowClientRect().Contains(x, y);
  }
  auto next = skinkit::NextMouseState(msg->message, inside, leaveState_, mouseOutside_);
  // mouseOutside_ is already updated here, even when SetState refuses a state that has no image.
  if (next && SetState(*next)) InvalidateWindow();
}
