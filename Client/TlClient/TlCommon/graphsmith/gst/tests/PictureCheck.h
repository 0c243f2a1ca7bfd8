#pragma once
// Every frame a source hands the compositor, checked against the picture its code says it
// shows: a whole picture, or one decoded from what the file does not hold.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <graphsmith/gst/GstMedia.h>

#include "graphsmith/gst/tests/CodedMedia.h"
#include "graphsmith/tests/Fakes.h"
#include "platform/Time.h"

namespace graphsmith::testmedia {

// A whole picture differs from the one it was made from by the encoder's loss only (about
// 1); a frame decoded from a missing reference differs by far more (the static grey and
// white bands come out of a grey guess). One wrong code block is 7.
inline constexpr double kWholeMaxDiff = 4.0;

// How far a decoded frame is from the picture its code says it shows: the mean luma
// difference; -1 when it shows no code of ours.
inline double DiffFromSource(const VideoFrame& f, int* code,
                             const std::function<std::vector<uint8_t>(int)>& frameOf = CodedFrame) {
  *code = -1;
  if (f.width % kW != 0 || f.height % kH != 0 || f.plane[0] == nullptr) return -1;
  const int sx = f.width / kW, sy = f.height / kH;
  auto luma = [&](int x, int y) {
    return f.plane[0][static_cast<size_t>(y * sy + sy / 2) * f.pitch[0] + x * sx + sx / 2];
  };
  if (luma(kW / 2, (kMarkTop + kH) / 2) < 200) return -1;
  int n = 0;
  for (int bit = 0; bit < kBits; ++bit)
    if (luma((bit % 8) * kBlock + kBlock / 2, (bit / 8) * kBand + kBand / 2) > 128) n |= 1 << bit;
  if (n >= kFrames) return -1;
  *code = n;
  const std::vector<uint8_t> src = frameOf(n);
  double sum = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) sum += std::abs(static_cast<int>(luma(x, y)) - static_cast<int>(src[y * kW + x]));
  return sum / (kW * kH);
}

struct Seen {
  int code;
  double diff;  // -1: not a picture of the file
  int64_t lateNs = 0;  // how long after its time it came
};

// A stream sink of the compositor that checks every frame it is handed.
class CheckingSink : public IVideoSink {
 public:
  explicit CheckingSink(std::function<std::vector<uint8_t>(int)> frameOf = CodedFrame) : frameOf_(std::move(frameOf)) {}
  void PushFrame(VideoFrame frame) override {
    Seen s{-1, -1};
    s.diff = DiffFromSource(frame, &s.code, frameOf_);
    if (frame.presentNs != VideoFrame::kShowAtOnce) s.lateNs = plat::WallNs() - frame.presentNs;
    std::lock_guard<std::mutex> l(m_);
    seen_.push_back(s);
  }
  void Flush() override {}
  uint64_t FramesShown() const override { return 0; }
  uint64_t FramesDropped() const override { return 0; }
  std::vector<Seen> Take() {
    std::lock_guard<std::mutex> l(m_);
    return std::exchange(seen_, {});
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(m_);
    return seen_.size();
  }

 private:
  const std::function<std::vector<uint8_t>(int)> frameOf_;
  std::mutex m_;
  std::vector<Seen> seen_;
};

class CheckingWizard : public gstest::FakeWizard {
 public:
  // The pictures the file was made from.
  std::function<std::vector<uint8_t>(int)> frameOf = CodedFrame;
  HRESULT Attach(std::shared_ptr<IVideoSink>* sink, DWORD* id) override {
    auto s = std::make_shared<CheckingSink>(frameOf);
    *sink = s;
    *id = nextId++;
    std::lock_guard<std::mutex> l(m_);
    sinks_[*id] = s;
    return S_OK;
  }
  std::shared_ptr<CheckingSink> Sink(DWORD id) {
    std::lock_guard<std::mutex> l(m_);
    return sinks_[id];
  }

 private:
  std::mutex m_;
  std::map<DWORD, std::shared_ptr<CheckingSink>> sinks_;
};

}  // namespace graphsmith::testmedia
