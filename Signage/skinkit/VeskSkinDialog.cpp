/*
 * Runs an undecorated GTK window that paints its own caption, background, icon and title, with the
 * child controls drawn over them by GTK. MakeWindow connects the signals, SetupSkin loads the
 * images, and LayoutSkin then divides the window from the top down into caption, menu bar and
 * content. PaintSkin composes each frame in a back buffer and copies it to the window. The stored
 * position and size are shared state: MoveWindow writes them, and OnConfigure compares against
 * them to notice a resize. DoModal adds a nested main loop that EndDialog or the window's
 * destruction ends.
 */
#include "VeskSkinDialog.h"

#include <platform/DebugOut.h>

namespace {

constexpr SkinColour kBackFill = SkinRGB(236, 242, 250);
constexpr int kContentInset = 4;

// Rows follow the order of kCaptionFlags, columns the states normal, hover and pressed. There is
// no disabled picture, so SetState refuses that state for these buttons.
const char* const kCaptionButtonImages[3][3] = {
    {"Skin\\Admin\\btn_small_normal.png", "Skin\\Admin\\btn_small_over.png", "Skin\\Admin\\btn_small_down.png"},
    {"Skin\\Admin\\btn_big_normal.png", "Skin\\Admin\\btn_big_over.png", "Skin\\Admin\\btn_big_down.png"},
    {"Skin\\Admin\\btn_close_normal.png", "Skin\\Admin\\btn_close_over.png", "Skin\\Admin\\btn_close_down.png"},
};
constexpr int kCaptionFlags[3] = {skinkit::kCaptionMinimize, skinkit::kCaptionMaximize, skinkit::kCaptionClose};

// Puts the suffix before the last dot, so "caption.png" becomes "caption_disable.png"; a name
// without a dot gets it at the end.
std::string DisableName(const std::string& path) {
  const auto dot = path.rfind('.');
  return dot == std::string::npos ? path + "_disable" : path.substr(0, dot) + "_disable" + path.substr(dot);
}

// The table follows the edge numbers of HitResizeEdge, for instance 4, top-left, to north-west.
// Callers must filter out -1 first, as it would index before the array.
GdkWindowEdge EdgeOf(int edge) {
  static const GdkWindowEdge kEdges[8] = {GDK_WINDOW_EDGE_WEST,       GDK_WINDOW_EDGE_EAST,
                                          GDK_WINDOW_EDGE_NORTH,      GDK_WINDOW_EDGE_SOUTH,
                                          GDK_WINDOW_EDGE_NORTH_WEST, GDK_WINDOW_EDGE_NORTH_EAST,
                                          GDK_WINDOW_EDGE_SOUTH_EAST, GDK_WINDOW_EDGE_SOUTH_WEST};
  return kEdges[edge];
}

}  // namespace

CVeskSkinDialog::CVeskSkinDialog() : titleFont_(CSkinFontCache::GetInstance().GetFont("Tahoma", -11, 400)) {}

CVeskSkinDialog::~CVeskSkinDialog() {
  DestroyWindow();
  // DestroyWindow leaves the back buffer alone, so it is released here.
  if (backBuffer_ != nullptr) cairo_surface_destroy(backBuffer_);
}

void CVeskSkinDialog::DestroyWindow() {
  if (window_ == nullptr) return;
  GtkWidget* w = window_;
  // Disconnecting first keeps the "destroy" handler from running on this path, so a modal loop is
  // not quit here; EndDialog does that itself.
  g_signal_handlers_disconnect_by_data(w, this);
  window_ = nullptr;
  fixed_ = nullptr;
  // The renderers hold the raw widget pointer. Once it is null, their drawing and repaint calls
  // return without touching the widget.
  for (CVeskImageRender* r : {&captionRender_, &backgroundRender_, &iconRender_}) r->SetRenderWindow(nullptr);
  gtk_widget_destroy(w);
}

