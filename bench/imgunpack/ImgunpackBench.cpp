// Pictures per second on one core: the picture-stream decoder on a 1080p desktop
// picture (synthetic, palette, raw and copy tools, exact) and on 1080p natural-coded
// pictures, beside libavcodec's H.264 decoder on the same content, encoded by libx264
// (lossless for the desktop, a similar quality for the natural pictures).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "Client/TlClient/TlCommon/imgunpack/tests/NaturalEncoder.h"
#include "Client/TlClient/TlCommon/imgunpack/tests/ScreenEncoder.h"

using namespace zavo::test;

namespace {

constexpr int kW = 1920, kH = 1080;

struct Streams {
  std::vector<uint8_t> desktop;                 // one access unit
  std::vector<uint8_t> naturalIntra, naturalInter;
  double naturalPsnr = 0;
  std::vector<uint8_t> h264Desktop, h264Intra, h264Inter;
  double h264Psnr = 0;
  Picture desk, photo0, photo1;
};

// Encodes pictures with libx264 (4:4:4, one slice thread, no delay).
std::vector<std::vector<uint8_t>> X264(const std::vector<const Picture*>& pics, int qp, Picture* firstDecodedOut = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return out;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = kW;
  c->height = kH;
  c->pix_fmt = AV_PIX_FMT_YUV444P;
  c->time_base = {1, 25};
  c->gop_size = 250;
  c->max_b_frames = 0;
  c->thread_count = 1;
  av_opt_set(c->priv_data, "preset", "medium", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  av_opt_set_int(c->priv_data, "qp", qp, 0);
  if (avcodec_open2(c, codec, nullptr) < 0) return out;
  AVFrame* f = av_frame_alloc();
  f->format = c->pix_fmt;
  f->width = kW;
  f->height = kH;
  av_frame_get_buffer(f, 32);
  AVPacket* pkt = av_packet_alloc();
  int64_t pts = 0;
  auto drain = [&] {
    while (avcodec_receive_packet(c, pkt) == 0) {
      out.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  };
  for (const Picture* p : pics) {
    av_frame_make_writable(f);
    for (int pl = 0; pl < 3; ++pl)
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) f->data[pl][y * f->linesize[pl] + x] = p->at(pl, x, y);
    f->pts = pts++;
    avcodec_send_frame(c, f);
    drain();
  }
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&c);
  (void)firstDecodedOut;
  return out;
}

struct H264Decoder {
  AVCodecContext* c = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  H264Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(c, codec, nullptr);
  }
  ~H264Decoder() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
  }
  bool decode(const std::vector<uint8_t>& data) {
    av_packet_unref(pkt);
    av_new_packet(pkt, static_cast<int>(data.size()));
    std::memcpy(pkt->data, data.data(), data.size());
    if (avcodec_send_packet(c, pkt) < 0) return false;
    return avcodec_receive_frame(c, frame) == 0;
  }
  Picture picture() const {
    Picture p(kW, kH);
    for (int pl = 0; pl < 3; ++pl)
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) p.at(pl, x, y) = frame->data[pl][y * frame->linesize[pl] + x];
    return p;
  }
};

Streams& Data() {
  static Streams* s = [] {
    auto* st = new Streams;
    st->desk = MakeDesktop(kW, kH, 0);
    ScreenEncoderConfig sc;
    sc.width = kW;
    sc.height = kH;
    sc.historySlots = 2;
    ScreenEncoder se(sc);
    st->desktop = se.Encode(st->desk, true);

    st->photo0 = MakePhoto(kW, kH, 11);
    st->photo1 = MakePhoto(kW, kH, 11, 3, 2);
    NaturalEncoderConfig nc;
    nc.width = kW;
    nc.height = kH;
    nc.qp = nc.qpAlt = 20;
    nc.rowsPerSlice = 4;
    NaturalEncoder ne(nc);
    st->naturalIntra = ne.Encode(st->photo0, true);
    st->naturalInter = ne.Encode(st->photo1, false);
    st->naturalPsnr = Psnr(ne.Reconstruction(), st->photo1, 0);

    auto d = X264({&st->desk}, 0);
    if (!d.empty()) st->h264Desktop = d[0];
    auto n = X264({&st->photo0, &st->photo1}, 24);
    if (n.size() >= 2) {
      st->h264Intra = n[0];
      st->h264Inter = n[1];
      H264Decoder dec;
      dec.decode(n[0]);
      dec.decode(n[1]);
      st->h264Psnr = Psnr(dec.picture(), st->photo1, 0);
    }
    return st;
  }();
  return *s;
}

void Zavo(benchmark::State& state, const std::vector<const std::vector<uint8_t>*>& units, bool sequence) {
  TestDecoder d;
  const std::vector<uint8_t>& first = *units[0];
  if (d.decode(first) != zavo::kDecodeOk) state.SkipWithError("decode failed");
  for (auto _ : state) {
    for (const auto* au : units) benchmark::DoNotOptimize(d.decode(*au));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(units.size()));
  (void)sequence;
}

void H264(benchmark::State& state, const std::vector<const std::vector<uint8_t>*>& units) {
  H264Decoder dec;
  if (units[0]->empty() || !dec.decode(*units[0])) {
    state.SkipWithError("no H.264 stream (libx264 missing?)");
    return;
  }
  for (auto _ : state) {
    for (const auto* p : units) benchmark::DoNotOptimize(dec.decode(*p));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(units.size()));
}

void BM_Zavo_Desktop1080(benchmark::State& s) {
  Zavo(s, {&Data().desktop}, false);
  s.counters["bytes"] = static_cast<double>(Data().desktop.size());
}
void BM_H264_Desktop1080_Lossless(benchmark::State& s) {
  H264(s, {&Data().h264Desktop});
  s.counters["bytes"] = static_cast<double>(Data().h264Desktop.size());
}
void BM_Zavo_Natural1080_IntraInter(benchmark::State& s) {
  Zavo(s, {&Data().naturalIntra, &Data().naturalInter}, true);
  s.counters["psnrY"] = Data().naturalPsnr;
  s.counters["bytes"] = static_cast<double>(Data().naturalIntra.size() + Data().naturalInter.size());
}
void BM_H264_Natural1080_IntraInter(benchmark::State& s) {
  H264(s, {&Data().h264Intra, &Data().h264Inter});
  s.counters["psnrY"] = Data().h264Psnr;
  s.counters["bytes"] = static_cast<double>(Data().h264Intra.size() + Data().h264Inter.size());
}

BENCHMARK(BM_Zavo_Desktop1080)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_H264_Desktop1080_Lossless)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zavo_Natural1080_IntraInter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_H264_Natural1080_IntraInter)->Unit(benchmark::kMillisecond);

// Prints pictures per second of each pair and their ratio after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* a, const char* b) {
      if (!rate_.count(a) || !rate_.count(b) || rate_[b] == 0) return;
      std::printf("%-34s %8.1f pictures/s   %-34s %8.1f pictures/s   ratio %.2f\n", a, rate_[a], b, rate_[b], rate_[a] / rate_[b]);
    };
    ratio("BM_Zavo_Desktop1080", "BM_H264_Desktop1080_Lossless");
    ratio("BM_Zavo_Natural1080_IntraInter", "BM_H264_Natural1080_IntraInter");
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Data();  // encode before timing
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}
