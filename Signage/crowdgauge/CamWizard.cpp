/*
 * Runs the camera installation dialog: height entry, guide-line alignment, a countdown and a face
 * check. The dialog lives on the GTK thread, while Worker reads the camera, feeds the engine and
 * prepares pictures. They meet in WizardShared: the window sets page and countdown, and the worker
 * hands back a picture and asks for a redraw through an idle callback. Engine reports arrive
 * through g_active and leave face boxes there. Closing detaches the reports first, then stops the
 * worker, which is left to finish alone if it takes too long. Where both locks are needed,
 * g_callbackLock is taken before WizardShared::lock.
 */
#include "CamWizard.h"

#include <libintl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ldutil/LdLogWriter.h>
#include <ldutil/LoUtil.h>
#include <manager/UAEngine.h>
#include <opencv2/imgproc.hpp>
#include <platform/Paths.h>

#include "AudienceRecords.h"
#include "CamGuide.h"
#include "Camera.h"
#include "EngineHold.h"
#include "VeskSkinDialog.h"

// Without a translation dgettext returns the key itself, so WZ_("ENG") is "ENG" unless a catalogue
// gives another language code.
#define WZ_(text) dgettext("crowdgauge", text)
#define WZ_LOG(level) LdLogWriter(".\\CamWizard", __LINE__, level)

