// A 1080p H.264 file to composed frames: CPU per decoded frame of the media builder's
// graph and compositor, beside GStreamer's own decode of the file (filesrc ! qtdemux !
// h264parse ! avdec_h264 ! fakesink, as gst-launch-1.0 would run it) in the same run, both
// on the same two cores. Each side counts the frames it really decoded and is timed from
// its first decoded frame, so neither side's start-up (plugin registry, pipeline set-up,
// the compositor's window) is in the figure. The peer runs in a process of its own (this
// program started again with --peer) so that none of our threads is counted in it.
//
//   gstfile_bench [--cores A,B] [--seconds S] [--file PATH]   (--cores 1,1: one core)
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <graphsmith/MediaBuilder.h>
#include <graphsmith/gst/GstMedia.h>

#include "platform/DebugOut.h"

namespace {

using namespace graphsmith;

constexpr int kFps = 25;
constexpr int kWidth = 1920, kHeight = 1080;
// Below this the composed picture is not the decoded one (a frame apart, wrong colours);
// conversion rounding alone stays far above it.
constexpr double kGoodPsnrDb = 40.0;

// The file's last picture decoded apart by GStreamer alone, converted by its own converter,
// as BGRx rows; empty when it does not decode.
std::vector<uint8_t> LastDecodedPicture(const std::string& file) {
  std::vector<uint8_t> out;
  const std::string desc = "filesrc location=\"" + file +
                           "\" ! qtdemux ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=BGRx ! "
                           "appsink name=out sync=false";
  GstElement* pipe = gst_parse_launch(desc.c_str(), nullptr);
  if (pipe == nullptr) return out;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "out");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  GstSample* last = nullptr;
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND)) {
    if (last != nullptr) gst_sample_unref(last);
    last = s;
  }
  if (last != nullptr) {
    GstVideoInfo info;
    GstBuffer* buf = gst_sample_get_buffer(last);
    GstMapInfo map;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(last)) && GST_VIDEO_INFO_WIDTH(&info) == kWidth &&
        GST_VIDEO_INFO_HEIGHT(&info) == kHeight && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      const size_t row = static_cast<size_t>(kWidth) * 4;
      out.resize(row * kHeight);
      for (int y = 0; y < kHeight; ++y)
        std::memcpy(out.data() + y * row, map.data + static_cast<size_t>(y) * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0), row);
      gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(last);
  }
  gst_object_unref(sink);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  return out;
}

// PSNR in dB of two BGRx pictures over their colour bytes; -1 when they do not compare.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.empty() || a.size() != b.size()) return -1;
  double sum = 0;
  for (size_t i = 0; i < a.size(); i += 4)
    for (size_t c = 0; c < 3; ++c) {
      const double d = static_cast<double>(a[i + c]) - b[i + c];
      sum += d * d;
    }
  const double mse = sum / (static_cast<double>(a.size()) / 4 * 3);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

double CpuSeconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

bool Run(const std::string& desc) {
  GstElement* pipe = gst_parse_launch(desc.c_str(), nullptr);
  if (pipe == nullptr) return false;
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipe);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 600 * GST_SECOND,
                                             static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  return ok;
}

// CPU since the first frame and the frames decoded after it, for one side.
struct Count {
  std::atomic<uint64_t> frames{0};
  rusage first{};
  double Cpu() const {
    rusage now{};
    getrusage(RUSAGE_SELF, &now);
    return CpuSeconds(now) - CpuSeconds(first);
  }
  void Frame() {
    if (frames.fetch_add(1) == 0) getrusage(RUSAGE_SELF, &first);
  }
  // Frames after the first: the ones the CPU since the first was spent on.
  uint64_t Timed() const { return frames > 0 ? frames - 1 : 0; }
};

// In the peer's process: decodes the file as gst-launch would, counting fakesink's frames,
// and prints "<frames after the first> <CPU seconds since the first>".
int PeerMain(const std::string& file) {
  gst_init(nullptr, nullptr);
  const std::string desc =
      "filesrc location=\"" + file + "\" ! qtdemux ! h264parse ! avdec_h264 ! fakesink name=sink signal-handoffs=true";
  GstElement* pipe = gst_parse_launch(desc.c_str(), nullptr);
  if (pipe == nullptr) return 1;
  Count count;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "sink");
  g_signal_connect(sink, "handoff",
                   G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer c) { static_cast<Count*>(c)->Frame(); }),
                   &count);
  gst_object_unref(sink);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipe);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 600 * GST_SECOND,
                                             static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const double cpu = count.Cpu();
  const bool ok = m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  if (!ok) return 1;
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(count.Timed()), cpu);
  return 0;
}

