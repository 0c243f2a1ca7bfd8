/*
 * Implements a child window that paints itself off screen and leaves layout, painting and input to
 * subclass hooks, and a menu bar built on those hooks. CreateControl builds the widgets, connects
 * the GTK signals and runs the init hook. After that GTK drives it: a draw passes through OnDraw,
 * PaintTo and DrawControl to the paint hook, and events go to OnWndEvent. The menu keeps a lit
 * item, an open popup and an on/off switch, which Track brings into line with each other.
 */
#include "VeskSkinWnd.h"

namespace {
constexpr SkinColour kBackFill = SkinRGB(236, 242, 250);
}

CVeskSkinWnd::CVeskSkinWnd() : font_(CSkinFontCache::GetInstance().GetFont("Tahoma", -11, 400)) {}

CVeskSkinWnd::~CVeskSkinWnd() {
  // The window goes with the interface part; nothing of this object may run after now.
  if (fixed_ != nullptr) g_signal_handlers_disconnect_by_data(fixed_, this);
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
}

// The hook's result is dropped, so the sender gets 0 whatever a subclass returns.
int CVeskSkinWnd::HandleSkinControlEvent(CControlInterface* control, const SkinEvent* event) {
  OnSkinControlEvent(control, event);
  return 0;
}

int CVeskSkinWnd::HandleSkinButtonClick(void* button, int controlId) {
  OnSkinButtonClick(button, controlId);
  return 0;
}

GtkWidget* CVeskSkinWnd::CreateControl(CSkinOwner* parent, SkinRect rect) {
  GtkWidget* w = NewControlWidget(parent, rect, GDK_FOCUS_CHANGE_MASK);
  if (w == nullptr) return nullptr;
  fixed_ = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(w), fixed_);
  g_signal_connect(w, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(w, "event", G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer self) {
                     return static_cast<CVeskSkinWnd*>(self)->OnWndEvent(e);
                   }),
                   this);
  g_signal_connect(w, "size-allocate", G_CALLBACK(OnSizeAllocate), this);
  // GTK may destroy the container before this object goes; clearing the pointer keeps the
  // destructor off a dead widget.
  g_signal_connect(fixed_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<CVeskSkinWnd*>(self)->fixed_ = nullptr;
                   }),
                   this);
  gtk_widget_show(fixed_);
  gtk_widget_show(w);
  window_ = w;
  SetRenderWindow(w);
  created_ = true;
  // The window and renderer are set first because the hook may use them, as CVeskSkinMenu does.
  // The background follows, so a path set in the hook still counts and an empty one leaves the
  // hook's own image in place.
  OnSkinWndInit();
  if (!backgroundPath_.empty()) {
    SetStateImage(kStateNormal, w, CSkinImageCache::GetInstance().GetImage(backgroundPath_));
  }
  return w;
}

// A null dc only asks for a repaint, which comes later through OnDraw. Otherwise the background
// covers the whole client area; dest goes just to the hook, and is null when PaintTo calls.
int CVeskSkinWnd::DrawControl(cairo_t* dc, const SkinRect* dest) {
  if (dc == nullptr) {
    InvalidateWindow();
    return 1;
  }
  const SkinRect client = WindowClientRect();
  DrawState(&client, dc);
  OnSkinWndPaint(dc, dest);
  return 1;
}

void CVeskSkinWnd::PaintTo(cairo_t* dc, const SkinRect& clip) {
  cairo_save(dc);
  cairo_rectangle(dc, clip.left, clip.top, clip.Width(), clip.Height());
  cairo_clip(dc);
  // Transparent parts of the background image show this fill. It also makes the pixels opaque,
  // which the key comparison in OnDraw expects.
  skinkit::SetSourceColour(dc, kBackFill);
  cairo_paint(dc);
  DrawControl(dc, nullptr);
  cairo_restore(dc);
}

void CVeskSkinWnd::OnSizeAllocate(GtkWidget*, GdkRectangle* a, gpointer self) {
  // The window's WM_SIZE: the subclass lays its content out again.
  auto* wnd = static_cast<CVeskSkinWnd*>(self);
  // An allocation during creation returns before lastSize_ is stored, so the next one still lays
  // out even at the same size.
  if (!wnd->created_ || (a->width == wnd->lastSize_.cx && a->height == wnd->lastSize_.cy)) return;
  wnd->lastSize_ = SkinSize{a->width, a->height};
  const SkinRect& r = wnd->GetControlRect();
  wnd->OnSkinWndLayout(r.left, r.top, r.right, r.bottom);
}

gboolean CVeskSkinWnd::OnDraw(GtkWidget* w, cairo_t* cr, gpointer self) {
  auto* wnd = static_cast<CVeskSkinWnd*>(self);
  const SkinRect client = wnd->WindowClientRect();
  // Back buffer: the window is composed off screen, then copied (keyed when asked).
  cairo_surface_t* buf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(client.Width(), 1),
                                                    std::max(client.Height(), 1));
  cairo_t* bcr = cairo_create(buf);
  wnd->PaintTo(bcr, client);
  cairo_destroy(bcr);
  if (wnd->colourKey_ != kNoColourKey) {
    cairo_surface_flush(buf);
    unsigned char* data = cairo_image_surface_get_data(buf);
    const int stride = cairo_image_surface_get_stride(buf);
    const SkinColour k = wnd->colourKey_;
    // SkinColour has red in its low byte and cairo's ARGB32 has it in bits 16 to 23, so red and
    // blue change places: 0x112233 becomes 0xFF332211. Matching pixels are set to 0, fully
    // transparent.
    const uint32_t key = 0xFF000000u | ((k & 0xFF) << 16) | (k & 0xFF00) | ((k >> 16) & 0xFF);
    for (int y = 0; y < cairo_image_surface_get_height(buf); ++y) {
      auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
      for (int x = 0; x < cairo_image_surface_get_width(buf); ++x) {
        if (row[x] == key) row[x] = 0;
      }
    }
    cairo_surface_mark_dirty(buf);
  }
  cairo_save(cr);
  cairo_set_source_surface(cr, buf, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(buf);
  return FALSE;  // then the children
}

