/*
 * Shows camera pictures in a desktop window driven by a GTK thread of its own. Start builds the
 * window on that thread and waits for the outcome; from then on Show, Present and Stop post idle
 * callbacks, which run inside gtk_main. Present leaves the converted picture in the shared State
 * under its lock and OnDraw paints it from there, so pictures that come faster than the paints
 * replace each other. Show and Present must have ended before Stop, which deletes the State.
 */
#include "Preview.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include <ldutil/LdLogWriter.h>

#include "Shell.h"

namespace cg {

// window and area are for the GTK thread; ready, ok and bgra pass between threads under lock. ok
// does not change after ready is set, so later calls read it without the lock.
struct Preview::State {
  std::mutex lock;
  std::condition_variable cv;
  bool ready = false;
  bool ok = false;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  std::function<void()> onClose;
  cv::Mat bgra;  // the picture to paint, 864 x 486, B G R x bytes as cairo's RGB24 wants
};

void DrawBoxes(cv::Mat& picture, const std::vector<PreviewBox>& boxes, long limit, bool showGender) {
  for (const PreviewBox& b : boxes) {
    if (!InsideMargin(b.box, limit)) continue;
    const int x = b.box[0], y = b.box[1], w = b.box[2], h = b.box[3];
    cv::rectangle(picture, cv::Point(x, y), cv::Point(x + w, y + h), cv::Scalar(0, 0, 255), 3, 4);
    // The text position is its baseline: a box with y = 100 and h = 200 has its centre at 200, the
    // id at 234 and the gender word at 251.
    const int centre = y + h / 2;
    char text[32];
    std::snprintf(text, sizeof text, "ID : %u", b.id);
    cv::putText(picture, text, cv::Point(x, centre + 34), cv::FONT_HERSHEY_DUPLEX, 0.55, cv::Scalar(0, 255, 0), 1, 8);
    if (showGender) {
      const char* word = b.gender == 0 ? "Detected" : b.gender == 1 ? "Male" : b.gender == 2 ? "Female"
                                                    : b.gender == 3 ? "Unknown" : "Error";
      cv::putText(picture, word, cv::Point(x, centre + 51), cv::FONT_HERSHEY_DUPLEX, 0.55, cv::Scalar(0, 255, 0), 1,
                  8);
    }
  }
}

namespace {

gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* s = static_cast<Preview::State*>(data);
  // Held until the paint is done, because the cairo surface borrows the Mat's bytes instead of
  // copying them.
  std::lock_guard<std::mutex> g(s->lock);
  if (s->bgra.empty()) return FALSE;
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      s->bgra.data, CAIRO_FORMAT_RGB24, s->bgra.cols, s->bgra.rows, static_cast<int>(s->bgra.step));
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_paint(cr);
  cairo_surface_destroy(surface);
  return TRUE;
}

struct ShowReq {
  Preview::State* s;
  bool shown;
  bool keepAbove;
};

gboolean DoShow(gpointer data) {
  auto* r = static_cast<ShowReq*>(data);
  if (r->s->window != nullptr) {
    if (r->shown) {
      gtk_window_set_keep_above(GTK_WINDOW(r->s->window), r->keepAbove ? TRUE : FALSE);
      gtk_widget_show_all(r->s->window);
    } else {
      gtk_widget_hide(r->s->window);
    }
  }
  delete r;
  return G_SOURCE_REMOVE;
}

gboolean DoRedraw(gpointer data) {
  auto* s = static_cast<Preview::State*>(data);
  if (s->area != nullptr) gtk_widget_queue_draw(s->area);
  return G_SOURCE_REMOVE;
}

// A close request from the window manager ends the program like WM_CLOSE does; the
// widgets stay, since the capture thread keeps handing pictures until then.
gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* s = static_cast<Preview::State*>(data);
  if (s->onClose) s->onClose();
  // TRUE stops GTK's default answer, which would destroy the window.
  return TRUE;
}

gboolean DoQuit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

Preview::~Preview() { Stop(); }

bool Preview::Start() {
  // Later calls return the first outcome without trying again; after Stop they return false.
  if (started_) return state_ != nullptr && state_->ok;
  started_ = true;
  state_ = new State;
  state_->onClose = onClose_;
  State* s = state_;
  thread_ = std::thread([s] {
    // Unlike gtk_init, this returns FALSE without a display instead of ending the program.
    const bool ok = gtk_init_check(nullptr, nullptr) != FALSE;
    if (ok) {
      s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(s->window), kWindowTitle);
      gtk_window_set_default_size(GTK_WINDOW(s->window), kFrameWidth, kFrameHeight);
      gtk_window_set_resizable(GTK_WINDOW(s->window), FALSE);
      s->area = gtk_drawing_area_new();
      gtk_widget_set_size_request(s->area, kFrameWidth, kFrameHeight);
      gtk_container_add(GTK_CONTAINER(s->window), s->area);
      g_signal_connect(s->area, "draw", G_CALLBACK(OnDraw), s);
      g_signal_connect(s->window, "delete-event", G_CALLBACK(OnDelete), s);
      // Bottom-right corner of the primary screen.
      GdkRectangle geo{0, 0, kFrameWidth, kFrameHeight};
      GdkDisplay* display = gdk_display_get_default();
      GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
      // Without a primary monitor the first one is used. A 1920 x 1080 monitor at 0, 0 puts the
      // window at 1056, 594.
      if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
      if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &geo);
      gtk_window_move(GTK_WINDOW(s->window), geo.x + geo.width - kFrameWidth, geo.y + geo.height - kFrameHeight);
    }
    {
      std::lock_guard<std::mutex> g(s->lock);
      s->ok = ok;
      s->ready = true;
    }
    s->cv.notify_all();
    // Callbacks queued before this point wait and run once the loop starts.
    if (ok) gtk_main();
  });
  std::unique_lock<std::mutex> g(s->lock);
  s->cv.wait(g, [s] { return s->ready; });
  if (!s->ok) LdLogWriter(".\\Preview", __LINE__, LDLOG_LEVEL_ERROR)("AMS : no display for the preview window");
  return s->ok;
}

void Preview::Show(bool shown, bool keepAbove) {
  if (state_ == nullptr || !state_->ok) return;
  g_idle_add(DoShow, new ShowReq{state_, shown, keepAbove});
}

void Preview::Present(const cv::Mat& bgr) {
  if (state_ == nullptr || !state_->ok || bgr.empty()) return;
  cv::Mat sized;
  try {
    if (bgr.cols != kFrameWidth || bgr.rows != kFrameHeight) {
      cv::resize(bgr, sized, cv::Size(kFrameWidth, kFrameHeight), 0, 0, cv::INTER_AREA);
    } else {
      sized = bgr;
    }
    cv::Mat bgra;
    // Converts into a new buffer before taking the lock, so painting is held up just for the swap
    // and the caller may reuse its picture.
    cv::cvtColor(sized, bgra, cv::COLOR_BGR2BGRA);
    std::lock_guard<std::mutex> g(state_->lock);
    state_->bgra = bgra;
  } catch (const std::exception&) {
    LdLogWriter(".\\Preview", __LINE__, LDLOG_LEVEL_TRACE)("AMS : Exception occured. try_make_cImage.");
    return;
  }
  g_idle_add(DoRedraw, state_);
}

void Preview::Stop() {
  if (thread_.joinable()) {
    // Without a display the thread never entered gtk_main and ends by itself, so it is just
    // joined.
    if (state_->ok) g_idle_add(DoQuit, nullptr);
    thread_.join();
  }
  delete state_;
  state_ = nullptr;
}

}  // namespace cg
