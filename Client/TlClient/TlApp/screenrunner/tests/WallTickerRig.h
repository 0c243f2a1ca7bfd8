#pragma once
// A ticker text layout for the bottom row of a 2x2 wall of real players on tools/wallsim,
// the ticker's band in the players' captures, and what the players' ticker reports on the
// wall's bridge say.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <walldemo/Demo.h>
#include <wallsim/Observer.h>

namespace wallticker {

namespace fs = std::filesystem;

inline fs::path Bin(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

constexpr int kStepPx = 8;  // a "normal" leftward crawl step, in message pixels
constexpr double kStepMs = 25;  // one crawl step every 25 ms

// One screen of the wall in the message file: its id, column and row.
struct Cell {
  const char* id;
  int column, row;
};

// A text layout of one message: the ticker in the bottom sixth of the bottom row's screens
// (640 x 360 each), crawling left at normal speed for a day.
inline void WriteTicker(const fs::path& contents, const std::vector<Cell>& cells) {
  std::time_t t = std::time(nullptr);
  std::tm day{};
  ::localtime_r(&t, &day);
  char start[64];
  std::snprintf(start, sizeof start, "%04d:%02d:%02d-00:00:00", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  fs::create_directories(contents / "wall");
  fs::create_directories(contents / "m1");
  std::ofstream(contents / "wall" / "ticker.tlx")
      << "<?xml version=\"1.0\"?><textcontent id=\"TEXT-1\" version=\"1\"><starttime>" << start
      << "</starttime><messagefiles><filename id=\"m1\">one.xml</filename></messagefiles></textcontent>";
  std::string map;
  for (const Cell& c : cells)
    map += std::string("<screen id=\"") + c.id +
           "\"><resolution><width>640</width><height>360</height></resolution><column>" + std::to_string(c.column) +
           "</column><row>" + std::to_string(c.row) +
           "</row><source><PositionX>0</PositionX><PositionY>0</PositionY><Width>1</Width><Height>1</Height>"
           "</source><destination><PositionX>0</PositionX><PositionY>300</PositionY><Width>640</Width><Height>60"
           "</Height></destination></screen>";
  std::ofstream(contents / "m1" / "one.xml")
      << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<message id=\"m1\" version=\"1\"><wallsize><columns>2"
         "</columns><rows>2</rows></wallsize><position>bottom</position><boundary><width>1280</width><height>720"
         "</height></boundary><resolution><width>640</width><height>360</height></resolution><font><name>Liberation "
         "Sans</name><size>30</size><style>none</style><color>65535</color></font><screenmap>"
      << map
      << "</screenmap><bgcolor>8388608</bgcolor><align>left</align><crawl><direction>left</direction><speed>"
         "normal</speed></crawl><duration>86400000</duration><text><![CDATA[Quarterly figures: north +4.1%, "
         "south -0.7%; gate 12 closes at 18:45; next train to Harbour 19:02 (platform 3), to Ridgeway 19:17; "
         "weather: light rain, 14 degrees, wind WSW 22 km/h; lost & found at desk B; hall 7 opens 08:30, "
         "visitors sign in at reception; the east car park is full, use level -2 of the west one; canteen menu: "
         "lentil soup, grilled trout, apple cake; fire drill on Thursday at 11:00, please follow the wardens]]>"
         "</text></message>\n";
}

// The ticker band of a capture as grey levels, one row of the band after another.
struct Band {
  int w = 0, h = 0;
  std::vector<int> v;
  int At(int x, int y) const { return v[static_cast<size_t>(y) * w + x]; }
};

inline Band TickerBand(const walldemo::Image& cap) {
  const walldemo::Rect r = walldemo::PictureInCapture(cap);
  Band b;
  b.w = r.w;
  const int y0 = r.y + r.h * 302 / 360, y1 = r.y + r.h * 358 / 360;
  b.h = (y1 - y0 + 2) / 3;
  for (int y = y0; y < y1; y += 3)  // every third row tells the text apart well enough
    for (int x = r.x; x < r.x + r.w; ++x) {
      const uint8_t* p = cap.At(x, y);
      b.v.push_back((p[0] + 2 * p[1] + p[2]) / 4);
    }
  return b;
}

// The shift s in [lo, hi] for which a's column x looks most like b's column x + s, over at
// least minOverlap columns; with its mean difference per pixel.
struct Match {
  int shift = 0;
  double err = 1e9;
};
inline Match BestShift(const Band& a, const Band& b, int lo, int hi, int minOverlap) {
  Match best;
  for (int s = lo; s <= hi; ++s) {
    const int x0 = std::max(0, -s), x1 = std::min(a.w, b.w - s);
    if (x1 - x0 < minOverlap) continue;
    long sum = 0;
    for (int y = 0; y < a.h; ++y)
      for (int x = x0; x < x1; ++x) sum += std::abs(a.At(x, y) - b.At(x + s, y));
    const double e = static_cast<double>(sum) / ((x1 - x0) * a.h);
    if (e < best.err) best = {s, e};
  }
  return best;
}

// How much text a band shows: the spread of its grey levels.
inline bool ShowsText(const Band& b) {
  auto [lo, hi] = std::minmax_element(b.v.begin(), b.v.end());
  return *hi - *lo > 80;
}

// A ticker report as it crossed the wall's bridge: who sent it, when, the master it names,
// its crawl count.
struct Report {
  int64_t ns = 0;
  std::string from;
  uint32_t named = 0;  // inet_addr form
  int32_t count = 0;
};
inline std::vector<Report> TickerReports(const std::vector<wallsim::SyncDatagram>& got) {
  constexpr uint16_t kTextPort = 20004;
  constexpr uint8_t kTextSync = 0x86;
  std::vector<Report> out;
  for (const wallsim::SyncDatagram& d : got) {
    if (d.dstPort != kTextPort || d.data.size() != 49 || d.data[0] != kTextSync) continue;
    Report r;
    r.ns = d.ns;
    r.from = wallsim::AddressText(d.src);
    r.named = static_cast<uint32_t>(d.data[29] | d.data[30] << 8 | d.data[31] << 16 |
                                    static_cast<uint32_t>(d.data[32]) << 24);
    r.count = static_cast<int32_t>(d.data[33] | d.data[34] << 8 | d.data[35] << 16 |
                                   static_cast<uint32_t>(d.data[36]) << 24);
    out.push_back(r);
  }
  return out;
}

}  // namespace wallticker
