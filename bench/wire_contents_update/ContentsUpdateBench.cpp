// Messages per second through the message layer (frame, scramble, take apart,
// unscramble, parse into the object tree, read the values) for a typical Contents
// Update, against pugixml parsing the same UTF-16 body alone. The ratio printed at the
// end is the layer's overhead over the bare XML parse.
#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <wireparse/MessageControl.h>
#include <wireparse/TiloraParser.h>

namespace {

// TL_BENCH_ITERATIONS fixes the iteration count, so that runs under an instruction counter
// differ by exactly the iterations added (instructions.sh in bench/layout).
void Fixed(benchmark::internal::Benchmark* b) {
  if (const char* n = std::getenv("TL_BENCH_ITERATIONS")) b->Iterations(std::atoi(n));
}

const uint8_t kNode[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

std::vector<uint8_t> TypicalBody() {
  TiloraParser p;
  p.SetUpdate(0x1002, "VM001", "C-20261214-0001", "Lobby wall spring campaign.tll", 0);
  std::vector<uint8_t> body;
  uint16_t len = 0;
  p.GetMessageBody(body, len);
  return body;
}

void BM_FrameAndParse(benchmark::State& state) {
  TiloraParser builder;
  builder.SetUpdate(0x1002, "VM001", "C-20261214-0001", "Lobby wall spring campaign.tll", 0);
  MessageControl tx;
  tx.SetMessageHeader(kNode, 2, 2, 0x1002);
  std::vector<uint8_t> wire;
  uint16_t len = 0;
  std::string vmid, id, file;
  int16_t scene = 0;
  for (auto _ : state) {
    tx.GetContent(wire, len, &builder);
    MessageControl rx;
    rx.SetMessageData(wire.data(), len);
    TiloraParser p;
    rx.Parse(&p);
    p.GetVMID(vmid);
    p.GetFileID(id);
    p.GetFilename(file);
    p.GetSceneNumber(scene);
    benchmark::DoNotOptimize(file);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameAndParse)->Apply(Fixed);

void BM_ReceiveAndParse(benchmark::State& state) {
  TiloraParser builder;
  builder.SetUpdate(0x1002, "VM001", "C-20261214-0001", "Lobby wall spring campaign.tll", 0);
  MessageControl tx;
  tx.SetMessageHeader(kNode, 2, 2, 0x1002);
  std::vector<uint8_t> wire;
  uint16_t len = 0;
  tx.GetContent(wire, len, &builder);
  std::string file;
  for (auto _ : state) {
    MessageControl rx;
    rx.SetMessageData(wire.data(), len);
    TiloraParser p;
    rx.Parse(&p);
    p.GetFilename(file);
    benchmark::DoNotOptimize(file);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveAndParse)->Apply(Fixed);

void BM_PugixmlBodyOnly(benchmark::State& state) {
  const std::vector<uint8_t> body = TypicalBody();
  for (auto _ : state) {
    pugi::xml_document doc;
    doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf16_le);
    benchmark::DoNotOptimize(doc.first_child());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PugixmlBodyOnly)->Apply(Fixed);

// Prints the usual table, then the ratios of CPU time against the pugixml run (CPU time
// keeps the ratio steady on a loaded machine).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark.
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !medians_.count(r.run_name.str()))
        times_[r.run_name.str()] = r.GetAdjustedCPUTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[r.run_name.str()] = r.GetAdjustedCPUTime();
        medians_.insert(r.run_name.str());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto base = times_.find("BM_PugixmlBodyOnly");
    if (base == times_.end() || base->second <= 0) return;
    for (const auto& [name, t] : times_)
      if (name != base->first) std::printf("ratio %s / BM_PugixmlBodyOnly = %.2f\n", name.c_str(), t / base->second);
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
