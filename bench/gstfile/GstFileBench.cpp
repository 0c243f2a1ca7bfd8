// A 1080p H.264 file to composed frames: CPU per frame of the media builder's graph and
// compositor, beside GStreamer's own player of the file (gst-launch-1.0 filesrc ! qtdemux
// ! h264parse ! avdec_h264 ! fakesink) in the same run, both on the same two cores.
//
//   gstfile_bench [--cores A,B] [--seconds S] [--file PATH]   (--cores 1,1: one core)
#include <gst/gst.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// The peer as its own process; its CPU time from the kernel's account of the child.
double PeerCpu(const std::string& file) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string loc = "location=" + file;
    execlp("gst-launch-1.0", "gst-launch-1.0", "-q", "filesrc", loc.c_str(), "!", "qtdemux", "!", "h264parse", "!",
           "avdec_h264", "!", "fakesink", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage r{};
  if (pid < 0 || wait4(pid, &status, 0, &r) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return CpuSeconds(r);
}

struct OurRun {
  double cpu = -1;
  uint64_t composed = 0;
  uint64_t missed = 0;
};

OurRun OurCpu(const std::string& file, int seconds) {
  OurRun out;
  OutputSettings s;
  s.kind = OutputSettings::Kind::Memory;
  s.width = 1920;
  s.height = 1080;
  s.frameRate = kFps;
  MediaBuilder b;
  b.SetGraphFactory(CreateGstGraphFactory());
  if (FAILED(b.Initialize(CreateCompositorWindow(s)))) return out;
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  DWORD id = 0;
  if (FAILED(b.AddSource(file, id, 0, false, 100)) || FAILED(b.Play(id))) return out;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 30);
  while (!b.IsComplete(id) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  getrusage(RUSAGE_SELF, &r1);
  IMultiVMR9Wizard::OutputStats st;
  b.GetWizard()->GetOutputStats(&st);
  out.composed = st.framesComposed;
  out.missed = st.slotsMissed;
  out.cpu = CpuSeconds(r1) - CpuSeconds(r0);
  b.DeleteAllSource();
  b.Terminate();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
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
  const double frames = seconds * kFps;
  // Best of three back-to-back runs per side: other load on the cores only adds.
  double peer = -1, ours = -1;
  OurRun last;
  for (int i = 0; i < 3; ++i) {
    double p = PeerCpu(file);
    if (p > 0 && (peer < 0 || p < peer)) peer = p;
    OurRun o = OurCpu(file, seconds);
    if (o.cpu > 0 && (ours < 0 || o.cpu < ours)) {
      ours = o.cpu;
      last = o;
    }
  }
  if (!made.empty()) std::filesystem::remove(made);
  if (peer <= 0 || ours <= 0) {
    std::fprintf(stderr, "a side did not run (peer %.3f s, ours %.3f s)\n", peer, ours);
    return 1;
  }
  std::printf("cores %d,%d; %.0f frames of 1080p H.264\n", cores[0], cores[1], frames);
  std::printf("gst-launch decode to fakesink: %.2f ms CPU a frame\n", peer * 1000 / frames);
  std::printf("builder graph + compositor:    %.2f ms CPU a frame (%llu output frames composed, %llu slots missed)\n",
              ours * 1000 / frames, static_cast<unsigned long long>(last.composed),
              static_cast<unsigned long long>(last.missed));
  std::printf("ratio ours/peer: %.2f (goal at most 1.2)\n", ours / peer);
  return 0;
}