gboolean CVeskSkinWnd::OnWndEvent(GdkEvent* event) {
  if (gdk_event_get_event_type(event) == GDK_BUTTON_PRESS && window_ != nullptr) gtk_widget_grab_focus(window_);
  return FALSE;
}

CVeskSkinMenu::CVeskSkinMenu() = default;

void CVeskSkinMenu::OnSkinWndInit() {
  GtkWidget* w = GetControlWindow();
  // The 1 x 1 surface only gives MeasureText a context. A bar lower than one text line grows
  // downward, say from 10 to 14 pixels; a higher one keeps its height.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(s);
  SkinSize size;
  CSkinFontCache::MeasureText(font_, &size, cr, "Menu");
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  const SkinRect r = GetControlRect();
  if (r.Height() < size.cy) Move(r.left, r.top, r.right, r.top + size.cy);
  hot_ = nullptr;
  openPopup_ = nullptr;
  mouseOutside_ = false;
  menuOn_ = false;
  drawnWithMenuOn_ = false;
  LoadStateImage(kStateNormal, w, "Skin\\Admin\\menubar_bg.png", 3);
  selectRender_.LoadStateImage(kStateNormal, w, "Skin\\Admin\\menu_select.png", 3);
  pressedRender_.LoadStateImage(kStateNormal, w, "Skin\\Admin\\btn_normal.png", 3);
  iconRender_.SetRenderWindow(w);
}

void CVeskSkinMenu::OnSkinWndPaint(cairo_t* dc, const SkinRect*) {
  if (hot_ != nullptr) {
    (menuOn_ ? pressedRender_ : selectRender_).DrawState(&hot_->rect, dc);
    // Remembers which highlight was drawn, so that Track notices a click that flips the switch
    // while the item stays the same.
    drawnWithMenuOn_ = menuOn_;
  }
  for (const auto& item : items_) {
    SkinRect text = item.rect;
    if (item.icon != nullptr) {
      iconRender_.SetStateImage(kStateNormal, GetControlWindow(), item.icon);
      const SkinRect ir{item.rect.left, item.rect.top, item.rect.left + item.icon->width,
                        item.rect.top + item.icon->height};
      iconRender_.DrawState(&ir, dc);
      text.left += item.icon->width;
    }
    SkinColour c = textColour_;
    if (&item == hot_) c = menuOn_ ? SkinRGB(150, 150, 150) : SkinRGB(255, 255, 255);
    skinkit::DrawText(dc, font_, item.text, text, DT_CENTER | DT_VCENTER | DT_SINGLELINE, c);
  }
}

void CVeskSkinMenu::Track(int x, int y) {
  for (const auto& item : items_) {
    if (!item.rect.Contains(x, y)) continue;
    if (menuOn_ && item.popup != nullptr && item.popup != openPopup_) {
      if (openPopup_ != nullptr) openPopup_->ShowControl(SW_HIDE);
      const SkinRect& me = GetControlRect();
      const SkinRect& pr = item.popup->GetControlRect();
      // The popup keeps its size and moves below the item in the parent's coordinates: a bar at
      // (10, 40) and an item with left 60 and bottom 20 put it at (70, 60).
      const int left = me.left + item.rect.left, top = me.top + item.rect.bottom;
      item.popup->Move(left, top, left + pr.Width(), top + pr.Height());
      item.popup->ShowControl(SW_SHOW);
      openPopup_ = item.popup;
    }
    if (&item != hot_ || menuOn_ != drawnWithMenuOn_) {
      hot_ = &item;
      InvalidateWindow();
    }
  }
  // Closes the popup after a click that switched the menu off, whether it hit an item or not.
  if (!menuOn_ && openPopup_ != nullptr) {
    openPopup_->ShowControl(SW_HIDE);
    openPopup_ = nullptr;
  }
}

gboolean CVeskSkinMenu::OnWndEvent(GdkEvent* event) {
  double x = 0, y = 0;
  gdk_event_get_coords(event, &x, &y);
  switch (gdk_event_get_event_type(event)) {
    case GDK_MOTION_NOTIFY:
      Track(static_cast<int>(x), static_cast<int>(y));
      break;
    case GDK_BUTTON_PRESS:
      // The popup closes on focus loss, so the bar has to hold the focus first.
      if (GetControlWindow() != nullptr) gtk_widget_grab_focus(GetControlWindow());
      // The switch flips before Track runs, because Track reads the new state to open or close the
      // popup.
      menuOn_ = !menuOn_;
      Track(static_cast<int>(x), static_cast<int>(y));
      return TRUE;
    case GDK_ENTER_NOTIFY:
      mouseOutside_ = false;
      break;
    case GDK_LEAVE_NOTIFY:
      mouseOutside_ = true;
      // While the menu is on, the highlight stays when the pointer leaves.
      if (hot_ != nullptr && !menuOn_) {
        hot_ = nullptr;
        InvalidateWindow();
      }
      break;
    case GDK_FOCUS_CHANGE:
      // Losing the focus with the pointer still over the bar leaves the menu on.
      if (!event->focus_change.in && mouseOutside_) {
        menuOn_ = false;
        if (openPopup_ != nullptr) {
          openPopup_->ShowControl(SW_HIDE);
          openPopup_ = nullptr;
          hot_ = nullptr;
          InvalidateWindow();
        }
      }
      break;
    default:
      break;
  }
  return FALSE;
}
