// ParseTLL of a large wall layout (4 monitors, 100 groups of 4 sources, 25 scenes of 4
// screens) for one PC and for all screens, and pugixml's plain load of the same file as the
// floor. The ratios printed at the end are what to watch.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include <layoutcore/RtTllHelper.h>
#include <platform/DebugOut.h>

namespace {

// TL_BENCH_ITERATIONS fixes the iteration count, so that runs under an instruction counter
// differ by exactly the iterations added (instructions.sh in bench/layout).
void Fixed(benchmark::internal::Benchmark* b) {
  // Unset, the variable leaves the count to the library, which then picks one by running time.
  if (const char* n = std::getenv("TL_BENCH_ITERATIONS")) b->Iterations(std::atoi(n));
}
// Global because an atexit handler takes no arguments; Setup fills it before registering
// RemoveRoot.
std::string g_root;
void RemoveRoot() {
  // The error_code overload reports a failure instead of throwing; an exception leaving an exit
  // handler would end in std::terminate.
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

// Doubles as Setup's done flag: once it is non-empty, later calls return at once.
std::string g_repo;

// Places monitor n, counted from 1, in a grid two wide: n = 3 gives x = (2 % 2) * 1920 = 0 and y =
// (2 / 2) * 1080 = 1080. The MapID keeps three digits only while n is below 10.
std::string Monitor(int n) {
  std::ostringstream o;
  o << "<Monitor><Model><Name>Panel</Name><Resolution><Width>1920</Width><Height>1080</Height>"
    << "</Resolution><PanelSize><Width>1210</Width><Height>680</Height></PanelSize><BezelSize>"
    << "<LeftRight>3</LeftRight><TopBottom>3</TopBottom></BezelSize></Model><ID>MON-" << n
    << "</ID><MapID>VM00" << n << "</MapID><PositionX>" << ((n - 1) % 2) * 1920
    << "</PositionX><PositionY>" << ((n - 1) / 2) * 1080
    << "</PositionY><Width>1920</Width><Height>1080</Height><Angle>0</Angle></Monitor>\n";
  return o.str();
}

std::string Layout() {
  std::ostringstream o;
  o << "<?xml version='1.0' encoding='utf-8'?>\n<Content id=\"a1b2c3d4-e5f6-a7b8-c9d0-e1f2a3b4c5d6\" "
       "version=\"3\">\n<PlayerType>qPLAYER</PlayerType><Name>Bench</Name><FileID>f</FileID>"
       "<NaturalFill>True</NaturalFill><RegularForm width=\"2\" height=\"2\">True</RegularForm>"
       "<Boundary><Width>3840</Width><Height>2160</Height></Boundary>\n<MonitorMap>\n";
  // Four panels in two rows fill the 3840 x 2160 boundary above. The screens further down repeat
  // their IDs, MON-1 to MON-4, and VM001 is the name the benchmarks pass to ParseTLL.
  for (int m = 1; m <= 4; ++m) o << Monitor(m);
  o << "</MonitorMap>\n";
  for (int g = 1; g <= 100; ++g) {
    o << "<MediaContents id=\"" << g << "\"><Name>Group " << g
      << "</Name><Size>4</Size><Z-Order>0</Z-Order><Resolution><PositionX>0</PositionX>"
         "<PositionY>0</PositionY><Width>3840</Width><Height>2160</Height></Resolution>\n";
    // Even s is a video and odd s an image, so the file holds 200 of each.
    for (int s = 0; s < 4; ++s) {
      o << "<MediaSource name=\"s" << s << "\" type=\"" << (s % 2 ? "Image" : "Video")
        << "\" typeGUID=\"6d1e0a52-97c4-4d0b-9c3f-1a2b3c4d5e6f\"><Filename FileID=\"f" << g << "-"
        << s << "\"><![CDATA[clip" << g << "_" << s << ".mp4]]></Filename>";
      if (s % 2)
        o << "<StartTime>0</StartTime><Duration>10000</Duration>";
      else
        o << "<ClipStart>0</ClipStart><ClipEnd>30000</ClipEnd><OutputMode>0</OutputMode>"
             "<MovieVolume>80</MovieVolume>";
      o << "<Effect direction=\"In\" duration=\"1000\" option=\"x\" div=\"2\" delay=\"0\" "
           "delayDirection=\"L2R\">Qel_Fx_Push2::PushMe</Effect><Effect direction=\"Out\" "
           "duration=\"1000\">Qel_Fx_Fade::Out</Effect><EffectDependency>"
           "<MonitorMapID direction=\"Out\" delay=\"100\">VM002</MonitorMapID>"
           "<MonitorMapID direction=\"Out\" delay=\"200\">VM003</MonitorMapID>"
           "</EffectDependency></MediaSource>\n";
    }
    o << "</MediaContents>\n";
  }
  // A literal, so it must change together with the loop bound below, as must ScreenSize with the
  // inner loop.
  o << "<SceneSize>25</SceneSize>\n";
  for (int sc = 1; sc <= 25; ++sc) {
    o << "<Scene no=\"" << sc << "\" name=\"Scene " << sc
      << "\"><PlayTime>30000</PlayTime><Hide>FALSE</Hide><Continue>FALSE</Continue>"
         "<ScreenSize>4</ScreenSize>\n";
    for (int m = 1; m <= 4; ++m) {
      // sc * 4 + m runs from 5 to 104 without a gap, so the 100 screens refer to each of the 100
      // groups exactly once: scene 24, screen 3 gives 99 % 100 + 1 = 100, and screen 4 wraps to 1.
      // The Source fractions cut out the quarter at the monitor's place in the grid, (0.5, 0.5)
      // for m = 4.
      o << "<Screen name=\"S" << sc << "-" << m << "\" duration=\"30000\"><ID>MON-" << m
        << "</ID><Z-Order>" << (m % 3) << "</Z-Order><StartTime>0</StartTime><Duration>30000"
        << "</Duration><McID>" << ((sc * 4 + m) % 100 + 1) << "</McID><SyncGroupId>" << sc
        << "</SyncGroupId><Resolution><PositionX>0</PositionX><PositionY>0</PositionY><Width>3840"
           "</Width><Height>2160</Height></Resolution><Angle>0</Angle><Source><PositionX>"
        << ((m - 1) % 2) * 0.5 << "</PositionX><PositionY>" << ((m - 1) / 2) * 0.5
        << "</PositionY><Width>0.50000000</Width><Height>0.50000000</Height></Source>"
           "<Destination><PositionX>0</PositionX><PositionY>0</PositionY><Width>1920</Width>"
           "<Height>1080</Height></Destination></Screen>\n";
    }
    o << "<SectionList></SectionList></Scene>\n";
  }
  o << "<FileItems></FileItems>\n</Content>\n";
  return o.str();
}

// Every benchmark calls this first, since a filter may select just one of them and the library may
// enter a function several times while it settles the iteration count. Only the first call writes
// the file.
void Setup() {
  if (!g_repo.empty()) return;
  plat::SetDebugEnabled(false);
  // mkdtemp overwrites the six X's in place, hence a mutable string rather than a path.
  std::string root = (std::filesystem::temp_directory_path() / "tl-layout-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) abort();
  // The data root goes when the process ends normally.
  g_root = root;
  std::atexit(RemoveRoot);
  ::setenv("TILORA_ROOT", root.c_str(), 1);
  g_repo = root + "/repository";
  std::filesystem::create_directories(g_repo);
  // The temporary stream is closed at the end of the statement, so the whole file is written
  // before a parse opens it.
  std::ofstream(g_repo + "/bench.tll", std::ios::binary) << Layout();
}

void BM_ParseTLL_OnePc(benchmark::State& state) {
  Setup();
  // Built outside the timed loop, while the content inside is new for each iteration, so its
  // construction and destruction count as parse time.
  RtTllHelper helper;
  helper.SetRepositDirectroy(g_repo);
  for (auto _ : state) {
    TlRtContent content;
    if (!helper.ParseTLL("bench.tll", "VM001", &content, "", false)) state.SkipWithError("parse");
    benchmark::DoNotOptimize(content.GetSceneCount());
  }
}
BENCHMARK(BM_ParseTLL_OnePc)->Unit(benchmark::kMillisecond)->Apply(Fixed);

void BM_ParseTLL_AllScreens(benchmark::State& state) {
  Setup();
  RtTllHelper helper;
  helper.SetRepositDirectroy(g_repo);
  for (auto _ : state) {
    TlRtContent content;
    // The last argument is the one difference from BM_ParseTLL_OnePc.
    if (!helper.ParseTLL("bench.tll", "VM001", &content, "", true)) state.SkipWithError("parse");
    benchmark::DoNotOptimize(content.GetSceneCount());
  }
}
BENCHMARK(BM_ParseTLL_AllScreens)->Unit(benchmark::kMillisecond)->Apply(Fixed);

// The floor: pugixml loading the same file, nothing else.
void BM_PugixmlLoadOnly(benchmark::State& state) {
  Setup();
  const std::string path = g_repo + "/bench.tll";
  for (auto _ : state) {
    // Declared inside the loop so that freeing the tree is timed too, as the content's destruction
    // is above.
    pugi::xml_document doc;
    if (!doc.load_file(path.c_str(), pugi::parse_default | pugi::parse_comments))
      state.SkipWithError("load");
    benchmark::DoNotOptimize(doc.first_child());
  }
}
// Finalize looks this run up by its function name as a string; after a rename here alone no ratio
// would be printed.
BENCHMARK(BM_PugixmlLoadOnly)->Unit(benchmark::kMillisecond)->Apply(Fixed);

// Prints the usual table, then the ratios of CPU time against the pugixml run (CPU time
// keeps the ratio steady on a loaded machine).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark.
    for (const Run& r : runs) {
      // Repetitions arrive as several runs under one name, and the last one stands until a median
      // comes. The medians_ check keeps a plain run from replacing a median already stored.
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
    auto base = times_.find("BM_PugixmlLoadOnly");
    // Without a base time, for example when a filter left the pugixml run out, there is nothing to
    // divide by and only the table appears.
    if (base == times_.end() || base->second <= 0) return;
    // The map orders the lines by name, not by run. The times share a unit because all three
    // benchmarks register milliseconds: 12 ms against 3 ms prints 4.00.
    for (const auto& [name, t] : times_)
      if (name != base->first)
        std::printf("ratio %s / BM_PugixmlLoadOnly = %.2f\n", name.c_str(), t / base->second);
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken the library's own flags out of argv, so whatever is left is a mistyped or
  // unknown option.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
