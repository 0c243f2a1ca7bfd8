// The real program on a rendered audience scene played as its camera at 30 frames a second
// in dual mode: the rows it writes to Face.db against the scene's truth, and the preview's
// face boxes on a virtual display. By default it plays the short scene (20 s: a viewer, a
// walker, a passer-by who turns to the screen); CG_SCENE_SECONDS=60 plays the full one
// (3 viewers, 2 walkers, the passer-by).
// The video is written losslessly: OpenCV's FFmpeg MJPEG writer ignores a quality setting,
// and its default compression hides most rendered faces from the frontal detector. HuffYUV
// rather than FFV1: a file twice the size, but coded about nine times and read about three
// times faster, so the program's camera thread keeps the frame rate on a loaded machine.
// The program mirrors its camera picture, so the file holds the scene mirrored: the engine
// and the preview see the scene as scripted.
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <ldutil/LoUtil.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <platform/WindowBus.h>

#include <FaceScene.h>

#include "../Shell.h"
#include "TestEnv.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::filesystem::path BinDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::string ProgramLog() {
  std::string text;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(cgtest::Root() / "log", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find("crowdgauge") != std::string::npos && name.find("scripted") == std::string::npos) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      text += ss.str();
    }
  }
  return text;
}

std::vector<std::vector<double>> Rows(const std::filesystem::path& file, const std::string& sql) {
  std::vector<std::vector<double>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        std::vector<double> row;
        for (int i = 0; i < sqlite3_column_count(s); ++i) row.push_back(sqlite3_column_double(s, i));
        rows.push_back(row);
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return rows;
}

pid_t Spawn(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Red box pixels of the preview around a face box (scene coordinates, as the preview shows them).
bool BoxDrawnAround(const cv::Mat& shot, int left, int top, const facescene::Actor& a, double x) {
  const int w = static_cast<int>(a.width), h = static_cast<int>(a.width * 24 / 22);
  const int cx = static_cast<int>(x);  // the file is mirrored, the preview mirrors it back
  const int x0 = std::max(0, cx - w), x1 = std::min(863, cx + w);
  const int y0 = std::max(0, static_cast<int>(a.y) - h), y1 = std::min(485, static_cast<int>(a.y) + h);
  int red = 0;
  for (int y = y0; y <= y1; ++y) {
    for (int xx = x0; xx <= x1; ++xx) {
      const cv::Vec3b p = shot.at<cv::Vec3b>(top + y, left + xx);
      red += (p[2] > 200 && p[1] < 60 && p[0] < 60) ? 1 : 0;
    }
  }
  return red >= 2 * w;  // at least two sides' worth of the 3-pixel outline
}

constexpr double kTail = 4.0;

// Seconds of the day of a line of the program's log ("YYYY-MM-DD hh:mm:ss.mmm ..."), or -1.
double LineTime(const std::string& line) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms) != 7) return -1;
  return h * 3600.0 + mi * 60.0 + s + ms / 1000.0;
}

// Times of the program's log lines that hold `what`, in order.
std::vector<double> TimesOf(const std::string& log, const std::string& what) {
  std::vector<double> times;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos && LineTime(line) >= 0) times.push_back(LineTime(line));
  std::sort(times.begin(), times.end());
  return times;
}