// An existing window is kept as it is, without a second set-up.
bool CVeskSkinDialog::MakeWindow() {
  if (window_ != nullptr) return true;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_widget_set_app_paintable(window_, TRUE);
  gtk_window_set_default_size(GTK_WINDOW(window_), width_, height_);
  gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);
  if (colourKey_ != kNoColourKey) {
    // A keyed window needs an alpha channel to let the desktop through.
    if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) gtk_widget_set_visual(window_, v);
  }
  fixed_ = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window_), fixed_);
  gtk_widget_show(fixed_);
  g_signal_connect(window_, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(window_, "event", G_CALLBACK(OnEvent), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer self) {
                     static_cast<CVeskSkinDialog*>(self)->SetActiveLook(gtk_window_is_active(GTK_WINDOW(o)));
                   }),
                   this);
  // Covers a window destroyed by something other than DestroyWindow: the pointers are dropped, so
  // later calls find no window, and a running DoModal is released.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* d = static_cast<CVeskSkinDialog*>(self);
                     d->window_ = nullptr;
                     d->fixed_ = nullptr;
                     for (CVeskImageRender* r : {&d->captionRender_, &d->backgroundRender_, &d->iconRender_}) {
                       r->SetRenderWindow(nullptr);
                     }
                     if (d->modalLoop_ != nullptr) g_main_loop_quit(d->modalLoop_);
                   }),
                   this);

  // Runs ahead of SetupSkin and the final move and resize, so style flags, paths or a size set in
  // this hook still take effect.
  OnSkinInit();
  if (backBuffer_ == nullptr) {
    backBuffer_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width_, 1), std::max(height_, 1));
  }
  // From here on LayoutSkin reports the content area through OnContentLayout.
  created_ = true;
  SetupSkin();
  gtk_window_move(GTK_WINDOW(window_), x_, y_);
  gtk_window_resize(GTK_WINDOW(window_), width_, height_);
  gtk_widget_show(window_);
  gtk_widget_grab_focus(window_);
  return true;
}

bool CVeskSkinDialog::Create() { return MakeWindow(); }

int CVeskSkinDialog::DoModal() {
  // Preset so that a window destroyed without EndDialog counts as cancelled.
  result_ = IDCANCEL;
  if (!MakeWindow()) return -1;
  modalLoop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(modalLoop_);
  g_main_loop_unref(modalLoop_);
  // A null loop is how EndDialog recognises a modeless dialog.
  modalLoop_ = nullptr;
  DestroyWindow();
  return result_;
}

// A modal window is only hidden here; DoModal destroys it after its loop has returned, so the
// handler that called this still has its widgets. A modeless window is destroyed at once.
void CVeskSkinDialog::EndDialog(int result) {
  result_ = result;
  if (modalLoop_ != nullptr) {
    if (window_ != nullptr) gtk_widget_hide(window_);
    g_main_loop_quit(modalLoop_);
  } else {
    DestroyWindow();
  }
}

void CVeskSkinDialog::SetTitle(std::string title) {
  title_ = std::move(title);
  // The window has no decoration, so this title serves the window manager; the visible one is
  // painted by PaintSkin.
  if (window_ != nullptr) gtk_window_set_title(GTK_WINDOW(window_), title_.c_str());
  Invalidate();
}

void CVeskSkinDialog::SetupSkin() {
  if (styleFlags_ & kSkinCaption) {
    captionRender_.LoadStateImage(kStateNormal, window_, captionPath_, 1);
    if (styleFlags_ & kSkinCaptionButtons) CreateCaptionButtons();
  }
  if ((styleFlags_ & kSkinMenuBar) && menuBar_.GetControlWindow() == nullptr) menuBar_.Create(this, 0, 0, 100, 100);
  backgroundRender_.LoadStateImage(kStateNormal, window_, backgroundPath_, 3);
  iconRender_.SetRenderWindow(window_);
  // Has to follow the loading above, because the caption height, the button sizes and the menu bar
  // height are taken from the images.
  LayoutSkin(x_, y_, x_ + width_, y_ + height_);
}

void CVeskSkinDialog::CreateCaptionButtons() {
  CVeskButton* buttons[3] = {&minButton_, &maxButton_, &closeButton_};
  for (int i = 0; i < 3; ++i) {
    // Made once: a second set-up keeps the buttons it made before.
    if (!(captionButtonFlags_ & kCaptionFlags[i]) || buttons[i]->GetControlWindow() != nullptr) continue;
    // The size is provisional; LayoutSkin moves the button to its place.
    if (!buttons[i]->Create(this, 0, 0, 100, 100)) continue;
    auto& cache = CSkinImageCache::GetInstance();
    for (int s = 0; s < 3; ++s) {
      // A missing picture is refused and leaves its state empty. Without the normal one,
      // LayoutSkin leaves the button out of the row.
      buttons[i]->SetStateImage(s, buttons[i]->GetControlWindow(), cache.GetImage(kCaptionButtonImages[i][s]));
    }
  }
}

