/*
 * Common base of the skinned controls and the link to the window that owns them. Create stores the
 * rectangle and owner, then asks the derived control for its widget, which NewControlWidget can
 * build inside the owner's GtkFixed. GDK events are turned into records by MakeEvent and handed to
 * the owner synchronously by RelayEvent, if subscribed; clicks instead go through the main loop.
 * The widget can die before the control or the other way round, so window_ is cleared on both
 * paths and most methods check it first.
 */
#include "ControlInterface.h"

namespace {

int g_lastControlId = 7000;

// A click on its way through the main loop. The weak pointer tells whether the owner still exists;
// button is only passed on and never dereferenced here.
struct PostedClick {
  std::weak_ptr<CSkinOwner*> owner;
  void* button;
  int id;
};

}  // namespace

// The owner holds the only lasting strong reference to this token, so every weak copy expires when
// the owner is destroyed.
CSkinOwner::CSkinOwner() : alive_(std::make_shared<CSkinOwner*>(this)) {}
CSkinOwner::~CSkinOwner() = default;

void CSkinOwner::PostButtonClick(void* button, int controlId) {
  auto* post = new PostedClick{alive_, button, controlId};
  // The callback takes ownership of post and frees it, whether or not the owner is still there.
  // Default priority runs it ahead of ordinary idle work, and G_SOURCE_REMOVE makes it run once.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<PostedClick> p(static_cast<PostedClick*>(data));
        if (auto owner = p->owner.lock()) (*owner)->HandleSkinButtonClick(p->button, p->id);
        return G_SOURCE_REMOVE;
      },
      post, nullptr);
}

CControlInterface::~CControlInterface() {
  if (window_ != nullptr) {
    GtkWidget* w = window_;
    // window_ is cleared and the handlers are disconnected before the destroy, otherwise the
    // "destroy" handler would call back into a control that is already being destructed.
    window_ = nullptr;
    g_signal_handlers_disconnect_by_data(w, this);
    gtk_widget_destroy(w);
  }
}

int CControlInterface::NextControlId() { return ++g_lastControlId; }

int CControlInterface::DrawControl(cairo_t*, const SkinRect*) { return 1; }

void CControlInterface::AddEventMessage(uint32_t message) { relay_.insert(message); }

void CControlInterface::ShowControl(int showCmd) {
  if (window_ == nullptr) return;
  // Recorded only when there is a window; a command given earlier leaves no trace. Every command
  // other than SW_HIDE shows the control.
  showCmd_ = showCmd;
  gtk_widget_grab_focus(window_);
  if (showCmd == SW_HIDE) gtk_widget_hide(window_);
  else gtk_widget_show(window_);
}

std::string CControlInterface::GetControlText() { return window_ != nullptr ? windowText_ : std::string(); }

int CControlInterface::QueryReserved() { return 0; }

int CControlInterface::SetControlText(std::string text) {
  if (window_ != nullptr) windowText_ = std::move(text);
  return 1;
}

int CControlInterface::DrawReserved(cairo_t*, const SkinRect*) { return 1; }
void CControlInterface::SetEnabledLook(bool) {}
bool CControlInterface::EraseBackground(cairo_t*) { return true; }
GtkWidget* CControlInterface::CreateControl(CSkinOwner*, SkinRect) { return nullptr; }

int CControlInterface::MoveControl(int left, int top, int right, int bottom) {
  if (window_ == nullptr) return 1;
  // Only a GtkFixed parent can place a child at coordinates; under another parent just the size
  // changes.
  if (GtkWidget* parent = gtk_widget_get_parent(window_); parent != nullptr && GTK_IS_FIXED(parent)) {
    gtk_fixed_move(GTK_FIXED(parent), window_, left, top);
  }
  // The arguments are edges, so (10, 20, 110, 50) gives 100 x 30. Negative spans become 0, because
  // GTK reads -1 as "no size request".
  gtk_widget_set_size_request(window_, std::max(right - left, 0), std::max(bottom - top, 0));
  gtk_widget_queue_draw(window_);
  return 1;
}

bool CControlInterface::Create(CSkinOwner* owner, int left, int top, int right, int bottom) {
  // Rectangle and owner are set before the virtual call, so an override can already use them.
  rect_ = SkinRect{left, top, right, bottom};
  owner_ = owner;
  window_ = CreateControl(owner, rect_);
  return window_ != nullptr;
}

void CControlInterface::Move(int left, int top, int right, int bottom) {
  rect_ = SkinRect{left, top, right, bottom};
  MoveControl(left, top, right, bottom);
}

int CControlInterface::RelayEvent(const SkinEvent* msg) {
  // Messages that were not subscribed with AddEventMessage stop here and the owner never hears of
  // them. The owner's return value is not used.
  if (msg == nullptr || relay_.count(msg->message) == 0) return 0;
  if (owner_ != nullptr) {
    // The owner sees a copy that lives only for its call.
    auto record = std::make_unique<SkinEvent>(*msg);
    owner_->HandleSkinControlEvent(this, record.get());
  }
  return 1;
}

GtkWidget* CControlInterface::NewControlWidget(CSkinOwner* parent, const SkinRect& rect, int extraEvents) {
  // The id is taken before the checks, so a failed creation also uses one up.
  controlId_ = NextControlId();
  if (parent == nullptr || parent->ChildContainer() == nullptr) return nullptr;
  GtkWidget* widget = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(widget), FALSE);
  gtk_widget_set_can_focus(widget, TRUE);
  gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK |
                                    GDK_LEAVE_NOTIFY_MASK | extraEvents);
  gtk_fixed_put(GTK_FIXED(parent->ChildContainer()), widget, rect.left, rect.top);
  gtk_widget_set_size_request(widget, std::max(rect.Width(), 0), std::max(rect.Height(), 0));
  g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                     auto* c = static_cast<CControlInterface*>(self);
                     // Ignores a widget that is not, or not yet, the control's window: window_ is
                     // assigned only after the widget has been returned. Clearing it before
                     // OnWindowDestroyed lets overrides see that the window is gone.
                     if (c->window_ != w) return;
                     c->window_ = nullptr;
                     c->OnWindowDestroyed();
                   }),
                   this);
  return widget;
}

SkinEvent CControlInterface::MakeEvent(uint32_t message, const GdkEvent* event) const {
  SkinEvent e;
  e.window = window_;
  e.message = message;
  if (event == nullptr) return e;
  e.time = gdk_event_get_time(event);
  double x = 0, y = 0, rx = 0, ry = 0;
  gdk_event_get_coords(event, &x, &y);
  gdk_event_get_root_coords(event, &rx, &ry);
  GdkModifierType mods{};
  if (gdk_event_get_state(event, &mods) && (mods & GDK_BUTTON1_MASK)) e.wParam = 1;
  // Going through int and then uint16_t keeps negative coordinates as 16-bit two's complement, so
  // a reader must sign-extend each half. For x = -3, y = 20 the result is 0x14FFFD.
  e.lParam = (static_cast<int64_t>(static_cast<uint16_t>(static_cast<int>(y))) << 16) |
             static_cast<uint16_t>(static_cast<int>(x));
  e.x = static_cast<int32_t>(rx);
  e.y = static_cast<int32_t>(ry);
  return e;
}