TEST(AudienceScene, RowsMatchTheScriptAndThePreviewBoxesTheFaces) {
  const char* env = std::getenv("CG_SCENE_SECONDS");
  const double seconds = std::clamp(env != nullptr ? std::atof(env) : 20.0, 20.0, 120.0);
  const auto root = cgtest::Root();
  const facescene::Scene scene = facescene::MakeScene(seconds);
  const auto video = root / "scene.avi";
  pid_t child = -1, xvfb = -1;
  struct Reaper {
    pid_t& child;
    pid_t& xvfb;
    ~Reaper() {
      Stop(child);
      Stop(xvfb);
    }
  } reaper{child, xvfb};
  const auto rendering = Clock::now();
  {
    cv::VideoWriter w(video.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('H', 'F', 'Y', 'U'), scene.fps,
                      cv::Size(scene.width, scene.height));
    ASSERT_TRUE(w.isOpened()) << "no HuffYUV video writer";
    // Frames are rendered a batch at a time on several threads and written in order; the
    // next batch is rendered while one is coded and written.
    // Empty wall for a few seconds after the script: the last to leave is seen to leave
    // (the engine needs a run of frames without the face) before the file ends, also when a
    // loaded machine makes the engine's steps slow.
    const int frames = static_cast<int>((scene.seconds + kTail) * scene.fps);
    constexpr int kBatch = 24;
    auto render = [&](int first, std::vector<std::vector<uint8_t>>& batch) {
      const int n = std::min(kBatch, frames - first);
      std::vector<std::thread> workers;
      for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
          for (int k = t; k < n; k += 4) facescene::RenderFrame(scene, first + k, batch[static_cast<size_t>(k)]);
        });
      }
      for (std::thread& t : workers) t.join();
    };
    // The renderer's and the writer's picture-sized buffers stay with the allocator rather
    // than being mapped afresh for every frame (page faults cost more than the drawing).
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    std::vector<std::vector<uint8_t>> ready(kBatch), next(kBatch);
    cv::Mat mirrored;
    render(0, ready);
    for (int first = 0; first < frames; first += kBatch) {
      std::thread ahead;
      if (first + kBatch < frames) ahead = std::thread([&, first] { render(first + kBatch, next); });
      for (int k = 0; k < std::min(kBatch, frames - first); ++k) {
        cv::Mat picture(scene.height, scene.width, CV_8UC3, ready[static_cast<size_t>(k)].data());
        cv::flip(picture, mirrored, 1);
        w.write(mirrored);
      }
      if (ahead.joinable()) ahead.join();
      std::swap(ready, next);
    }
  }
  const auto rendered = Clock::now();
  std::printf("scene rendered in %.1f s\n", std::chrono::duration<double>(rendered - rendering).count());
  ::setenv("TILORA_AMS_CAMERA_FILE", video.c_str(), 1);

  // The preview on a virtual display when there is one to start.
  const bool screen = std::filesystem::exists("/usr/bin/Xvfb") && std::filesystem::exists("/usr/bin/import");
  const std::string display = ":" + std::to_string(200 + (::getpid() + 7) % 500);
  if (screen) {
    xvfb = Spawn({"/usr/bin/Xvfb", display, "-screen", "0", "1280x720x24", "-nolisten", "tcp"}, {});
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + display.substr(1)); }, 10s));
    ::setenv("DISPLAY", display.c_str(), 1);
    LoCConfig::GetInstance(0)->Store().Set("AMSShow", "1");
  }

  child = Spawn({(BinDir() / "crowdgauge").string()}, BinDir());
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WaitFor([&] { return ProgramLog().find("AM Engine Start") != std::string::npos; }, 30s))
      << ProgramLog();
  const auto start = Clock::now();
  std::printf("engine started %.1f s after the scene was rendered\n", std::chrono::duration<double>(start - rendered).count());
  auto sceneTime = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  // Screenshots while the first viewer stands alone (full scene: both first viewers).
  const facescene::Actor& first = scene.actors[0];
  std::vector<const facescene::Actor*> expected{&first};
  double from = first.Enter() + 2.5, to = std::min(first.Exit() - 1.5, from + 3.0);
  if (seconds >= 60) {
    expected.push_back(&scene.actors[1]);
    from = 14;
    to = 19;
  }
  int shots = 0, boxed = 0;
  if (screen) {
    const auto shot = root / "shot.png";
    while (sceneTime() < to) {
      if (sceneTime() < from) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      const double t = sceneTime();
      const std::string cmd = "/usr/bin/import -display " + display + " -window root " + shot.string() + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) continue;
      cv::Mat img = cv::imread(shot.string());
      if (img.empty()) continue;
      ++shots;
      bool all = true;
      for (const facescene::Actor* a : expected) {
        double x = 0, yaw = 0;
        all = all && a->At(t, x, yaw) && BoxDrawnAround(img, 416, 234, *a, x);
      }
      boxed += all ? 1 : 0;
      if (boxed > 0) break;
    }
  }

  // The first play of the file ends with a camera read failure; the rows are flushed then.
  ASSERT_TRUE(WaitFor([&] { return ProgramLog().find("try_get_camFrame") != std::string::npos; },
                      std::chrono::milliseconds(static_cast<int>((seconds + kTail + 30) * 1000))))
      << ProgramLog();
  // The file is read at its frame rate, or slower on a loaded machine (reported only: the
  // slowing need not be even over the play, so the rows are judged on the program's log).
  const double played = sceneTime();
  const double stretch = std::max(1.0, played / (seconds + kTail));
  const auto db = root / "POP" / "Face.db";
  const plat::Hwnd window = plat::FindWindow(cg::kWindowTitle);
  ASSERT_NE(window, 0);
  ASSERT_TRUE(plat::PostMessage(window, plat::kWmTimer, cg::kFlushTimer, 0));
  ASSERT_TRUE(WaitFor([&] { return !Rows(db, "SELECT count(*) FROM sqlite_master WHERE name = 'AUDIENCE'").empty(); },
                      10s));
  std::this_thread::sleep_for(500ms);
  const auto stopping = Clock::now();
  Stop(child);
  child = -1;
  std::printf("played in %.1f s, rows flushed %.1f s later, program stopped in %.1f s\n", played,
              std::chrono::duration<double>(stopping - start).count() - played,
              std::chrono::duration<double>(Clock::now() - stopping).count());
  if (xvfb > 0) {
    Stop(xvfb);
    xvfb = -1;
    ::unsetenv("DISPLAY");
    LoCConfig::GetInstance(0)->Store().Set("AMSShow", "0");
  }

  const auto audience = Rows(db, "SELECT DWELLTIME, ATTENTIONTIME FROM AUDIENCE ORDER BY KEYID");
  const auto passers = Rows(db, "SELECT ID FROM PEDESTRIAN ORDER BY KEYID");
  const std::vector<facescene::Truth> truth = facescene::TruthOf(scene);
  std::vector<facescene::Truth> viewers, walkers;
  // A passer-by who stops counts from when the head turns to the screen; the engine may
  // also count from when it first found the face still turned aside (a slow step can see
  // it there first), so the dwell may reach back to when the face came wholly in.
  std::vector<double> inPicture;
  for (size_t k = 0; k < truth.size(); ++k) {
    if (truth[k].role == facescene::Role::Walker) {
      walkers.push_back(truth[k]);
      continue;
    }
    viewers.push_back(truth[k]);
    double in = truth[k].enter;
    for (double t = 0; t < truth[k].enter; t += 1.0 / scene.fps) {
      double x = 0, yaw = 0;
      const facescene::Actor& a = scene.actors[k];
      if (a.At(t, x, yaw) && x - a.width / 2 >= 0 && x + a.width / 2 <= scene.width) {
        in = t;
        break;
      }
    }
    inPicture.push_back(in);
  }
  std::vector<size_t> order(viewers.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return viewers[a].exit < viewers[b].exit; });

  std::printf("AUDIENCE rows (dwell, attention ms):");
  for (const auto& r : audience) std::printf(" (%.0f, %.0f)", r[0], r[1]);
  std::printf("\ntruth (enter, exit, attentive s):");
  for (size_t i : order) std::printf(" (%.1f, %.1f, %.1f)", viewers[i].enter, viewers[i].exit, viewers[i].attentive);
  std::printf("\nplay took %.2f times the scene's length", stretch);
  std::printf("\nPEDESTRIAN row ids:");
  for (const auto& r : passers) std::printf(" %.0f", r[0]);
  std::printf("\nPEDESTRIAN rows %zu, walkers %zu; preview shots %d, all faces boxed in %d\n", passers.size(),
              walkers.size(), shots, boxed);

  // The program's own clock, from its log: the file is opened after the camera check it logs,
  // and is read no faster than its frame rate, so the picture of scene time t reaches the
  // engine no earlier than that check plus t. Each row is logged once its viewer left.
  const std::string log = ProgramLog();
  const std::vector<double> starts = TimesOf(log, "AM Engine Start"), checks = TimesOf(log, "check camera successfully");
  ASSERT_FALSE(starts.empty());
  double opened = -1;
  for (double c : checks) opened = c <= starts.front() ? c : opened;
  ASSERT_GE(opened, 0) << "no camera check before the engine started";
  auto sinceOpen = [&](double t) { return t < opened ? t + 86400 - opened : t - opened; };

  // One row per viewer who left, in the order they left, none for border entries.
  ASSERT_EQ(audience.size(), viewers.size());
  for (size_t i = 0; i < viewers.size(); ++i) {
    const facescene::Truth& v = viewers[order[i]];
    const double dwell = audience[i][0] / 1000.0, attention = audience[i][1] / 1000.0;
    const std::vector<double> logged = TimesOf(
        log, "nDwell " + std::to_string(static_cast<int>(audience[i][0])) + " / nAtt " +
                 std::to_string(static_cast<int>(audience[i][1])));
    ASSERT_FALSE(logged.empty()) << "viewer " << i << ": row not in the log";
    const double left = sinceOpen(logged.front());
    std::printf("viewer %zu: row logged %.2f s after the camera check, in the picture from scene time %.2f\n", i, left,
                inPicture[order[i]]);
    // Dwell and attention are counted on the clock: a loaded machine that plays the file
    // slower, or an engine that notices late that a face is gone, makes them longer, but the
    // stay can never begin before the face was in the picture nor end after the row was made,
    // and frames never come faster than the file's rate.
    EXPECT_GE(dwell, v.exit - v.enter - 1.5) << "viewer " << i;
    EXPECT_LE(dwell, left - inPicture[order[i]]) << "viewer " << i;
    EXPECT_LE(attention, dwell) << "viewer " << i;
    // The time looking away lasts at least its scene time; only the step that notices the
    // turn (and the first sight, when the face was found late) may count into attention.
    const double away = v.exit - v.enter - v.attentive;
    EXPECT_LE(attention, dwell - std::max(0.0, away - 1.5)) << "viewer " << i;
  }
  // Every viewer here came in as a passer-by first (dual mode), and each walker leaves one row.
  EXPECT_EQ(passers.size(), walkers.size() + viewers.size());
  if (screen) {
    EXPECT_GT(boxed, 0) << shots << " screenshots";
  }
}

}  // namespace