namespace cg {
namespace {

using crowdgauge::CheckCameraHeight;
using crowdgauge::GuideLineRow;
using crowdgauge::HeightUnit;

constexpr int kPaneX = 20, kPaneY = 143, kPaneW = 659, kPaneH = 250;
// The height equals the number of rows GuideLineRow works with, so its result is used as a y
// position in the pane without scaling.
constexpr int kPicW = 440, kPicH = 248;
constexpr int kCameraRetryMs = 5000;
// A camera read can hang; closing waits this long for the worker, then leaves it behind.
constexpr int kWorkerStopLimitMs = 3000;

// Process-wide, as the wizard keeps them between openings.
std::atomic<int> g_heightCm{180};
// Also the fallback handed to GuideLineRow: when no row fits the new height, the line stays where
// it was.
std::atomic<int> g_guideRow{100};
std::atomic<bool> g_faceSeen{false};

// What the worker and the window share; the worker may outlive the dialog.
struct WizardShared {
  std::atomic<bool> run{true};
  // The pane's page, not the dialog's: page 6 is stored here as 3.
  std::atomic<int> page{1};
  std::atomic<int> countdown{0};
  std::mutex lock;
  // Used both ways: the window wakes a worker waiting to retry the camera, and the worker
  // announces that it is done.
  std::condition_variable cv;
  bool done = false;
  cv::Mat picture;  // BGR 440 x 248, the latest live picture to show
  bool hasPicture = false;
  GtkWidget* pane = nullptr;  // cleared when the dialog goes
  // Boxes of the latest valid report, in pixels of the full camera frame; guarded by lock.
  std::vector<cv::Rect> faces;
  // This and ticket are touched only by the worker thread, so they need no lock.
  bool engineStarted = false;
  uint64_t ticket = 0;  // the worker's engine start
};

std::mutex g_callbackLock;
std::shared_ptr<WizardShared> g_active;

// Each valid report replaces the whole list, so one without an audience clears the boxes.
// g_callbackLock is held to the end, so StopWorker cannot detach the shared state halfway through
// a report.
void OnWizardReport(UAReport* report) {
  if (report == nullptr || report->valid != 1) return;
  std::lock_guard<std::mutex> g(g_callbackLock);
  if (!g_active) return;
  std::vector<cv::Rect> faces;
  for (uint32_t i = 0; i < report->audienceCount && report->audience != nullptr; ++i) {
    const auto& a = report->audience[i];
    faces.emplace_back(a.box[0], a.box[1], a.box[2], a.box[3]);
  }
  std::lock_guard<std::mutex> g2(g_active->lock);
  g_active->faces = std::move(faces);
}

void WizardEngineStart(WizardShared& s) {
  UAStartParam p{};
  p.width = kFrameWidth;
  p.height = kFrameHeight;
  p.mode = 0;
  p.gaFlagA = 1;
  p.gaFlagB = 1;
  p.reportPeriod = 300;
  WZ_LOG(LDLOG_LEVEL_INFO)("AMS : BaseDlg_AMStart %s", "AUDIENCE_OPER_MODE");
  // The result is not used: without an engine no face is seen and the check fails.
  const EngineStartResult r = EngineStart(p, &OnWizardReport, [&s] { return s.run.load(); });
  s.ticket = r.ticket;
  s.engineStarted = true;
}

// May be called again after a stop, as happens when the camera fails just before closing:
// engineStarted is then false and no second stop is sent.
void WizardEngineStop(WizardShared& s) {
  // Only the engine the wizard started: measuring may own the engine by now.
  if (s.engineStarted && EngineStop(s.ticket)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.ticket = 0;
  s.engineStarted = false;
  WZ_LOG(LDLOG_LEVEL_INFO)("AMS : BaseDlg_AMStop.");
}

// Runs on the GTK main loop, since the worker must not touch widgets itself. The pane is checked
// under the lock because a redraw may still be queued when the dialog closes.
gboolean QueuePaneDraw(gpointer data) {
  auto* holder = static_cast<std::shared_ptr<WizardShared>*>(data);
  std::lock_guard<std::mutex> g((*holder)->lock);
  if ((*holder)->pane != nullptr) gtk_widget_queue_draw((*holder)->pane);
  return G_SOURCE_REMOVE;
}

// Takes the shared pointer by value, so the state lives as long as this thread, even after the
// dialog is deleted. Each round opens the camera if needed, reads one frame, and either shows it
// or feeds it to the engine, or both.
void Worker(std::shared_ptr<WizardShared> s) {
  std::vector<uint8_t> frame(kNv12Bytes);
  CameraCheck check;
  FrameSource camera;
  bool open = false;
  cv::Mat picture;
  // A sleep that ends as soon as run is cleared, so closing need not sit out the five-second retry
  // pause.
  auto waitRunning = [&](int ms) {
    std::unique_lock<std::mutex> g(s->lock);
    s->cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return !s->run.load(); });
  };
  while (s->run) {
    if (!open) {
      const bool found = check.Check();
      LoCConfig::GetInstance(0)->SetAMSCam(found ? 1 : 0);
      if (!found || !camera.Open([&] { return s->run.load(); })) {
        waitRunning(kCameraRetryMs);
        continue;
      }
      open = true;
      WizardEngineStart(*s);
    }
    bool ok = false;
    try {
      ok = camera.Read(picture) && !picture.empty();
      // Mirrored before the engine sees it, so the face boxes it reports fit the mirrored picture
      // that is shown.
      if (ok) cv::flip(picture, picture, 1);
    } catch (const std::exception&) {
      ok = false;
    }
    // A failed read, an empty frame and an exception are treated alike: camera and engine are both
    // given up, and the next round starts again with the camera check.
    if (!ok) {
      camera.Release();
      open = false;
      WizardEngineStop(*s);
      continue;
    }
    // The read may have blocked while the dialog was closing, so run is tested again before more
    // work is done.
    if (!s->run) break;
    // Read once per round, so a page change in the middle cannot mix the rules of two pages.
    const int page = s->page;
    bool show = false;
    try {
      if (page == 2) {
        show = true;
      } else if (s->engineStarted) {
        // The conversion gets bare pointers and no sizes, so only an unbroken BGR frame of the
        // expected dimensions is passed on. Other frames skip the engine but can still be shown.
        if (picture.cols == kFrameWidth && picture.rows == kFrameHeight && picture.type() == CV_8UC3 &&
            picture.isContinuous()) {
          ToNV12(frame.data(), picture.data);
          OPSE_CallBackCamera(frame.data(), static_cast<int>(frame.size()));
        }
        std::vector<cv::Rect> faces;
        {
          std::lock_guard<std::mutex> g(s->lock);
          // Copied so that the lock is not held while drawing.
          faces = s->faces;
        }
        for (const auto& f : faces) {
          // Drawn before the picture is scaled down, because the boxes are in full-frame pixels.
          cv::rectangle(picture, f, cv::Scalar(0, 0, 255), 3, 4);
          g_faceSeen = true;
        }
        // On page 3 the picture stays back until the countdown reaches 0, though the engine is
        // already being fed. Page 5 keeps showing it live behind the success text.
        show = (page == 3 && s->countdown == 0) || page == 5;
      }
      if (show) {
        // A new Mat each round. Assigning it to s->picture shares the pixels, so a reused buffer
        // could be overwritten by the next resize while PaintPicture is copying it.
        cv::Mat scaled;
        cv::resize(picture, scaled, cv::Size(kPicW, kPicH), 0, 0, cv::INTER_AREA);
        {
          std::lock_guard<std::mutex> g(s->lock);
          s->picture = scaled;
          s->hasPicture = true;
        }
        // The heap-held shared pointer keeps the state alive until the callback has run; the last
        // argument then deletes it.
        g_idle_add_full(G_PRIORITY_DEFAULT, QueuePaneDraw, new std::shared_ptr<WizardShared>(s),
                        [](gpointer d) { delete static_cast<std::shared_ptr<WizardShared>*>(d); });
      }
    } catch (const std::exception&) {
    }
    // A shown picture is paced at 30 ms to limit redraws; otherwise 1 ms lets the engine have
    // frames about as fast as the camera delivers them.
    std::this_thread::sleep_for(std::chrono::milliseconds(show ? 30 : 1));
  }
  camera.Release();
  WizardEngineStop(*s);
  {
    std::lock_guard<std::mutex> g(s->lock);
    // Set after camera and engine are released, so a window that sees it can join the thread
    // almost at once.
    s->done = true;
  }
  s->cv.notify_all();
}

cairo_surface_t* LoadCamPicture(const char* name) {
  const std::string path = (plat::InstallDir() / "Skin" / "Cam" / name).string();
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  // Cairo reports a missing or bad file through an error surface, not a null pointer, and that
  // surface must be destroyed too. The caller gets null and the page is drawn without the picture.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return s;
}

// Pages go 1 height, 2 guide line, 3 face check, then 5 on success or 4 on failure, from where
// Retry returns to 3. Page 6 is the face check opened on its own. The object lives on the heap and
// deletes itself after closing.
class WizardDlg : public CVeskSkinDialog {
 public:
  WizardDlg(int page, std::function<void()> onClosed) : startPage_(page), onClosed_(std::move(onClosed)) {
    auto& fonts = CSkinFontCache::GetInstance();
    font_ = fonts.GetFont("Tahoma", 14, 400);
    bold_ = fonts.GetFont("Tahoma", 14, 700);
    digitFont_ = fonts.GetFont("Tahoma", 74, 400);
    guideFont_ = fonts.GetFont("Tahoma", 15, 400);
    title_ = WZ_("USB Camera Installation");
    help_[0] = LoadCamPicture("help_guide_image_1.png");
    help_[1] = LoadCamPicture("help_guide_image_2.png");
  }
  ~WizardDlg() override {
    // For a dialog destroyed without passing through OnOK; after a normal close shared_ is empty
    // and this returns at once.
    StopWorker();
    for (auto* s : {help_[0], help_[1]})
      if (s) cairo_surface_destroy(s);
  }