// Takes the window rectangle in screen coordinates; the areas worked out inside are relative to
// the window.
void CVeskSkinDialog::LayoutSkin(int left, int top, int right, int bottom) {
  // Drops a nested call, such as one made from OnContentLayout while a layout is still running.
  if (resizing_) return;
  resizing_ = true;
  const int width = right - left, height = bottom - top;
  if (backBuffer_ != nullptr) cairo_surface_destroy(backBuffer_);
  // PaintSkin copies the buffer unscaled, so it must match the new size. The lower limit of 1
  // avoids the error surface cairo returns for negative sizes.
  backBuffer_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 1), std::max(height, 1));

  // The bottom edge of what is placed so far. With a caption image 30 high and a menu bar image 24
  // high, the menu bar takes 30 to 54 and the content starts at 54; a missing image adds nothing.
  int below = 0;
  if (styleFlags_ & kSkinCaption) {
    const SkinImage* cap = captionRender_.GetStateImage(kStateNormal);
    captionRect_ = SkinRect{0, 0, width, cap ? cap->height : 0};
    below = captionRect_.bottom;
    if (styleFlags_ & kSkinCaptionButtons) {
      CVeskButton* buttons[3] = {&minButton_, &maxButton_, &closeButton_};
      std::array<std::pair<int, int>, 3> sizes{};
      int present = 0;
      for (int i = 0; i < 3; ++i) {
        const SkinImage* img = buttons[i]->GetStateImage(kStateNormal);
        if (img != nullptr && buttons[i]->GetControlWindow() != nullptr) {
          sizes[i] = {img->width, img->height};
          // Collects the buttons that have both a picture and a widget. If only the maximise
          // picture is missing, present is 0x02 | 0x08 = 0x0A, and the mask below removes that
          // button from the row.
          present |= kCaptionFlags[i];
        }
      }
      const auto row = skinkit::LayOutCaptionButtons(width, captionButtonFlags_ & present, sizes);
      captionButtonRect_ = row.area;
      for (int i = 0; i < 3; ++i) {
        if (row.button[i].Empty()) continue;
        buttons[i]->Move(row.button[i].left, row.button[i].top, row.button[i].right, row.button[i].bottom);
      }
    }
  }
  if ((styleFlags_ & kSkinMenuBar) && menuBar_.GetControlWindow() != nullptr) {
    const SkinImage* bar = menuBar_.GetStateImage(kStateNormal);
    menuRect_ = SkinRect{0, below, width, below + (bar ? bar->height : 0)};
    menuBar_.Move(menuRect_.left, menuRect_.top, menuRect_.right, menuRect_.bottom);
    below = menuRect_.bottom;
  }
  contentRect_ = SkinRect{0, below, width, height};
  if (created_) {
    // The hook gets the content area less the inset: (0, 54, 400, 300) arrives as (4, 58, 396,
    // 296).
    OnContentLayout(contentRect_.left + kContentInset, contentRect_.top + kContentInset,
                    contentRect_.right - kContentInset, contentRect_.bottom - kContentInset);
  }
  // Also stores the new size, so the configure event that answers this resize matches it and
  // starts no further layout.
  MoveWindow(left, top, width, height);
  Invalidate();
  resizing_ = false;
}

void CVeskSkinDialog::SetCaptionIcon(const SkinImage* icon) {
  if (icon == nullptr) return;
  // Only the pointer is kept, so the image must live as long as the dialog shows it.
  iconRender_.SetStateImage(kStateNormal, window_, icon);
  // This rectangle is both where DrawState paints the icon and where a double click closes the
  // dialog.
  iconRender_.SetPlacementRect(SkinRect{8, 5, 8 + icon->width, 5 + icon->height});
  styleFlags_ |= kSkinIcon;
  Invalidate();
}

void CVeskSkinDialog::OnMinimizeButton() {
  if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
}