struct SideRun {
  double cpu = -1;
  uint64_t frames = 0;  // decoded after the first
  uint64_t composed = 0;
  uint64_t missed = 0;
  double composeMs = 0;  // the render thread's compose time an output frame
  std::vector<uint8_t> picture;  // the composed output at the end, BGRx rows
  double PerFrame() const { return frames > 0 ? cpu / static_cast<double>(frames) : -1; }
};

// The peer in its own process: this program again, with --peer.
SideRun PeerCpu(const std::string& file) {
  SideRun out;
  int fds[2];
  if (pipe(fds) != 0) return out;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/proc/self/exe", "gstfile_bench", "--peer", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return out;
  unsigned long long frames = 0;
  double cpu = 0;
  if (std::sscanf(text.c_str(), "%llu %lf", &frames, &cpu) != 2) return out;
  out.frames = frames;
  out.cpu = cpu;
  return out;
}

// Counts what the graph hands the compositor: each pushed frame is one decoded frame.
class CountingSink : public IVideoSink {
 public:
  CountingSink(std::shared_ptr<IVideoSink> inner, Count* count) : inner_(std::move(inner)), count_(count) {}
  void PushFrame(VideoFrame frame) override {
    count_->Frame();
    inner_->PushFrame(std::move(frame));
  }
  void Flush() override { inner_->Flush(); }
  uint64_t FramesShown() const override { return inner_->FramesShown(); }
  uint64_t FramesDropped() const override { return inner_->FramesDropped(); }

 private:
  std::shared_ptr<IVideoSink> inner_;
  Count* count_;
};

class CountingFactory : public IMediaGraphFactory {
 public:
  CountingFactory(std::shared_ptr<IMediaGraphFactory> inner, Count* count) : inner_(std::move(inner)), count_(count) {}
  HRESULT BuildFile(std::string_view path, std::shared_ptr<IVideoSink> sink, std::shared_ptr<IMediaGraph>* out) override {
    return inner_->BuildFile(path, std::make_shared<CountingSink>(std::move(sink), count_), out);
  }
  HRESULT BuildMemoryPicture(int width, int height, const uint8_t* const* pixels, int64_t frameLength,
                             std::shared_ptr<IVideoSink> sink, std::shared_ptr<IMediaGraph>* out) override {
    return inner_->BuildMemoryPicture(width, height, pixels, frameLength, std::move(sink), out);
  }
  HRESULT BuildNetworkStream(std::shared_ptr<IVideoSink> sink, NetworkGraph* out) override {
    return inner_->BuildNetworkStream(std::move(sink), out);
  }

 private:
  std::shared_ptr<IMediaGraphFactory> inner_;
  Count* count_;
};

