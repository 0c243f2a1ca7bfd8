#pragma once
// Test media of the GStreamer graphs: frames that carry their number as a code of black
// and white blocks, read back from the composed picture; files made from them with
// GStreamer's encoders; a builder on the headless compositor; the stream test sender.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <graphsmith/MediaBuilder.h>
#include <graphsmith/gst/GstMedia.h>

#include "platform/Spawn.h"

namespace graphsmith::testmedia {

namespace fs = std::filesystem;

constexpr int kW = 320;
constexpr int kH = 240;
constexpr int kFps = 25;
constexpr int kFrames = 12 * kFps;
constexpr int kBits = 16;
constexpr int kBlock = 40;   // block width: 8 blocks a row, two rows of bits
constexpr int kBand = 60;    // block height
constexpr int kMarkTop = 180;  // a white band below the code: a frame of ours is shown

// One I420 frame showing the number n.
inline std::vector<uint8_t> CodedFrame(int n) {
  std::vector<uint8_t> f(kW * kH * 3 / 2, 128);
  uint8_t* y = f.data();
  for (int row = 0; row < kH; ++row)
    for (int x = 0; x < kW; ++x) {
      uint8_t v = 128;
      if (row >= kMarkTop) {
        v = 235;
      } else if (row < 2 * kBand) {
        int bit = (row / kBand) * 8 + x / kBlock;
        v = ((n >> bit) & 1) ? 235 : 16;
      }
      y[row * kW + x] = v;
    }
  return f;
}

// A coded frame whose grey band below the code carries stripes that move from frame to
// frame: a picture a decoder cannot guess from the one before.
inline std::vector<uint8_t> TexturedFrame(int n) {
  std::vector<uint8_t> f = CodedFrame(n);
  for (int row = 2 * kBand; row < kMarkTop; ++row)
    for (int x = 0; x < kW; ++x) f[row * kW + x] = ((x + row / 2 + 3 * n) / 8) % 2 ? 180 : 70;
  return f;
}

// The number shown in a composed BGRx picture of kW x kH; -1 when none of ours is.
inline int ReadCode(const std::vector<uint8_t>& px, int w, int h) {
  if (w != kW || h != kH || px.size() < static_cast<size_t>(w * h * 4)) return -1;
  auto green = [&](int x, int y) { return px[(static_cast<size_t>(y) * w + x) * 4 + 1]; };
  if (green(kW / 2, (kMarkTop + kH) / 2) < 200) return -1;
  int n = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    int x = (bit % 8) * kBlock + kBlock / 2;
    int y = (bit / 8) * kBand + kBand / 2;
    if (green(x, y) > 128) n |= 1 << bit;
  }
  return n;
}

inline bool RunToEos(GstElement* pipe, int timeoutS) {
  GstBus* bus = gst_element_get_bus(pipe);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(timeoutS) * GST_SECOND,
                                             static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  return ok;
}

// Encodes kFrames coded frames through the encoder-and-muxer description given (it
// starts after "appsrc name=src ! videoconvert ! ").
inline bool MakeCodedVideo(const std::string& tail,
                           const std::function<std::vector<uint8_t>(int)>& frameOf = CodedFrame) {
  std::string desc = "appsrc name=src format=time ! videoconvert ! " + tail;
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
  if (pipe == nullptr || err != nullptr) {
    ADD_FAILURE() << "cannot make test media: " << (err ? err->message : "") << " from " << desc;
    if (err) g_error_free(err);
    return false;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src");
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, kW,
                                      "height", G_TYPE_INT, kH, "framerate", GST_TYPE_FRACTION, kFps, 1, nullptr);
  g_object_set(src, "caps", caps, nullptr);
  gst_caps_unref(caps);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipe);
  for (int n = 0; n < kFrames; ++n) {
    // A few frames ahead of the encoder; an encoder that failed ends the feed.
    guint64 queued = 0;
    while ((queued = gst_app_src_get_current_level_bytes(GST_APP_SRC(src))) > 4u * kW * kH) {
      if (gst_bus_have_pending(bus)) {
        GstMessage* m = gst_bus_peek(bus);
        bool failed = m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR;
        if (m) gst_message_unref(m);
        if (failed) break;
        gst_message_unref(gst_bus_pop(bus));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (queued > 4u * kW * kH) break;
    std::vector<uint8_t> f = frameOf(n);
    GstBuffer* b = gst_buffer_new_memdup(f.data(), f.size());
    GST_BUFFER_PTS(b) = gst_util_uint64_scale(n, GST_SECOND, kFps);
    GST_BUFFER_DURATION(b) = GST_SECOND / kFps;
    gst_app_src_push_buffer(GST_APP_SRC(src), b);
  }
  gst_object_unref(bus);
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  gst_object_unref(src);
  return RunToEos(pipe, 120);
}

inline bool MakeByDescription(const std::string& desc) {
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
  if (pipe == nullptr || err != nullptr) {
    ADD_FAILURE() << "cannot make test media from " << desc;
    if (err) g_error_free(err);
    return false;
  }
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  return RunToEos(pipe, 60);
}

inline double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline bool WaitFor(const std::function<bool()>& cond, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A builder on the real compositor of a memory output and the GStreamer engine.
struct Player {
  MediaBuilder b;
  Player() {
    OutputSettings s;
    s.kind = OutputSettings::Kind::Memory;
    s.width = kW;
    s.height = kH;
    s.frameRate = 0;
    b.SetGraphFactory(CreateGstGraphFactory());
    EXPECT_EQ(b.Initialize(CreateCompositorWindow(s)), S_OK);
  }
  ~Player() {
    b.DeleteAllSource();
    b.Terminate();
  }
  // The number on screen now, and when it was composed.
  int Code(double* at = nullptr) {
    auto w = b.GetWizard();
    double t0 = Seconds();
    w->Redraw();
    int width = 0, height = 0;
    std::vector<uint8_t> px;
    w->ReadFrame(&width, &height, &px);
    if (at) *at = (t0 + Seconds()) / 2;
    return ReadCode(px, width, height);
  }
  // Median of (frame shown - frames a second x time): constant while the source plays at
  // its own rate, moved by seeks and clock shifts.
  double Offset(double t0) {
    std::vector<double> v;
    for (int i = 0; i < 12; ++i) {
      double at = 0;
      int c = Code(&at);
      if (c >= 0) v.push_back(c - kFps * (at - t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    if (v.empty()) return -1e9;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

struct Sender {
  pid_t pid = -1;
  Sender(const fs::path& file, int port, bool rtp, const std::string& address = "127.0.0.1") {
    std::vector<std::string> argv = {"python3", TL_TS_SENDER, file.string(), address, std::to_string(port),
                                     "--loop", "--seconds", "30"};
    if (rtp) argv.push_back("--rtp");
    // Multicast leaves through loopback, the one interface of a test's network namespace.
    if (address != "127.0.0.1") {
      argv.push_back("--iface");
      argv.push_back("127.0.0.1");
    }
    plat::SpawnOptions options;
    options.searchPath = true;
    pid = plat::SpawnProcess("python3", argv, options);
  }
  ~Sender() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      plat::WaitProcess(pid, 10000);
    }
  }
};

}  // namespace graphsmith::testmedia