// maximised_ records what was last asked for here; while it is set, neither a resize nor a caption
// drag is started.
void CVeskSkinDialog::OnMaximizeButton() {
  if (window_ == nullptr) return;
  if (maximised_) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
    maximised_ = false;
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
    maximised_ = true;
  }
}

int CVeskSkinDialog::HandleSkinControlEvent(CControlInterface* control, const SkinEvent* event) {
  OnSkinControlEvent(control, event);
  return 0;
}

int CVeskSkinDialog::HandleSkinButtonClick(void* button, int controlId) {
  // The caption buttons are recognised by address. The hook below runs for them too, after their
  // own action.
  if (button == static_cast<void*>(&minButton_)) OnMinimizeButton();
  else if (button == static_cast<void*>(&maxButton_)) OnMaximizeButton();
  else if (button == static_cast<void*>(&closeButton_)) OnCloseButton();
  OnSkinButtonClick(button, controlId);
  return 0;
}

// Works without a window as well: the stored values are applied when MakeWindow creates it. Sizes
// are raised to 1 because GTK does not accept a resize to zero or less.
void CVeskSkinDialog::MoveWindow(int x, int y, int width, int height) {
  x_ = x;
  y_ = y;
  width_ = std::max(width, 1);
  height_ = std::max(height, 1);
  if (window_ == nullptr) return;
  gtk_window_move(GTK_WINDOW(window_), x_, y_);
  gtk_window_resize(GTK_WINDOW(window_), width_, height_);
}