  void OnSkinInit() override {
    MoveWindow(0, 0, 700, 460);
    CenterWindow();
    SetTopMost(true);
    SetStyleFlags(kSkinIcon | kSkinCaption | kSkinCaptionButtons);
    SetCaptionButtonFlags(skinkit::kCaptionClose);
    SetupSkin();
    SetCaptionIcon(CSkinImageCache::GetInstance().GetResourceBitmap());
    SetTitle("Configuration - Advanced");
    const int top = GetClientRect().Height() - 36, bottom = GetClientRect().Height() - 14;
    struct B {
      CVeskSkinButton* b;
      int l, r;
      // Several buttons share the same place, which works because ShowPage hides them all and
      // shows only those of the current page.
      const char* text;
    } buttons[] = {{&cancel1_, 220, 320, WZ_("CANCEL")},  {&next1_, 360, 460, WZ_("Next")},
                   {&prev2_, 220, 320, WZ_("Previous")},  {&next2_, 360, 460, WZ_("Next")},
                   {&cancel3_, 290, 390, WZ_("CANCEL")},  {&retry_, 290, 390, WZ_("Retry")},
                   {&done_, 290, 390, WZ_("Done")}};
    for (auto& b : buttons) {
      b.b->Create(this, b.l, top, b.r, bottom);
      b.b->SetFont(font_);
      b.b->SetTextFormat(DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      b.b->SetControlText(b.text);
    }
    pane_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(pane_, kPaneW, kPaneH);
    gtk_fixed_put(GTK_FIXED(ChildContainer()), pane_, kPaneX, kPaneY);
    g_signal_connect(pane_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                       static_cast<WizardDlg*>(self)->PaintPane(cr);
                       return TRUE;
                     }),
                     this);
    gtk_widget_show(pane_);
    unit_ = gtk_combo_box_text_new();
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(unit_), WZ_("cm"));
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(unit_), WZ_("inches"));
    gtk_combo_box_set_active(GTK_COMBO_BOX(unit_), 0);
    gtk_widget_set_size_request(unit_, 75, -1);
    gtk_fixed_put(GTK_FIXED(ChildContainer()), unit_, kPaneX + 125, kPaneY + 100 - 4);
    height_ = gtk_combo_box_text_new_with_entry();
    gtk_widget_set_size_request(height_, 75, -1);
    gtk_entry_set_width_chars(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(height_))), 5);
    gtk_fixed_put(GTK_FIXED(ChildContainer()), height_, kPaneX + 125, kPaneY + 140 - 4);
    FillHeights();
    // Connected after both boxes exist and the first unit is chosen, because FillHeights uses both
    // of them.
    g_signal_connect(unit_, "changed", G_CALLBACK(+[](GtkComboBox*, gpointer self) {
                       static_cast<WizardDlg*>(self)->FillHeights();
                     }),
                     this);
    // The shared state must exist before the worker starts and before ShowPage, which writes the
    // page into it. It is made active before the thread starts, so the first report finds it.
    shared_ = std::make_shared<WizardShared>();
    shared_->pane = pane_;
    {
      std::lock_guard<std::mutex> g(g_callbackLock);
      g_active = shared_;
    }
    worker_ = std::thread(Worker, shared_);
    ShowPage(startPage_);
  }

  void OnContentLayout(int, int, int, int) override { SetTopRoundedRegion(); }

  void OnPaintLabels(cairo_t* dc, const SkinRect*) override {
    const int y = GetContentRect().top + 4;
    // The translation of "ENG" serves as the language code; the Italian layout moves the text 20
    // pixels to the right.
    const int shift = std::string(WZ_("ENG")) == "ITA" ? 20 : 0;
    skinkit::DrawText(dc, bold_, title_, SkinRect{0, y + 14, 700, y + 34}, DT_CENTER | DT_VCENTER | DT_SINGLELINE,
                      GetTitleColour());
    skinkit::DrawText(dc, bold_, step_, SkinRect{30, y + 54, 110, y + 78}, DT_LEFT | DT_VCENTER | DT_SINGLELINE,
                      GetTitleColour());
    skinkit::DrawText(dc, font_, text1_, SkinRect{95 + shift, y + 54, 655 + shift, y + 78},
                      DT_LEFT | DT_VCENTER | DT_SINGLELINE, GetTitleColour());
    skinkit::DrawText(dc, font_, text2_, SkinRect{95 + shift, y + (shift ? 74 : 78), 655 + shift, y + 98},
                      DT_LEFT | DT_VCENTER | DT_SINGLELINE, GetTitleColour());
  }

  // The page tests ignore a click that belongs to another page. A refused height leaves the dialog
  // on page 1.
  int OnSkinButtonClick(void* b, int) override {
    if (b == &next1_ && page_ == 1) {
      if (!CheckHeight()) return 0;
      ShowPage(2);
    } else if (b == &prev2_ && page_ == 2) {
      ShowPage(1);
    } else if (b == &next2_ && page_ == 2) {
      ShowPage(3);
    } else if (b == &retry_ && page_ == 4) {
      ShowPage(3);
    } else if (b == &cancel1_ || b == &cancel3_ || b == &done_) {
      OnOK();
    }
    return 0;
  }
  void OnCancel() override { OnOK(); }
  void OnOK() override {
    // A second close would queue a second delete of the same object.
    if (closing_) return;
    closing_ = true;
    StopTimer();
    StopWorker();
    EndDialog(IDOK);
    // The window is gone; the dialog object goes once this handler returned.
    g_idle_add(+[](gpointer self) -> gboolean {
      auto* d = static_cast<WizardDlg*>(self);
      // Taken out of the dialog before the delete and called after it, so the callback runs when
      // the dialog no longer exists.
      auto closed = std::move(d->onClosed_);
      delete d;
      if (closed) closed();
      return G_SOURCE_REMOVE;
    }, this);
  }

  void ShowPage(int page) {
    // Leaving a page ends its countdown; otherwise an old timer could switch the new page.
    StopTimer();
    page_ = page;
    for (auto* b : {&cancel1_, &next1_, &prev2_, &next2_, &cancel3_, &retry_, &done_})
      gtk_widget_set_visible(b->GetControlWindow(), FALSE);
    auto show = [](CVeskSkinButton& b) { gtk_widget_set_visible(b.GetControlWindow(), TRUE); };
    int panePage = page;
    switch (page) {
      case 1:
        title_ = shownPreview_ ? WZ_("USB Camera Preview") : WZ_("USB Camera Installation");
        step_ = WZ_("Step 1.");
        text1_ = WZ_("Enter the camera height, measured from the floor.");
        text2_ = " ";
        show(cancel1_);
        show(next1_);
        break;
      case 2:
        step_ = WZ_("Step 2.");
        text1_ = WZ_("Adjust the camera until the object you have chosen appears on the guide line below.");
        text2_ = WZ_("Move to next step when ready.");
        show(prev2_);
        show(next2_);
        break;
      case 3:
        step_ = WZ_("Step 3.");
        text1_ = WZ_("Check whether the camera recognizes your face.");
        text2_.clear();
        show(cancel3_);
        break;
      case 4:
        step_.clear();
        text1_ = WZ_("Face recognition failed.");
        text2_ = WZ_("Please check your USB camera and lighting conditions, and then select Retry.");
        show(retry_);
        break;
      case 5:
        step_.clear();
        text1_ = WZ_("USB Camera Installation completed successfully.");
        text2_ = std::string(WZ_("Audience Statistics Mode : ")) + ModeText();
        show(done_);
        break;
      case 6:
        shownPreview_ = true;
        title_ = WZ_("USB Camera Preview");
        step_.clear();
        text1_ = WZ_("Check whether the camera recognizes your face.");
        text2_.clear();
        show(cancel3_);
        panePage = 3;
        break;
      default:
        break;
    }
    const bool onHeight = panePage == 1;
    gtk_widget_set_visible(unit_, onHeight);
    gtk_widget_set_visible(height_, onHeight);
    shared_->page = panePage;
    if (panePage == 3) {
      // Set here and not at the first tick 100 ms later, so the pane shows the 3 at once.
      shared_->countdown = 3;
      countStep_ = 0;
      timer_ = g_timeout_add(100, &WizardDlg::OnCountdown, this);
    }
    {
      std::lock_guard<std::mutex> g(shared_->lock);
      // Drops the picture of the previous page; nothing is painted until the worker delivers a new
      // one.
      shared_->hasPicture = false;
    }
    WZ_LOG(LDLOG_LEVEL_INFO)("AMS : wizard page %d", page);
    Invalidate();
    gtk_widget_queue_draw(pane_);
  }

  int Page() const { return page_; }

 private:
  // A chain of one-shot timers: 3, 2 and 1 for a second each, then five seconds of live picture,
  // then the verdict. With the first 100 ms the check takes about 8.1 seconds.
  static gboolean OnCountdown(gpointer self) {
    auto* d = static_cast<WizardDlg*>(self);
    // This source ends when the function returns, so its id is forgotten before ShowPage calls
    // StopTimer.
    d->timer_ = 0;
    const int step = d->countStep_++;
    if (step < 3) {
      d->shared_->countdown = 3 - step;
      d->timer_ = g_timeout_add(1000, &WizardDlg::OnCountdown, d);
    } else if (step == 3) {
      d->shared_->countdown = 0;
      d->timer_ = g_timeout_add(5000, &WizardDlg::OnCountdown, d);
    } else {
      d->ShowPage(g_faceSeen ? 5 : 4);
      return G_SOURCE_REMOVE;
    }
    gtk_widget_queue_draw(d->pane_);
    return G_SOURCE_REMOVE;
  }

  void StopTimer() {
    if (timer_) g_source_remove(timer_);
    timer_ = 0;
  }

  // Safe to repeat: a second call finds shared_ empty. Reports are cut off first, in a block of
  // their own, so g_callbackLock is free again before the wait below.
  void StopWorker() {
    if (!shared_) return;
    {
      std::lock_guard<std::mutex> g(g_callbackLock);
      if (g_active == shared_) g_active.reset();
    }
    {
      std::unique_lock<std::mutex> g(shared_->lock);
      // Cleared under the lock, so the worker cannot test run and then miss the wake-up. Clearing
      // pane turns redraws still queued into no-ops.
      shared_->run = false;
      shared_->pane = nullptr;
      shared_->cv.notify_all();
      // The wait gives the lock up meanwhile, which the worker needs in order to set done. It
      // blocks the GTK thread for three seconds at most.
      shared_->cv.wait_for(g, std::chrono::milliseconds(kWorkerStopLimitMs), [&] { return shared_->done; });
      if (!shared_->done) WZ_LOG(LDLOG_LEVEL_ERROR)("AMS : wizard camera worker still busy; left to end alone");
    }
    if (worker_.joinable()) {
      bool done;
      {
        std::lock_guard<std::mutex> g(shared_->lock);
        done = shared_->done;
      }
      if (done) worker_.join();
      else worker_.detach();  // it holds only the shared state
    }
    shared_.reset();
  }

  const char* ModeText() {
    switch (LoCConfig::GetInstance(0)->GetAMSMode()) {
      case 1: return WZ_("Traffic");
      case 2: return WZ_("Audience Measurement");
      case 3: {
        // Static, so the returned pointer stays valid after the return; the next call overwrites
        // the text.
        static std::string both;
        both = std::string(WZ_("Traffic")) + " + " + WZ_("Audience Measurement");
        return both.c_str();
      }
      default: return WZ_("Not used");
    }
  }

  // Offers 180 to 270 cm in steps of 5, or 70 to 106 inches in steps of 1, the same ranges
  // CheckCameraHeight accepts. Choosing the first entry also replaces a height typed in the old
  // unit.
  void FillHeights() {
    GtkComboBoxText* h = GTK_COMBO_BOX_TEXT(height_);
    gtk_combo_box_text_remove_all(h);
    const bool cm = gtk_combo_box_get_active(GTK_COMBO_BOX(unit_)) == 0;
    for (int v = cm ? 180 : 70; v <= (cm ? 270 : 106); v += cm ? 5 : 1)
      gtk_combo_box_text_append_text(h, std::to_string(v).c_str());
    gtk_combo_box_set_active(GTK_COMBO_BOX(height_), 0);
  }

  // The entry can be typed into, so its text is checked and not the list choice. A refusal leaves
  // the stored height and guide row as they were.
  bool CheckHeight() {
    gchar* unitText = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(unit_));
    const std::string unit = unitText ? unitText : "";
    g_free(unitText);
    const std::string text = gtk_entry_get_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(height_))));
    std::optional<int> cm;
    if (unit == WZ_("cm")) cm = CheckCameraHeight(text, HeightUnit::kCm);
    else if (unit == WZ_("inches")) cm = CheckCameraHeight(text, HeightUnit::kInches);
    if (!cm) return false;
    g_heightCm = *cm;
    g_guideRow = GuideLineRow(*cm, g_guideRow);
    return true;
  }

  void Band(cairo_t* cr, int x, int y, int w, int h, const char* text, SkinFont* font, SkinRect textRect) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0.5);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
    skinkit::DrawText(cr, font, text, textRect, DT_CENTER | DT_VCENTER | DT_SINGLELINE, SkinRGB(255, 255, 255));
  }

  void PaintPicture(cairo_t* cr, int x) {
    cv::Mat pic;
    {
      std::lock_guard<std::mutex> g(shared_->lock);
      if (!shared_->hasPicture) return;
      // A deep copy made under the lock, so the slower pixel conversion runs without holding up
      // the worker.
      pic = shared_->picture.clone();
    }
    // The loop below reads three bytes for each of 440 x 248 pixels, so any other shape or type is
    // turned away.
    if (pic.cols != kPicW || pic.rows != kPicH || pic.type() != CV_8UC3) return;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPicW, kPicH);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < kPicH; ++y) {
      const uint8_t* src = pic.ptr<uint8_t>(y);
      auto* dst = reinterpret_cast<uint32_t*>(data + y * stride);
      // Packs blue, green, red bytes into one 32-bit pixel: 0x10, 0x20, 0x30 become 0xFF302010.
      // Rows are found by stride, since cairo may pad them.
      for (int i = 0; i < kPicW; ++i) dst[i] = 0xFF000000u | src[3 * i + 2] << 16 | src[3 * i + 1] << 8 | src[3 * i];
    }
    // Cairo must be told that the pixels were written directly, or it may use stale contents.
    cairo_surface_mark_dirty(s);
    cairo_set_source_surface(cr, s, x, 0);
    cairo_paint(cr);
    cairo_surface_destroy(s);
  }

  void PaintPane(cairo_t* cr) {
    // A draw can still arrive after StopWorker has dropped the shared state.
    if (!shared_) return;
    cairo_set_source_rgb(cr, 0xDB / 255.0, 0xE6 / 255.0, 0xF4 / 255.0);
    cairo_paint(cr);
    const int page = shared_->page;
    const SkinColour ink = GetTitleColour();
    if ((page == 1 || page == 2) && help_[page - 1]) {
      cairo_set_source_surface(cr, help_[page - 1], 440, 0);
      cairo_paint(cr);
    }
    if (page == 1) {
      skinkit::DrawText(cr, font_, WZ_("Unit"), SkinRect{70, 100, 130, 118}, DT_LEFT | DT_VCENTER | DT_SINGLELINE, ink);
      skinkit::DrawText(cr, font_, WZ_("Height"), SkinRect{70, 140, 130, 158}, DT_LEFT | DT_VCENTER | DT_SINGLELINE,
                        ink);
      Hints(cr, WZ_("Measure from the floor to the"), WZ_("bottom of the camera lens."), " ", 455);
    } else if (page == 2) {
      PaintPicture(cr, 0);
      const int row = g_guideRow;
      // The guide line's key colour is see-through, as the skin's pictures are.
      if (const SkinImage* dotted = CSkinImageCache::GetInstance().GetImage("Skin/Cam/dotted_line.png")) {
        cairo_set_source_surface(cr, dotted->surface, 10, row);
        cairo_paint(cr);
      }
      Band(cr, 15, row + 10, 410, 20, WZ_("Your chosen object should appear on this line."), guideFont_,
           SkinRect{0, row + 10, 440, row + 30});
      const bool rus = std::string(WZ_("ENG")) == "RUS";
      // The joiner matters only in languages where Hints runs both parts together as one text.
      Hints(cr, WZ_("Place an object as"), WZ_("shown in this image."), ". ", rus ? 450 : 455);
    } else if (page == 3 && shared_->countdown > 0) {
      // The grey panel covers exactly the area where the live picture appears once the countdown
      // is over.
      cairo_set_source_rgb(cr, 0x57 / 255.0, 0x60 / 255.0, 0x64 / 255.0);
      cairo_rectangle(cr, 100, 0, 440, 248);
      cairo_fill(cr);
      skinkit::DrawText(cr, digitFont_, std::to_string(shared_->countdown.load()), SkinRect{100, 0, 540, 248},
                        DT_CENTER | DT_VCENTER | DT_SINGLELINE, SkinRGB(255, 255, 255));
      Band(cr, 100, 228, 440, 20, WZ_("Stand in front of screen and look at the center."), font_,
           SkinRect{100, 228, 540, 248});
    } else if (page == 3 || page == 5) {
      PaintPicture(cr, 100);
      Band(cr, 100, 228, 440, 20, WZ_("Stand in front of screen and look at the center."), font_,
           SkinRect{100, 228, 540, 248});
    }
  }

  void Hints(cairo_t* cr, const char* a, const char* b, const char* joiner, int left) {
    const std::string lang = WZ_("ENG");
    const SkinColour ink = GetTitleColour();
    // These languages get one wrapped paragraph; the others get two fixed single lines.
    if (lang == "FRA" || lang == "SPA" || lang == "POR" || lang == "ITA" || lang == "RUS") {
      skinkit::DrawText(cr, font_, std::string(a) + joiner + b, SkinRect{left, 190, 644, 270}, DT_LEFT | DT_WORDBREAK,
                        ink);
      return;
    }
    skinkit::DrawText(cr, font_, a, SkinRect{left, 200, 644, 220}, DT_LEFT | DT_VCENTER | DT_SINGLELINE, ink);
    skinkit::DrawText(cr, font_, b, SkinRect{left, 220, 644, 240}, DT_LEFT | DT_VCENTER | DT_SINGLELINE, ink);
  }

  int startPage_;
  std::function<void()> onClosed_;
  int page_ = 0;
  bool shownPreview_ = false;
  bool closing_ = false;
  std::string title_, step_, text1_, text2_;
  CVeskSkinButton cancel1_, next1_, prev2_, next2_, cancel3_, retry_, done_;
  GtkWidget* pane_ = nullptr;
  GtkWidget* unit_ = nullptr;
  GtkWidget* height_ = nullptr;
  SkinFont *font_, *bold_, *digitFont_, *guideFont_;
  cairo_surface_t* help_[2] = {nullptr, nullptr};
  // Set from OnSkinInit until StopWorker; empty outside that time.
  std::shared_ptr<WizardShared> shared_;
  std::thread worker_;
  guint timer_ = 0;
  int countStep_ = 0;
};

}  // namespace