SideRun OurCpu(const std::string& file, int seconds) {
  SideRun out;
  OutputSettings s;
  s.kind = OutputSettings::Kind::Memory;
  s.width = 1920;
  s.height = 1080;
  s.frameRate = kFps;
  Count count;
  MediaBuilder b;
  b.SetGraphFactory(std::make_shared<CountingFactory>(CreateGstGraphFactory(), &count));
  if (FAILED(b.Initialize(CreateCompositorWindow(s)))) return out;
  DWORD id = 0;
  if (FAILED(b.AddSource(file, id, 0, false, 100)) || FAILED(b.Play(id))) return out;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 30);
  while (!b.IsComplete(id) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  out.cpu = count.Cpu();
  out.frames = count.Timed();
  IMultiVMR9Wizard::OutputStats st;
  b.GetWizard()->GetOutputStats(&st);
  out.composed = st.framesComposed;
  out.missed = st.slotsMissed;
  out.composeMs = st.framesComposed > 0 ? st.composeNsTotal / 1e6 / static_cast<double>(st.framesComposed) : 0;
  // The picture the file ended on, as the wall holds it.
  int w = 0, h = 0;
  if (FAILED(b.GetWizard()->ReadFrame(&w, &h, &out.picture)) || w != kWidth || h != kHeight) out.picture.clear();
  b.DeleteAllSource();
  b.Terminate();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peer") == 0) return PeerMain(argv[2]);
  int cores[2] = {2, 3};
  int seconds = 10;
  std::string file;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--cores") == 0) std::sscanf(argv[i + 1], "%d,%d", &cores[0], &cores[1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--file") == 0) file = argv[i + 1];
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cores[0], &set);
  CPU_SET(cores[1], &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
  plat::SetDebugEnabled(false);
  if (!InitMedia("")) return 1;

  std::filesystem::path made;
  if (file.empty()) {
    made = std::filesystem::temp_directory_path() / ("gstfile_bench_" + std::to_string(getpid()) + ".mp4");
    file = made.string();
    // 8-bit 4:2:0 at a broadcast bit rate, moving, as the files a wall plays: left to
    // itself the encoder takes the test source's 10-bit 4:4:4, which no player meets and
    // which only a full colour conversion shows.
    std::string desc = "videotestsrc num-buffers=" + std::to_string(seconds * kFps) +
                       " pattern=smpte horizontal-speed=6 ! video/x-raw,format=I420,width=1920,height=1080,"
                       "framerate=25/1 ! x264enc speed-preset=veryfast key-int-max=25 bitrate=8000 ! h264parse ! "
                       "mp4mux ! filesink location=" + file;
    std::printf("making %d s of 1080p H.264 ...\n", seconds);
    std::fflush(stdout);
    if (!Run(desc)) {
      std::fprintf(stderr, "cannot make the test file\n");
      return 1;
    }
  }
  // Best of three back-to-back runs per side (by CPU a frame): other load on the cores only adds.
  SideRun peer, ours;
  for (int i = 0; i < 3; ++i) {
    SideRun p = PeerCpu(file);
    if (p.PerFrame() > 0 && (peer.PerFrame() < 0 || p.PerFrame() < peer.PerFrame())) peer = p;
    SideRun o = OurCpu(file, seconds);
    if (o.PerFrame() > 0 && (ours.PerFrame() < 0 || o.PerFrame() < ours.PerFrame())) ours = o;
  }
  const std::vector<uint8_t> decoded = LastDecodedPicture(file);
  if (!made.empty()) std::filesystem::remove(made);
  if (peer.PerFrame() <= 0 || ours.PerFrame() <= 0) {
    std::fprintf(stderr, "a side did not run (peer %.3f s for %llu frames, ours %.3f s for %llu frames)\n", peer.cpu,
                 static_cast<unsigned long long>(peer.frames), ours.cpu, static_cast<unsigned long long>(ours.frames));
    return 1;
  }
  std::printf("cores %d,%d; 1080p H.264; each side timed from its first decoded frame\n", cores[0], cores[1]);
  std::printf("gst decode to fakesink:        %.2f ms CPU a frame (%llu frames after the first)\n",
              peer.PerFrame() * 1000, static_cast<unsigned long long>(peer.frames));
  std::printf("builder graph + compositor:    %.2f ms CPU a frame (%llu frames after the first; %llu output frames "
              "composed, %llu slots missed, %.2f ms composing each)\n",
              ours.PerFrame() * 1000, static_cast<unsigned long long>(ours.frames),
              static_cast<unsigned long long>(ours.composed), static_cast<unsigned long long>(ours.missed),
              ours.composeMs);
  std::printf("ratio ours/peer: %.2f (goal at most 1.1)\n", ours.PerFrame() / peer.PerFrame());
  // The picture check: the composed frame the file ended on against that frame decoded and
  // converted by GStreamer alone.
  const double psnr = Psnr(ours.picture, decoded);
  if (psnr < 0) {
    std::printf("picture check: no composed or decoded picture to compare\n");
    return 1;
  }
  std::printf("picture check: composed last frame vs GStreamer's decode of it: PSNR %.1f dB (%s)\n", psnr,
              psnr >= kGoodPsnrDb ? "picture-ok" : "picture-WRONG");
  return 0;
}