void CVeskSkinDialog::CenterWindow() {
  GdkDisplay* display = window_ ? gtk_widget_get_display(window_) : gdk_display_get_default();
  if (display == nullptr) return;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // A display need not have a primary monitor; the first one is used then.
  if (m == nullptr) m = gdk_display_get_monitor(display, 0);
  if (m == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(m, &area);
  // The work area's origin is added because a monitor need not start at 0. On an area 1920 wide
  // starting at 0, a 400 wide dialog lands at x = 760.
  MoveWindow(area.x + (area.width - width_) / 2, area.y + (area.height - height_) / 2, width_, height_);
}

void CVeskSkinDialog::SetTopMost(bool on) {
  if (window_ != nullptr) gtk_window_set_keep_above(GTK_WINDOW(window_), on ? TRUE : FALSE);
}

void CVeskSkinDialog::ShowWindow(int showCmd) {
  if (window_ == nullptr) return;
  if (showCmd == SW_HIDE) gtk_widget_hide(window_);
  else gtk_widget_show(window_);
}

void CVeskSkinDialog::Invalidate() {
  if (window_ != nullptr) gtk_widget_queue_draw(window_);
}

// The shape is cut for the current size and is not renewed by LayoutSkin, so it has to be set
// again after a resize.
void CVeskSkinDialog::SetTopRoundedRegion() {
  if (window_ == nullptr) return;
  cairo_region_t* region = cairo_region_create();
  for (const auto& r : skinkit::TopRoundedRegion(width_, height_)) {
    const cairo_rectangle_int_t cr{r.left, r.top, r.Width(), r.Height()};
    cairo_region_union_rectangle(region, &cr);
  }
  gtk_widget_shape_combine_region(window_, region);
  cairo_region_destroy(region);
}

// Swaps the pictures inside the normal state instead of changing state. If a "_disable" image is
// missing, LoadStateImage changes nothing and the former picture stays.
void CVeskSkinDialog::SetActiveLook(bool active) {
  const std::string caption = active ? captionPath_ : DisableName(captionPath_);
  const std::string background = active ? backgroundPath_ : DisableName(backgroundPath_);
  if (styleFlags_ & kSkinCaption) captionRender_.LoadStateImage(kStateNormal, window_, caption, 1);
  backgroundRender_.LoadStateImage(kStateNormal, window_, background, 3);
  if (menuBar_.GetControlWindow() != nullptr) {
    menuBar_.LoadStateImage(kStateNormal, menuBar_.GetControlWindow(),
                            active ? "Skin\\Admin\\menubar_bg.png" : "Skin\\Admin\\menubar_bg_disable.png", 3);
    gtk_widget_queue_draw(menuBar_.GetControlWindow());
  }
  active_ = active;
  Invalidate();
}

void CVeskSkinDialog::PaintSkin(cairo_t* dc) {
  if (backBuffer_ == nullptr || dc == nullptr) return;
  cairo_t* b = cairo_create(backBuffer_);
  skinkit::SetSourceColour(b, kBackFill);
  // Covers the previous frame, which would otherwise show through translucent parts of the images.
  cairo_paint(b);
  if (styleFlags_ & kSkinCaption) captionRender_.DrawState(&captionRect_, b);
  backgroundRender_.DrawState(&contentRect_, b);
  const SkinImage* icon = iconRender_.GetStateImage(kStateNormal);
  // With no rectangle given, DrawState uses the placement stored by SetCaptionIcon.
  if ((styleFlags_ & kSkinIcon) && icon != nullptr) iconRender_.DrawState(nullptr, b);
  if ((styleFlags_ & kSkinCaption) && !title_.empty()) {
    // An icon 16 wide covers 8 to 24 and the title starts at 29, five pixels after it; without an
    // icon it starts at 10.
    const int x = ((styleFlags_ & kSkinIcon) && icon != nullptr) ? icon->width + 13 : 10;
    skinkit::TextOut(b, titleFont_, x, 10, title_, titleColour_);
  }
  // Labels are painted before the key pass, so label pixels in exactly the key colour turn
  // transparent too.
  OnPaintLabels(b, nullptr);
  cairo_destroy(b);
  // Cairo must finish pending drawing before the pixels are read directly, and be told of the
  // changes by mark_dirty afterwards.
  cairo_surface_flush(backBuffer_);
  if (colourKey_ != kNoColourKey) {
    unsigned char* data = cairo_image_surface_get_data(backBuffer_);
    const int stride = cairo_image_surface_get_stride(backBuffer_);
    // The kit's colour has red in the low byte, ARGB32 has blue there, so the two swap: 0x00302010
    // becomes 0xFF102030.
    const uint32_t key = 0xFF000000u | ((colourKey_ & 0xFF) << 16) | (colourKey_ & 0xFF00) |
                         ((colourKey_ >> 16) & 0xFF);
    for (int y = 0; y < cairo_image_surface_get_height(backBuffer_); ++y) {
      auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
      for (int x = 0; x < cairo_image_surface_get_width(backBuffer_); ++x) {
        // Only exact, fully opaque matches are cleared; blended pixels at the edges of text or
        // images stay.
        if (row[x] == key) row[x] = 0;
      }
    }
    cairo_surface_mark_dirty(backBuffer_);
  }
  cairo_save(dc);
  // Copies alpha along with colour. The default operator would leave what was already there under
  // the cleared pixels.
  cairo_set_operator(dc, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(dc, backBuffer_, 0, 0);
  cairo_paint(dc);
  cairo_restore(dc);
}

gboolean CVeskSkinDialog::OnDraw(GtkWidget* w, cairo_t* cr, gpointer self) {
  if (gtk_widget_get_visible(w)) static_cast<CVeskSkinDialog*>(self)->PaintSkin(cr);
  return FALSE;  // GTK draws the controls over it
}

gboolean CVeskSkinDialog::OnEvent(GtkWidget*, GdkEvent* event, gpointer self) {
  auto* d = static_cast<CVeskSkinDialog*>(self);
  switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
      return d->OnButtonPress(&event->button);
    case GDK_MOTION_NOTIFY:
      return d->OnMotion(&event->motion);
    case GDK_BUTTON_RELEASE:
      d->dragStart_ = {-1, -1};
      return FALSE;
    case GDK_CONFIGURE:
      d->OnConfigure(&event->configure);
      return FALSE;
    case GDK_DELETE:
      d->OnCancel();
      // TRUE keeps GTK from destroying the window by default; what happens is left to OnCancel.
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean CVeskSkinDialog::OnButtonPress(const GdkEventButton* e) {
  if (e->button != 1 || window_ == nullptr) return FALSE;
  const int x = static_cast<int>(e->x), y = static_cast<int>(e->y);
  const bool inCaption = captionRect_.Contains(x, y) && !captionButtonRect_.Contains(x, y);
  if (e->type == GDK_2BUTTON_PRESS) {
    // GDK delivers the ordinary presses before the double click, so the single press path below
    // has already run for it.
    if ((styleFlags_ & kSkinIcon) && iconRender_.GetPlacementRect().Contains(x, y)) {
      OnCloseButton();
    } else if (inCaption && (captionButtonFlags_ & skinkit::kCaptionMaximize)) {
      OnMaximizeButton();
    }
    return TRUE;
  }
  gtk_widget_grab_focus(window_);
  if ((styleFlags_ & kSkinResizable) && !maximised_) {
    // Tested before the caption, so on a resizable dialog the top 8 pixels of the caption resize
    // instead of move. Root coordinates are used to match the window rectangle.
    const int edge = skinkit::HitResizeEdge(GetWindowRect(), static_cast<int>(e->x_root), static_cast<int>(e->y_root));
    if (edge >= 0) {
      gtk_window_begin_resize_drag(GTK_WINDOW(window_), EdgeOf(edge), 1, static_cast<int>(e->x_root),
                                   static_cast<int>(e->y_root), e->time);
      return TRUE;
    }
  }
  // A press in the caption may become a drag once the pointer moves; a double click stays one.
  if (!maximised_ && inCaption) {
    dragStart_ = {static_cast<int>(e->x_root), static_cast<int>(e->y_root)};
    return TRUE;
  }
  dragStart_ = {-1, -1};
  return FALSE;
}

gboolean CVeskSkinDialog::OnMotion(const GdkEventMotion* e) {
  if (window_ == nullptr) return FALSE;
  if (e->state & GDK_BUTTON1_MASK) {
    const int x = static_cast<int>(e->x), y = static_cast<int>(e->y);
    if (dragStart_.first >= 0 && !maximised_ && captionRect_.Contains(x, y) && !captionButtonRect_.Contains(x, y)) {
      // The window manager (or GTK without one) moves the window from where the button went
      // down; no system-wide setting is touched.
      gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, dragStart_.first, dragStart_.second, e->time);
      // One press starts at most one drag.
      dragStart_ = {-1, -1};
      return TRUE;
    }
    return FALSE;
  }
  // The window manager may take the release that ends a drag, so movement without the button also
  // forgets the starting point.
  dragStart_ = {-1, -1};
  if (!(styleFlags_ & kSkinResizable) || maximised_) return FALSE;
  const int edge = skinkit::HitResizeEdge(GetWindowRect(), static_cast<int>(e->x_root), static_cast<int>(e->y_root));
  // The cursor is replaced only when the pointer enters another band, not on every motion event.
  if (edge == lastCursor_) return FALSE;
  lastCursor_ = edge;
  // Indexed by the edge numbers of HitResizeEdge; opposite sides and opposite corners share a
  // cursor.
  static const char* const kCursors[8] = {"ew-resize", "ew-resize", "ns-resize", "ns-resize",
                                          "nwse-resize", "nesw-resize", "nwse-resize", "nesw-resize"};
  GdkWindow* gw = gtk_widget_get_window(window_);
  GdkCursor* c = edge >= 0 ? gdk_cursor_new_from_name(gdk_window_get_display(gw), kCursors[edge]) : nullptr;
  // A null cursor, used outside the bands, returns the window to its inherited one. The window
  // keeps its own reference, so ours is dropped next.
  gdk_window_set_cursor(gw, c);
  if (c != nullptr) g_object_unref(c);
  resizeEdge_ = edge;
  return FALSE;
}

void CVeskSkinDialog::OnConfigure(const GdkEventConfigure* e) {
  // Compared before any layout stores a new size; a plain move only updates the position.
  const bool resized = e->width != width_ || e->height != height_;
  x_ = e->x;
  y_ = e->y;
  if (resized && !resizing_) {
    if (styleFlags_ & kSkinResizable) {
      // Resizing never goes below the minimum size.
      const int w = std::max(e->width, minimumSize_.Width()), h = std::max(e->height, minimumSize_.Height());
      // With a minimum of 300 x 200, an event of 250 x 400 is laid out as 300 x 400, and
      // MoveWindow inside LayoutSkin pushes the real window back out to that size.
      LayoutSkin(e->x, e->y, e->x + w, e->y + h);
    } else {
      LayoutSkin(e->x, e->y, e->x + e->width, e->y + e->height);
    }
  }
}