// Only queues the request and returns; the dialog is built later on the GTK main loop. onClosed
// runs there too, after the dialog has been deleted.
void OpenCamWizard(int page, std::function<void()> onClosed) {
  // English texts are the catalogue's keys; other languages come as catalogues below the
  // program folder (locale/<lang>/LC_MESSAGES/crowdgauge.mo).
  static std::once_flag bound;
  std::call_once(bound, [] {
    bindtextdomain("crowdgauge", (plat::InstallDir() / "locale").c_str());
    bind_textdomain_codeset("crowdgauge", "UTF-8");
  });
  struct Open {
    int page;
    std::function<void()> onClosed;
  };
  g_idle_add(+[](gpointer data) -> gboolean {
    // Takes over the queued request, so it is freed on every way out.
    std::unique_ptr<Open> o(static_cast<Open*>(data));
    auto* dlg = new WizardDlg(o->page, std::move(o->onClosed));
    // On failure the dialog is deleted here and onClosed is not called; on success it deletes
    // itself in OnOK.
    if (!dlg->Create()) {
      WZ_LOG(LDLOG_LEVEL_ERROR)("AMS : the wizard window could not be made");
      delete dlg;
    }
    return G_SOURCE_REMOVE;
  }, new Open{page, std::move(onClosed)});
}

}  // namespace cg
