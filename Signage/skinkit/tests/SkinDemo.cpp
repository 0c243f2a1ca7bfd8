// A 700 x 460 skinned dialog with its caption, icon, close button and one skin button,
// run by the window tests. It reports on stdout:
//   ready <x> <y> <w> <h> close <id> <l> <t> <r> <b> button <id> <l> <t> <r> <b>
//   painted                            (the first picture after it showed)
//   click <id> close|button|other      (each click notification)
//   moved <x> <y>                      (the window's new position)
//   end <result>
#include "VeskSkinDialog.h"

#include <cstdio>

namespace {

// OnSkinInit builds the dialog and connects the handlers that report. The ready_ flag orders the
// output: until Ready has printed its line, the draw and configure handlers print nothing, so a
// reader has the geometry before any \"painted\" or \"moved\".
class DemoDialog : public CVeskSkinDialog {
 public:
  void OnSkinInit() override {
    // The size comes before CenterWindow, since the centred position depends on it.
    MoveWindow(0, 0, 700, 460);
    CenterWindow();
    SetTopMost(true);
    SetStyleFlags(kSkinIcon | kSkinCaption | kSkinCaptionButtons);
    SetCaptionButtonFlags(skinkit::kCaptionClose);
    SetupSkin();
    SetCaptionIcon(CSkinImageCache::GetInstance().GetResourceBitmap());
    SetTitle("Configuration - Advanced");
    auto& fonts = CSkinFontCache::GetInstance();
    bold_ = fonts.GetFont("Tahoma", 14, 700);
    // In a 700 x 460 window this is a 100 x 22 button from y 424 to 446, centred across and 14
    // pixels above the bottom edge.
    button_.Create(this, 300, 460 - 36, 400, 460 - 14);
    button_.SetFont(fonts.GetFont("Tahoma", 14, 400));
    button_.SetTextFormat(DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    button_.SetControlText("Next");
    g_signal_connect(GetSafeWindow(), "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                       static_cast<DemoDialog*>(self)->Ready();
                       return FALSE;
                     }),
                     this);
    // Connected after the default handler, so the children have been drawn too when \"painted\"
    // goes out.
    g_signal_connect_after(GetSafeWindow(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer self) {
                             auto* d = static_cast<DemoDialog*>(self);
                             if (d->ready_ && !d->painted_) {
                               d->painted_ = true;
                               std::printf("painted\n");
                               // Output to a pipe is buffered in blocks; without the flush a
                               // reader waiting for this line would not get it in time.
                               std::fflush(stdout);
                             }
                             return FALSE;
                           }),
                           this);
    g_signal_connect(GetSafeWindow(), "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer self) {
                       auto* d = static_cast<DemoDialog*>(self);
                       // Configure events also come for size changes, so the position is compared
                       // with the last one reported.
                       if (d->ready_ && (e->configure.x != d->lastX_ || e->configure.y != d->lastY_)) {
                         d->lastX_ = e->configure.x;
                         d->lastY_ = e->configure.y;
                         std::printf("moved %d %d\n", d->lastX_, d->lastY_);
                         std::fflush(stdout);
                       }
                       return FALSE;
                     }),
                     this);
  }
  void OnContentLayout(int, int, int, int) override { SetTopRoundedRegion(); }
  void OnPaintLabels(cairo_t* dc, const SkinRect*) override {
    // The label hangs from the content's top edge: with a top of 30, y is 34 and the text is
    // centred between 48 and 68.
    const int y = GetContentRect().top + 4;
    skinkit::DrawText(dc, bold_, "USB Camera Installation", SkinRect{0, y + 14, 700, y + 34},
                      DT_CENTER | DT_VCENTER | DT_SINGLELINE, GetTitleColour());
  }
  int OnSkinButtonClick(void* button, int id) override {
    // The sender is recognised by its address, not by its control id.
    const char* which = button == &button_ ? "button" : (button == &CloseButton() ? "close" : "other");
    std::printf("click %d %s\n", id, which);
    std::fflush(stdout);
    return 0;
  }

 private:
  void Ready() {
    // A window that is hidden and shown again is mapped again, but the line is printed once.
    if (ready_) return;
    ready_ = true;
    const SkinRect w = GetWindowRect();
    // Starting from the reported position keeps a configure event for that same place from
    // printing \"moved\".
    lastX_ = w.left;
    lastY_ = w.top;
    const SkinRect c = CloseButton().GetControlRect();
    const SkinRect b = button_.GetControlRect();
    // The window is given as position and size, the two controls as left, top, right and bottom in
    // its client coordinates.
    std::printf("ready %d %d %d %d close %d %d %d %d %d button %d %d %d %d %d\n", w.left, w.top, w.Width(),
                w.Height(), CloseButton().GetControlId(), c.left, c.top, c.right, c.bottom, button_.GetControlId(),
                b.left, b.top, b.right, b.bottom);
    std::fflush(stdout);
  }

  CVeskSkinButton button_;
  SkinFont* bold_ = nullptr;
  bool ready_ = false;
  bool painted_ = false;
  int lastX_ = 0, lastY_ = 0;
};

}  // namespace

// The exit code tells only whether there was a display. The dialog's result goes to stdout: \"end
// 1\" after OnOK, \"end 2\" after OnCancel.
int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "skinkit_demo: no display\n");
    return 1;
  }
  DemoDialog dialog;
  const int result = dialog.DoModal();
  std::printf("end %d\n", result);
  std::fflush(stdout);
  return 0;
}
