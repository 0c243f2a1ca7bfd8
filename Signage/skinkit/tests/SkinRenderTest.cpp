// Controls drawn into memory: the dialog's back buffer, nine-slice buttons, text colours,
// keyed corners; relayed events and posted clicks through the main loop.
#include "VeskSkinDialog.h"
#include "VirtualDisplay.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

struct Px {
  int r, g, b;
  bool operator==(const Px&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Px& p) { return os << "(" << p.r << "," << p.g << "," << p.b << ")"; }

Px At(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const unsigned char* d = cairo_image_surface_get_data(s);
  const uint32_t v = reinterpret_cast<const uint32_t*>(d + y * cairo_image_surface_get_stride(s))[x];
  return Px{int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)};
}

// The darkest pixel of a region: the core of drawn text.
Px Darkest(cairo_surface_t* s, const SkinRect& r) {
  Px best{255, 255, 255};
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      const Px p = At(s, x, y);
      if (p.r + p.g + p.b < best.r + best.g + best.b) best = p;
    }
  }
  return best;
}

// Slice colours of the test button image: slice k is (20 k, 100 + 10 k, 200 - 10 k).
Px SliceColour(int k) { return Px{20 * k, 100 + 10 * k, 200 - 10 * k}; }

void WriteSlicedButton(const fs::path& file) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 60, 30);
  cairo_t* cr = cairo_create(s);
  for (int k = 0; k < 9; ++k) {
    const Px c = SliceColour(k);
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
    cairo_rectangle(cr, (k % 3) * 20, (k / 3) * 10, 20, 10);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 1, 0, 1);  // a keyed corner pixel
  cairo_rectangle(cr, 0, 0, 1, 1);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, file.c_str());
  cairo_surface_destroy(s);
}

class Owner : public CVeskSkinDialog {
 public:
  void OnSkinInit() override { MoveWindow(10, 10, 400, 300); }
  int OnSkinButtonClick(void* button, int id) override {
    clicks.emplace_back(button, id);
    return 0;
  }
  int OnSkinControlEvent(CControlInterface* control, const SkinEvent* event) override {
    seenControl = control;
    seenEvent = *event;
    seenRecord = event;
    return 0;
  }
  std::vector<std::pair<void*, int>> clicks;
  CControlInterface* seenControl = nullptr;
  SkinEvent seenEvent;
  const SkinEvent* seenRecord = nullptr;
};

void Pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

class SkinRenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (skintest::VirtualDisplay().empty() || !gtk_init_check(nullptr, nullptr)) return;
    up_ = true;
    base_ = fs::path(::testing::TempDir()) / ("skinrender" + std::to_string(::getpid()));
    fs::create_directories(base_ / "Skin" / "Admin");
    WriteSlicedButton(base_ / "Skin" / "Admin" / "btn_normal.png");
    CSkinImageCache::GetInstance().SetBaseFolder(base_);
  }
  static void TearDownTestSuite() {
    if (!base_.empty()) fs::remove_all(base_);
  }
  void SetUp() override {
    if (!up_) GTEST_SKIP() << "no virtual display (Xvfb) for GTK";
  }
  // Windows of a test leave the display before the next one starts.
  void TearDown() override {
    if (!up_) return;
    Pump();
    gdk_display_sync(gdk_display_get_default());
  }
  static inline bool up_ = false;
  static inline fs::path base_;
};

TEST_F(SkinRenderTest, BackBufferFillAndTitleColour) {
  Owner dlg;
  ASSERT_TRUE(dlg.Create());
  dlg.SetTitle("Configuration - Advanced");
  Pump();
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 300);
  cairo_t* cr = cairo_create(s);
  dlg.PaintSkin(cr);
  cairo_destroy(cr);
  // No background or caption picture in this folder: the back buffer's fill shows.
  EXPECT_EQ(At(s, 200, 150), (Px{236, 242, 250}));
  EXPECT_EQ(At(s, 399, 299), (Px{236, 242, 250}));
  EXPECT_EQ(Darkest(s, SkinRect{10, 8, 200, 30}), (Px{72, 72, 72}));
  EXPECT_EQ(Darkest(s, SkinRect{0, 40, 400, 300}), (Px{236, 242, 250})) << "nothing drawn below the title";
  cairo_surface_destroy(s);
}

