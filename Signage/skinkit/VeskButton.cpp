/*
 * Turns GTK's draw and event signals on one widget into the kit's messages, passes each to the
 * owner through RelayEvent and then to TrackMouse, which picks the hover or press image. A click
 * is reported when the left button is released over the widget after a press on it, or when space
 * or Enter is released. Drawing puts the text over the state's images. CVeskSkinButton reads its
 * image paths once, during CreateControl, so other paths have to be set before that.
 */
#include "VeskButton.h"

#include <gdk/gdkkeysyms.h>

CVeskButton::CVeskButton() : font_(CSkinFontCache::GetInstance().GetFont("Tahoma", -11, 700)) {}

CVeskButton::~CVeskButton() {
  // The handlers carry this as their data; if the widget outlived the button, they would run on a
  // deleted object.
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
}

GtkWidget* CVeskButton::CreateControl(CSkinOwner* parent, SkinRect rect) {
  GtkWidget* w = NewControlWidget(parent, rect, GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
  if (w == nullptr) return nullptr;
  g_signal_connect(w, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(w, "event", G_CALLBACK(OnEvent), this);
  // Both window pointers are set before OnCreated, whose overrides load images against them.
  window_ = w;
  SetRenderWindow(w);
  OnCreated();
  gtk_widget_show(w);
  showCmd_ = SW_SHOW;
  gtk_widget_grab_focus(w);
  return w;
}

int CVeskButton::MoveControl(int left, int top, int right, int bottom) {
  return CControlInterface::MoveControl(left, top, right, bottom);
}

int CVeskButton::SetControlText(std::string text) {
  text_ = std::move(text);
  InvalidateWindow();
  return 1;
}

void CVeskButton::PresetCancelText(SkinFont* font, SkinColour colour, int left, int top, int right, int bottom) {
  text_ = "Cancel";
  font_ = font;
  textColour_ = colour;
  textRect_ = SkinRect{left, top, right, bottom};
  textFormat_ = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
  InvalidateWindow();
}

int CVeskButton::DrawControl(cairo_t* dc, const SkinRect* dest) {
  DrawState(dest, dc);
  if (font_ != nullptr && dc != nullptr) {
    SkinRect r = textRect_;
    // An empty text rectangle centres or aligns the text over the whole target: dest if given,
    // else the client area.
    if (r.Empty()) r = dest != nullptr ? *dest : WindowClientRect();
    skinkit::DrawText(dc, font_, text_, r, textFormat_, textColour_);
  }
  skipNextPaint_ = false;
  return 1;
}

gboolean CVeskButton::OnDraw(GtkWidget* w, cairo_t* cr, gpointer self) {
  auto* b = static_cast<CVeskButton*>(self);
  if (gtk_widget_get_visible(w) && !b->skipNextPaint_) b->DrawControl(cr, nullptr);
  b->skipNextPaint_ = false;
  return FALSE;
}

void CVeskButton::Click() {
  OnClicked();
  if (owner_ != nullptr) owner_->PostButtonClick(this, controlId_);
}

gboolean CVeskButton::OnEvent(GtkWidget* w, GdkEvent* event, gpointer self) {
  auto* b = static_cast<CVeskButton*>(self);
  uint32_t message = 0;
  guint button = 0;
  gdk_event_get_button(event, &button);
  switch (gdk_event_get_event_type(event)) {
    case GDK_MOTION_NOTIFY: message = SM_MOUSEMOVE; break;
    case GDK_ENTER_NOTIFY: message = SM_MOUSEHOVER; break;
    case GDK_LEAVE_NOTIFY: message = SM_MOUSELEAVE; break;
    // Presses of other buttons become message 0 and go back to GTK unhandled.
    case GDK_BUTTON_PRESS: message = button == 1 ? uint32_t{SM_LBUTTONDOWN} : 0u; break;
    case GDK_2BUTTON_PRESS: message = button == 1 ? uint32_t{SM_LBUTTONDBLCLK} : 0u; break;
    case GDK_BUTTON_RELEASE: message = button == 1 ? uint32_t{SM_LBUTTONUP} : 0u; break;
    case GDK_KEY_PRESS: message = SM_KEYDOWN; break;
    case GDK_KEY_RELEASE: message = SM_KEYUP; break;
    default: return FALSE;
  }
  if (message == 0) return FALSE;
  const SkinEvent e = b->MakeEvent(message, event);
  b->RelayEvent(&e);
  if (b->mouseTracking_) b->TrackMouse(&e);
  if (message == SM_LBUTTONDOWN || message == SM_LBUTTONDBLCLK) {
    b->pressed_ = true;
    gtk_widget_grab_focus(w);
  } else if (message == SM_LBUTTONUP) {
    const bool wasPressed = b->pressed_;
    b->pressed_ = false;
    // The position is packed as two signed 16-bit halves. Without the casts, x = -3 (0xFFFD) would
    // read as 65533.
    const int x = static_cast<int16_t>(e.lParam & 0xFFFF), y = static_cast<int16_t>((e.lParam >> 16) & 0xFFFF);
    // Moving off the button before letting go cancels the click.
    if (wasPressed && b->WindowClientRect().Contains(x, y)) b->Click();
  } else if (message == SM_KEYUP) {
    guint key = 0;
    gdk_event_get_keyval(event, &key);
    if (key == GDK_KEY_space || key == GDK_KEY_Return || key == GDK_KEY_KP_Enter) b->Click();
  }
  // Mouse messages end here: the owner's caption drag must not see a press on a button.
  return message == SM_KEYDOWN || message == SM_KEYUP ? FALSE : TRUE;
}

CVeskSkinButton::CVeskSkinButton()
    : paths_{"Skin\\Admin\\btn_normal.png", "Skin\\Admin\\btn_over.png", "Skin\\Admin\\btn_down.png",
             "Skin\\Admin\\btn_disable.png"} {}

// Only stores the path; states outside 0 to 3 are ignored.
void CVeskSkinButton::SetImagePath(int state, std::string path) {
  if (state >= 0 && state < 4) paths_[state] = std::move(path);
}

void CVeskSkinButton::OnCreated() {
  // A state whose image is missing stays empty, and SetState then refuses it, so the button keeps
  // its previous look.
  for (int s = 0; s < 4; ++s) LoadStateImage(s, GetControlWindow(), paths_[s], 3);
}

// While the disabled state is current, TrackMouse ignores the pointer; going back to normal lets
// it react again.
void CVeskSkinButton::SetEnabledLook(bool enabled) {
  if (enabled) SetState(kStateNormal);
  else SetState(kStateDisabled);
}
