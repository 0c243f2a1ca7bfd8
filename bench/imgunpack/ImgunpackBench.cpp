// Pictures per second on one core: the picture-stream decoder on a 1080p desktop
// picture (synthetic, palette, raw and copy tools, exact) and on 1080p natural-coded
// pictures, beside libavcodec's H.264 decoder on the same content, encoded by libx264
// (lossless for the desktop). The natural pictures are compared in two rows. First with x264
// held to tools our format has too (no CABAC, no deblocking filter) at equal size and equal
// quality: both quantisers are searched for the pair whose streams are within 10 % in bytes
// and within 0.5 dB in PSNR. Then with x264's defaults at its quantiser 24, against our
// stream of the same size (its quality is lower). Sizes and qualities are printed.
// bench/imgunpack/instructions.sh counts the natural pairs by instructions.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "Client/TlClient/TlCommon/imgunpack/tests/NaturalEncoder.h"
#include "Client/TlClient/TlCommon/imgunpack/tests/ScreenEncoder.h"

using namespace zavo::test;

namespace {

constexpr int kW = 1920, kH = 1080;
// Intra block sizes: 8 x 8 quadrants where a macroblock or a quadrant varies more
// than the fine texture does, 4 x 4 blocks where a quadrant holds an edge.
constexpr double kSplitVariance = 25, kSubsplitVariance = 150;

double Variance(const Picture& p, int x0, int y0, int n) {
  double sum = 0, sq = 0;
  for (int y = y0; y < y0 + n; ++y)
    for (int x = x0; x < x0 + n; ++x) {
      const double v = p.at(0, std::min(x, p.width - 1), std::min(y, p.height - 1));
      sum += v;
      sq += v * v;
    }
  const double m = sum / (n * n);
  return sq / (n * n) - m * m;
}

// An intra and an inter picture of one encoder at one quantiser, and the inter picture's
// PSNR (luma) as decoded.
struct Pair {
  std::vector<uint8_t> intra, inter;
  double psnr = 0;
  int qp = -1;
  size_t Bytes() const { return intra.size() + inter.size(); }
};

struct Streams {
  std::vector<uint8_t> desktop;  // one access unit
  Pair natural, naturalLike;     // ours at x264's defaults' size; ours matched to x264 like tools
  std::map<std::string, int> naturalStats;  // macroblock kinds of the encoding at the default size
  std::vector<uint8_t> h264Desktop;
  Pair h264, h264Like;  // x264's defaults; x264 without CABAC and deblocking filter
  Picture desk, photo0, photo1;
};

// x264's tools: its defaults (preset medium), or held to what our format has too.
enum class Tools { kDefaults, kLikeOurs };

// Encodes pictures with libx264 (4:4:4, one slice thread, no delay).
std::vector<std::vector<uint8_t>> X264(const std::vector<const Picture*>& pics, int qp, Tools tools = Tools::kDefaults) {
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
  if (tools == Tools::kLikeOurs) av_opt_set(c->priv_data, "x264-params", "cabac=0:deblock=0", 0);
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

// The streams of one run, kept in a file named by TL_IMGUNPACK_STREAMS so that runs
// under an instruction counter (instructions.sh) skip the encoders.
bool Keep(Streams& st, bool load) {
  const char* path = std::getenv("TL_IMGUNPACK_STREAMS");
  if (!path) return false;
  std::vector<uint8_t>* blobs[] = {&st.desktop,       &st.natural.intra,     &st.natural.inter,
                                   &st.naturalLike.intra, &st.naturalLike.inter, &st.h264Desktop,
                                   &st.h264.intra,       &st.h264.inter,       &st.h264Like.intra,
                                   &st.h264Like.inter};
  double* nums[] = {&st.natural.psnr, &st.naturalLike.psnr, &st.h264.psnr, &st.h264Like.psnr};
  int* qps[] = {&st.natural.qp, &st.naturalLike.qp, &st.h264.qp, &st.h264Like.qp};
  if (load) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    for (auto* b : blobs) {
      uint64_t n = 0;
      in.read(reinterpret_cast<char*>(&n), sizeof n);
      b->resize(n);
      in.read(reinterpret_cast<char*>(b->data()), static_cast<std::streamsize>(n));
    }
    for (double* d : nums) in.read(reinterpret_cast<char*>(d), sizeof *d);
    for (int* q : qps) in.read(reinterpret_cast<char*>(q), sizeof *q);
    return static_cast<bool>(in);
  }
  std::ofstream out(path, std::ios::binary);
  for (auto* b : blobs) {
    const uint64_t n = b->size();
    out.write(reinterpret_cast<const char*>(&n), sizeof n);
    out.write(reinterpret_cast<const char*>(b->data()), static_cast<std::streamsize>(n));
  }
  for (double* d : nums) out.write(reinterpret_cast<const char*>(d), sizeof *d);
  for (int* q : qps) out.write(reinterpret_cast<const char*>(q), sizeof *q);
  return true;
}

// TL_BENCH_ITERATIONS fixes the iteration count, so that runs under an instruction counter
// differ by exactly the iterations added (bench/layout/instructions.sh).
void Fixed(benchmark::internal::Benchmark* b) {
  if (const char* n = std::getenv("TL_BENCH_ITERATIONS")) b->Iterations(std::atoi(n));
}

Streams& Data() {
  static Streams* s = [] {
    auto* st = new Streams;
    if (Keep(*st, true)) return st;
    st->desk = MakeDesktop(kW, kH, 0);
    ScreenEncoderConfig sc;
    sc.width = kW;
    sc.height = kH;
    sc.historySlots = 2;
    ScreenEncoder se(sc);
    st->desktop = se.Encode(st->desk, true);

    st->photo0 = MakePhoto(kW, kH, 11);
    st->photo1 = MakePhoto(kW, kH, 11, 3, 2);
    auto x264 = [&](int qp, Tools tools) {
      Pair p;
      auto n = X264({&st->photo0, &st->photo1}, qp, tools);
      if (n.size() < 2) return p;
      p.intra = n[0];
      p.inter = n[1];
      p.qp = qp;
      H264Decoder dec;
      dec.decode(n[0]);
      dec.decode(n[1]);
      p.psnr = Psnr(dec.picture(), st->photo1, 0);
      return p;
    };
    auto ours = [&](int qp) {
      NaturalEncoderConfig nc;
      nc.width = kW;
      nc.height = kH;
      nc.qp = nc.qpAlt = qp;
      nc.rowsPerSlice = 4;
      // Coded as an encoder minding its rate would: vectors predicted from the
      // neighbours, motion copies where nothing is left to add, and intra block sizes
      // by the detail of each macroblock.
      nc.constrainedIntra = true;
      nc.rateAware = true;
      nc.plan = [&](int mx, int my, bool intra) {
        NaturalPlan p;
        p.type = intra ? 1 : 2;
        if (intra) {
          int quads = 0;
          for (int q = 0; q < 4; ++q) {
            const double v = Variance(st->photo0, 16 * mx + 8 * (q & 1), 16 * my + 8 * (q >> 1), 8);
            if (v > kSplitVariance) p.split = true;
            if (v > kSubsplitVariance) quads |= 1 << q;
          }
          if (Variance(st->photo0, 16 * mx, 16 * my, 16) > kSplitVariance) p.split = true;
          if (p.split) p.subsplit = quads;
          ++st->naturalStats[!p.split ? "intra 16x16" : p.subsplit ? "intra split, some 4x4" : "intra 8x8"];
        }
        return p;
      };
      st->naturalStats.clear();
      NaturalEncoder ne(nc);
      Pair p;
      p.intra = ne.Encode(st->photo0, true);
      p.inter = ne.Encode(st->photo1, false);
      p.psnr = Psnr(ne.Reconstruction(), st->photo1, 0);
      p.qp = qp;
      for (const auto& [k, v] : ne.stats)
        if (k.rfind("type", 0) == 0) st->naturalStats[k] = v;
      return p;
    };
    auto off = [](size_t a, size_t b) { return static_cast<double>(a > b ? a - b : b - a) / static_cast<double>(b); };

    // Every quantiser of ours, by size and quality (sizes fall as the quantiser rises).
    std::vector<Pair> table;
    for (int qp = 0; qp <= 51; ++qp) {
      Pair p = ours(qp);
      const size_t bytes = p.Bytes();
      p.inter.clear();
      p.intra.assign(bytes, 0);  // only the size is kept
      table.push_back(std::move(p));
    }
    // Ours nearest in size to a stream.
    auto nearest = [&](size_t bytes) {
      size_t best = 0;
      for (size_t i = 1; i < table.size(); ++i)
        if (off(table[i].Bytes(), bytes) < off(table[best].Bytes(), bytes)) best = i;
      return table[best].qp;
    };

    // x264's defaults at its quantiser 24, ours at the same size.
    st->h264 = x264(24, Tools::kDefaults);
    if (!st->h264.intra.empty()) st->natural = ours(nearest(st->h264.Bytes()));
    const auto naturalStats = st->naturalStats;

    // x264 without CABAC and deblocking: of the quantiser pairs within 10 % in size and 0.5 dB
    // in quality, the one whose x264 quantiser is nearest the other row's (the same working
    // point), then the nearest in quality; without such a pair, the nearest in quality.
    double bestGap = 1e9;
    int bestDistance = 1 << 20;
    for (int qp = 14; qp <= 34 && !st->h264.intra.empty(); ++qp) {
      Pair like = x264(qp, Tools::kLikeOurs);
      for (const Pair& o : table) {
        if (off(o.Bytes(), like.Bytes()) > 0.1) continue;
        const double gap = std::fabs(o.psnr - like.psnr);
        const int distance = gap <= 0.5 ? std::abs(qp - st->h264.qp) : 1 << 10;
        if (distance < bestDistance || (distance == bestDistance && gap < bestGap)) {
          bestDistance = distance;
          bestGap = gap;
          st->h264Like = like;
          st->naturalLike.qp = o.qp;
        }
      }
    }
    if (st->naturalLike.qp >= 0) st->naturalLike = ours(st->naturalLike.qp);
    st->naturalStats = naturalStats;
    if (bestGap > 0.5)
      std::fprintf(stderr, "no quantiser pair within 10 %% in size is within 0.5 dB (best %.2f dB): not comparable\n",
                   bestGap);
    const double sizeRatio = st->h264.Bytes() ? static_cast<double>(st->natural.Bytes()) / st->h264.Bytes() : 0;
    if (sizeRatio < 0.9 || sizeRatio > 1.1)
      std::fprintf(stderr, "natural streams differ by more than 10 %% in size (ratio %.2f): the speeds are not comparable\n", sizeRatio);
    for (const auto& [k, v] : st->naturalStats) std::fprintf(stderr, "  %s: %d macroblocks\n", k.c_str(), v);
    std::fprintf(stderr,
                 "natural streams, x264 without CABAC and deblocking: ours %zu bytes at quantiser %d (PSNR Y %.2f dB), "
                 "x264 %zu bytes at qp %d (PSNR Y %.2f dB)\n",
                 st->naturalLike.Bytes(), st->naturalLike.qp, st->naturalLike.psnr, st->h264Like.Bytes(),
                 st->h264Like.qp, st->h264Like.psnr);
    std::fprintf(stderr,
                 "natural streams, x264's defaults: ours %zu bytes at quantiser %d (PSNR Y %.2f dB), x264 %zu bytes at "
                 "qp %d (PSNR Y %.2f dB)\n",
                 st->natural.Bytes(), st->natural.qp, st->natural.psnr, st->h264.Bytes(), st->h264.qp, st->h264.psnr);
    auto d = X264({&st->desk}, 0);
    if (!d.empty()) st->h264Desktop = d[0];
    Keep(*st, false);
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
// In line, so that each benchmark's own function holds its decoding (instructions.sh counts
// inside the function by its name; a tail call would leave it).
[[gnu::always_inline]] inline void Natural(benchmark::State& s, const Pair& p, bool ours) {
  if (ours)
    Zavo(s, {&p.intra, &p.inter}, true);
  else
    H264(s, {&p.intra, &p.inter});
  s.counters["psnrY"] = p.psnr;
  s.counters["bytes"] = static_cast<double>(p.Bytes());
}
void BM_Zavo_Natural1080_LikeTools(benchmark::State& s) { Natural(s, Data().naturalLike, true); }
void BM_H264_Natural1080_LikeTools(benchmark::State& s) { Natural(s, Data().h264Like, false); }
void BM_Zavo_Natural1080_IntraInter(benchmark::State& s) { Natural(s, Data().natural, true); }
void BM_H264_Natural1080_IntraInter(benchmark::State& s) { Natural(s, Data().h264, false); }

BENCHMARK(BM_Zavo_Desktop1080)->Unit(benchmark::kMillisecond)->Apply(Fixed);
BENCHMARK(BM_H264_Desktop1080_Lossless)->Unit(benchmark::kMillisecond)->Apply(Fixed);
BENCHMARK(BM_Zavo_Natural1080_LikeTools)->Unit(benchmark::kMillisecond)->Apply(Fixed);
BENCHMARK(BM_H264_Natural1080_LikeTools)->Unit(benchmark::kMillisecond)->Apply(Fixed);
BENCHMARK(BM_Zavo_Natural1080_IntraInter)->Unit(benchmark::kMillisecond)->Apply(Fixed);
BENCHMARK(BM_H264_Natural1080_IntraInter)->Unit(benchmark::kMillisecond)->Apply(Fixed);

// Prints pictures per second of each pair and their ratio after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
      const auto bytes = r.counters.find("bytes");
      if (bytes != r.counters.end()) bytes_[r.benchmark_name()] = bytes->second.value;
      const auto psnr = r.counters.find("psnrY");
      if (psnr != r.counters.end()) psnr_[r.benchmark_name()] = psnr->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* a, const char* b) {
      if (!rate_.count(a) || !rate_.count(b) || rate_[b] == 0) return;
      std::printf("%-31s %6.1f pictures/s %8.0f bytes", a, rate_[a], bytes_[a]);
      if (psnr_.count(a)) std::printf(" %5.2f dB", psnr_[a]);
      std::printf("   %-31s %6.1f pictures/s %8.0f bytes", b, rate_[b], bytes_[b]);
      if (psnr_.count(b)) std::printf(" %5.2f dB", psnr_[b]);
      std::printf("   ratio %.2f\n", rate_[a] / rate_[b]);
    };
    ratio("BM_Zavo_Desktop1080", "BM_H264_Desktop1080_Lossless");
    // Equal size and quality, x264 without CABAC and deblocking; then x264's defaults.
    ratio("BM_Zavo_Natural1080_LikeTools", "BM_H264_Natural1080_LikeTools");
    ratio("BM_Zavo_Natural1080_IntraInter", "BM_H264_Natural1080_IntraInter");
  }

 private:
  std::map<std::string, double> rate_, bytes_, psnr_;
};

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);  // the encoder's summaries would bury the table
  benchmark::Initialize(&argc, argv);
  Data();  // encode before timing
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}