TEST_F(SkinRenderTest, SkinButtonKeepsItsCapsAndKeyedCorner) {
  Owner dlg;
  ASSERT_TRUE(dlg.Create());
  CVeskSkinButton button;
  ASSERT_TRUE(button.Create(&dlg, 20, 20, 220, 60));
  EXPECT_EQ(button.GetState(), kStateNormal);
  ASSERT_NE(button.GetStateImage(kStateNormal), nullptr);
  EXPECT_EQ(button.GetRows(), 3);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 40);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0, 1, 0);
  cairo_paint(cr);
  const SkinRect dest{0, 0, 200, 40};
  button.DrawControl(cr, &dest);
  cairo_destroy(cr);
  // Columns 0-19 | 20-179 | 180-199, rows 0-9 | 10-29 | 30-39.
  struct Probe {
    int x, y, slice;
  };
  for (const Probe& p : {Probe{19, 5, 0}, Probe{20, 5, 1}, Probe{179, 9, 1}, Probe{180, 0, 2}, Probe{0, 10, 3},
                         Probe{100, 29, 4}, Probe{199, 20, 5}, Probe{19, 30, 6}, Probe{100, 39, 7}, Probe{199, 39, 8}}) {
    EXPECT_EQ(At(s, p.x, p.y), SliceColour(p.slice)) << p.x << "," << p.y;
  }
  EXPECT_EQ(At(s, 0, 0), (Px{0, 255, 0})) << "the magenta corner lets the background through";
  cairo_surface_destroy(s);

  // Text in the button's colour over its images.
  button.SetControlText("Next");
  button.SetTextFormat(DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  button.SetFont(CSkinFontCache::GetInstance().GetFont("Tahoma", 14, 700));
  cairo_surface_t* t = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 40);
  cr = cairo_create(t);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  const SkinRect far{0, 0, 200, 40};
  // Text alone (no images for a button made elsewhere): nothing behind it.
  CVeskButton plain;
  ASSERT_TRUE(plain.Create(&dlg, 0, 0, 200, 40));
  plain.SetControlText("Next");
  plain.SetTextFormat(DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  plain.DrawControl(cr, &far);
  cairo_destroy(cr);
  EXPECT_EQ(Darkest(t, SkinRect{60, 5, 140, 35}), (Px{72, 72, 72}));
  EXPECT_EQ(At(t, 2, 2), (Px{255, 255, 255}));
  cairo_surface_destroy(t);

  // States without images are never taken: no hover, over or disabled picture here.
  SkinEvent hover;
  hover.message = SM_MOUSEHOVER;
  button.TrackMouse(&hover);
  EXPECT_EQ(button.GetState(), kStateNormal);
  EXPECT_EQ(button.GetMouseOutside(), 0);
  button.SetEnabledLook(false);
  EXPECT_EQ(button.GetState(), kStateNormal);
}

TEST_F(SkinRenderTest, RelayedEventsAndPostedClicksReachTheOwner) {
  auto owner = std::make_unique<Owner>();
  ASSERT_TRUE(owner->Create());
  CVeskButton button;
  ASSERT_TRUE(button.Create(owner.get(), 0, 0, 50, 20));
  SkinEvent down;
  down.message = SM_LBUTTONDOWN;
  down.x = 12;
  down.y = 34;
  EXPECT_EQ(button.RelayEvent(&down), 0) << "not subscribed";
  EXPECT_EQ(owner->seenControl, nullptr);
  button.AddEventMessage(SM_LBUTTONDOWN);
  EXPECT_EQ(button.RelayEvent(&down), 1);
  EXPECT_EQ(owner->seenControl, &button);
  EXPECT_EQ(owner->seenEvent.x, 12);
  EXPECT_EQ(owner->seenEvent.y, 34);
  EXPECT_NE(owner->seenRecord, &down) << "the owner gets a copy of its own";

  // A click is posted: it arrives once the loop runs, and never after the owner is gone.
  owner->PostButtonClick(&button, button.GetControlId());
  EXPECT_TRUE(owner->clicks.empty());
  Pump();
  ASSERT_EQ(owner->clicks.size(), 1u);
  EXPECT_EQ(owner->clicks[0].second, button.GetControlId());
  EXPECT_GT(button.GetControlId(), 7000);
  owner->PostButtonClick(&button, button.GetControlId());
  owner.reset();
  Pump();
}

// A skinned window without a background paints its fill and its subclass's drawing; the menu
// bar grows to the height of its text.
TEST_F(SkinRenderTest, SkinnedWindowAndMenuBar) {
  struct Pane : CVeskSkinWnd {
    void OnSkinWndPaint(cairo_t* dc, const SkinRect*) override {
      cairo_set_source_rgb(dc, 1, 0, 0);
      cairo_rectangle(dc, 10, 10, 5, 5);
      cairo_fill(dc);
    }
  };
  Owner dlg;
  ASSERT_TRUE(dlg.Create());
  auto* pane = new Pane;
  ASSERT_TRUE(pane->Create(&dlg, 0, 40, 100, 90));
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 50);
  cairo_t* cr = cairo_create(s);
  pane->PaintTo(cr, SkinRect{0, 0, 100, 50});
  cairo_destroy(cr);
  EXPECT_EQ(At(s, 50, 30), (Px{236, 242, 250}));
  EXPECT_EQ(At(s, 12, 12), (Px{255, 0, 0}));
  cairo_surface_destroy(s);
  pane->DestroyControl();

  auto* menu = new CVeskSkinMenu;
  ASSERT_TRUE(menu->Create(&dlg, 0, 30, 200, 40));
  EXPECT_GT(menu->GetControlRect().Height(), 10);
  EXPECT_EQ(menu->GetControlRect().top, 30);
  EXPECT_EQ(menu->GetControlRect().right, 200);
  EXPECT_EQ(menu->HotItem(), nullptr);
  EXPECT_FALSE(menu->MenuOn());
  menu->DestroyControl();
}

// A double click on the caption icon closes the dialog as the close button does.
TEST_F(SkinRenderTest, DoubleClickOnTheIconCloses) {
  struct Closing : Owner {
    void OnCancel() override { ++cancels; }
    int cancels = 0;
  } dlg;
  ASSERT_TRUE(dlg.Create());
  dlg.SetStyleFlags(kSkinIcon | kSkinCaption);
  dlg.SetCaptionIcon(CSkinImageCache::GetInstance().GetResourceBitmap());
  Pump();
  auto doubleClick = [&](double x, double y) {
    GdkEvent* e = gdk_event_new(GDK_2BUTTON_PRESS);
    e->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dlg.GetSafeWindow())));
    e->button.x = x;
    e->button.y = y;
    e->button.button = 1;
    gtk_widget_event(dlg.GetSafeWindow(), e);
    gdk_event_free(e);
  };
  doubleClick(100, 100);  // not on the icon
  EXPECT_EQ(dlg.cancels, 0);
  doubleClick(12, 10);  // the icon sits at (8, 5), 16 x 16
  EXPECT_EQ(dlg.cancels, 1);
}

}  // namespace
