/*
 * Serves a layout, and usually a ticker, to real wall PCs through a Python wall server that runs
 * as a child process. TakeServeOption fills the options; ServePcs checks them, has the content
 * made and staged, starts the server and drives it with JSON commands. What the PCs answer comes
 * back only through the server's log, which ServePcs polls. It must first learn a node id for each
 * PC, since the offers and the search for reports use it. The layout goes out and is confirmed
 * before the ticker follows.
 */
#include "Serve.h"

#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <thread>

#include "Content.h"
#include "Demo.h"
#include "RunGuard.h"

namespace walldemo {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kControlPort = 51002, kDownloadPort = 51005;

void Say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

// The log is read from the start on each call, so callers keep no position in it. A log that does
// not exist yet gives no lines, which the polling loops take as no answer so far.
std::vector<std::string> LogLines(const fs::path& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The node id a message from `address` carried, once one came.
std::string NodeOf(const fs::path& log, const std::string& address) {
  // The colon closes the address, so one ending in .1 does not match another ending in .12.
  const std::string from = "\"from\": \"" + address + ":";
  for (const std::string& line : LogLines(log)) {
    if (line.find(from) == std::string::npos) continue;
    const size_t at = line.find("\"node\": \"");
    if (at == std::string::npos) continue;
    // The 9 skips the label with its quotes, colon and space; the id is the 12 characters after
    // it.
    std::string node = line.substr(at + 9, 12);
    for (char& c : node) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A short or all-zero id does not count as an answer, and the search goes on with later lines.
    // The first usable id wins.
    if (node.size() == 12 && node != "000000000000") return node;
  }
  return {};
}

// Result reports of one update kind from a node: how many, and whether the last one is Ok.
std::pair<size_t, bool> Reports(const fs::path& log, const std::string& node, bool text) {
  size_t n = 0;
  bool ok = false;
  for (const std::string& line : LogLines(log)) {
    if (line.find("\"hex\": \"0x1012\"") == std::string::npos || line.find("\"node\": \"" + node + "\"") == std::string::npos ||
        line.find(text ? "\"Text Update\"" : "\"Contents Update\"") == std::string::npos)
      continue;
    ++n;
    // Overwritten at each match, so the flag tells of the newest report only. With no match the
    // result is 0 and false, and callers must compare the count to know whether a report is new.
    ok = line.find("[\"Status\", \"Ok\"]") != std::string::npos;
  }
  return {n, ok};
}

}  // namespace

namespace {

constexpr int kScreenW = 1920, kScreenH = 1080;

// Eight decimals keep the cell edges fine enough for grids that do not divide evenly: a third of
// the wall becomes 0.33333333.
std::string Fraction(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.8f", v);
  return text;
}

std::string Px(const char* name, long v) { return "<" + std::string(name) + ">" + std::to_string(v) + "</" + name + ">"; }

std::string Rectangle(const char* name, long x, long y, long w, long h) {
  return "<" + std::string(name) + ">" + Px("PositionX", x) + Px("PositionY", y) + Px("Width", w) + Px("Height", h) +
         "</" + name + ">";
}

// The grid the PCs fill: the one asked for, or one row of them.
std::pair<int, int> GridOf(const ServeOptions& o) {
  // Columns of 0 mean that no grid was asked for; three PCs then stand in a wall of 3 x 1.
  if (o.columns > 0) return {o.columns, o.rows};
  return {static_cast<int>(o.pcs.size()), 1};
}

// "left half", "top right quarter", ... for the cells people name that way; else the cell.
std::string CellName(size_t k, int columns, int rows) {
  // In a 2x2 grid k = 2 gives column 2 % 2 = 0 and row 2 / 2 = 1, so the text reads "column 1 of
  // 2, row 2 of 2 (the bottom left quarter)".
  const int col = static_cast<int>(k) % columns, row = static_cast<int>(k) / columns;
  if (columns == 1 && rows == 1) return "the whole wall";
  std::string at = "column " + std::to_string(col + 1) + " of " + std::to_string(columns) + ", row " +
                   std::to_string(row + 1) + " of " + std::to_string(rows);
  // A side or level has a name only when there are exactly two of them. A 3x2 grid has levels but
  // no sides, so its cells keep the plain column and row text.
  const char* side = columns == 2 ? (col == 0 ? "left" : "right") : nullptr;
  const char* level = rows == 2 ? (row == 0 ? "top" : "bottom") : nullptr;
  if (rows == 1 && side) return at + " (the " + side + " half)";
  if (columns == 1 && level) return at + " (the " + level + " half)";
  if (side && level) return at + " (the " + level + " " + side + " quarter)";
  return at;
}

}  // namespace

const char* const kServeUsage =
    "  --serve A,B,...    no simulated PCs: serve the content to the wall PCs at these addresses\n"
    "                     (VM001, VM002, ...), which run the installed agent and player set up\n"
    "                     with tilora-pcsetup; the wall server listens on --bind ADDR. With\n"
    "                     --content DIR it serves your files, the PCs side by side in their order\n"
    "  --grid CxR         with --serve and --content: the wall is C screens wide and R high, the\n"
    "                     PCs fill it row by row from the top left (2x2: PC 1 top left, PC 2 top\n"
    "                     right, PC 3 bottom left, PC 4 bottom right)\n"
    "  --keep-layout      with --serve and --content: serve the layout and ticker that an earlier\n"
    "                     run wrote into the content folder of --out as they stand (edited)\n";

// Numbers from 1, so k = 0 gives VM001. The layout's MapID, the ticker's screen ids and the offers
// in ServePcs take their ids from here, and must go on doing so to name the same monitor.
std::string ServedMonitor(size_t k) {
  char id[16];
  std::snprintf(id, sizeof id, "VM%03zu", k + 1);
  return id;
}

// Returns how many arguments were used: 1 for a bare switch, 2 for an option with its value, 0
// when the option is not one of these. With -1 the reason is in *err.
int TakeServeOption(const std::string& arg, const char* value, ServeOptions* o, std::string* err) {
  if (arg == "--keep-layout") {
    o->keepLayout = true;
    return 1;
  }
  if (arg != "--serve" && arg != "--bind" && arg != "--grid") return 0;
  if (value == nullptr) {
    *err = arg + " needs a value";
    return -1;
  }
  if (arg == "--bind") {
    o->bind = value;
    return 2;
  }
  if (arg == "--serve") {
    // Takes one address a turn off the front of the list. "A,B," gives A and B, as nothing is left
    // after the last comma, but an empty entry before a comma is refused. An empty value adds no
    // PC at all, and ServePcs then turns the run down. A repeated --serve adds to the list.
    for (std::string rest = value; !rest.empty();) {
      const size_t comma = rest.find(',');
      const std::string pc = rest.substr(0, comma);
      // Each goes into the server's commands as it stands: an IPv4 address and nothing else.
      in_addr a{};
      if (pc.empty() || ::inet_pton(AF_INET, pc.c_str(), &a) != 1) {
        *err = "--serve takes the PCs' IPv4 addresses separated by commas" + (pc.empty() ? "" : ", not \"" + pc + "\"");
        return -1;
      }
      o->pcs.push_back(pc);
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    return 2;
  }
  // --grid CxR: columns by rows.
  char* end = nullptr;
  // For "3x2" the first call gives 3 and stops at the x, the second gives 2 and stops at the end
  // of the text.
  const long c = std::strtol(value, &end, 10);
  long r = 0;
  if (end != value && (*end == 'x' || *end == 'X')) {
    const char* rows = end + 1;
    r = std::strtol(rows, &end, 10);
    // "3x" has no digits after the x. Setting r to 0 sends it to the range check below, which also
    // catches a plain "3", where r was never read.
    if (end == rows) r = 0;
  }
  // The test on *end refuses trailing text such as "2x2a". The limit of 16 each way also keeps the
  // later products of columns, rows and pixels small.
  if (c < 1 || r < 1 || c > 16 || r > 16 || *end != '\0') {
    *err = "--grid takes COLUMNSxROWS, for example 2x2";
    return -1;
  }
  o->columns = static_cast<int>(c);
  o->rows = static_cast<int>(r);
  return 2;
}

// Builds the layout text in the order monitors, files, media groups, scenes. The parts refer to
// each other by number: a scene's McID names a media group, and a screen's MON id names a monitor.
// The wall keeps the full size of the grid even when fewer PCs fill it. Columns and rows must be
// at least 1, as both are divided by.
std::string GridLayout(const std::vector<PlayItem>& items, size_t pcs, int columns, int rows, const fs::path& content) {
  const long wallW = static_cast<long>(columns) * kScreenW, wallH = static_cast<long>(rows) * kScreenH;
  std::string x = "<?xml version='1.0' encoding='utf-8'?>\n<Content id=\"" + std::string(kLayoutId) +
                  "\" version=\"3\"><Name>Your content</Name><FileID>wall</FileID><NaturalFill>False</NaturalFill>"
                  "<RegularForm width=\"" + std::to_string(columns) + "\" height=\"" + std::to_string(rows) +
                  "\">True</RegularForm><Boundary>" + Px("Width", wallW) + Px("Height", wallH) +
                  "</Boundary><WallID>1</WallID><MonitorMap>";
  // Monitor k: the PC at position k of the list, its cell of the grid filled row by row.
  for (size_t k = 0; k < pcs; ++k) {
    // The third PC of a 2x2 grid (k = 2) lands in column 0, row 1, so its monitor sits at x 0, y
    // 1080 on a wall of 3840 x 2160.
    const long col = static_cast<long>(k) % columns, row = static_cast<long>(k) / columns;
    x += "<Monitor><Model><Name>P</Name><Resolution>" + Px("Width", kScreenW) + Px("Height", kScreenH) +
         "</Resolution><PanelSize><Width>1</Width><Height>1</Height></PanelSize><BezelSize><LeftRight>0</LeftRight>"
         "<TopBottom>0</TopBottom></BezelSize></Model><ID>MON-" + std::to_string(k + 1) + "</ID><MapID>" +
         ServedMonitor(k) + "</MapID>" + Px("PositionX", col * kScreenW) + Px("PositionY", row * kScreenH) +
         Px("Width", kScreenW) + Px("Height", kScreenH) + "<Angle>0</Angle></Monitor>";
  }
  x += "</MonitorMap><FileItems>";
  for (const PlayItem& it : items) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(content / it.name, ec);
    if (ec) continue;
    // The FileID is derived from the name, here and in the media groups below, so a group's source
    // leads back to this entry. Name changes must reach both places.
    x += "<FileItem FileID=\"" + MediaFileId(it.name) + "\" FileHashValue=\"" + FileHash(content / it.name) +
         "\" FileSize=\"" + std::to_string(size) + "\"><![CDATA[" + it.name + "]]></FileItem>";
  }
  x += "</FileItems>";
  // Group k plays file k over the whole wall.
  for (size_t k = 0; k < items.size(); ++k) {
    const PlayItem& it = items[k];
    const std::string ms = std::to_string(it.ms);
    // The id k + 1 is the one scene k + 1 puts in its McID. Clip start and end are written for
    // videos only and span the whole play time.
    x += "<MediaContents id=\"" + std::to_string(k + 1) + "\"><Name>g" + std::to_string(k + 1) +
         "</Name><Size>1</Size><Z-Order>0</Z-Order>" + Rectangle("Resolution", 0, 0, wallW, wallH) +
         "<MediaSource name=\"m\" type=\"" + (it.video ? "Video" : "Image") + "\" typeGUID=\"g-" +
         std::to_string(100 + k) + "\"><Filename FileID=\"" + MediaFileId(it.name) + "\"><![CDATA[" + it.name +
         "]]></Filename><StartTime>0</StartTime><Duration>" + ms + "</Duration>" +
         (it.video ? "<ClipStart>0</ClipStart><ClipEnd>" + ms + "</ClipEnd>" : std::string()) +
         "</MediaSource></MediaContents>";
  }
  x += "<SceneSize>" + std::to_string(items.size()) + "</SceneSize>";
  // Scene k shows group k; every monitor its cell of it. A video's screens start and stop
  // together across the wall: a sync group of their own.
  for (size_t k = 0; k < items.size(); ++k) {
    const std::string no = std::to_string(k + 1), ms = std::to_string(items[k].ms);
    // Built from the item's position so that no two videos share a group: picture, video, picture
    // give -1, 2, -1.
    const int syncGroup = items[k].video ? static_cast<int>(k) + 1 : -1;
    x += "<Scene no=\"" + no + "\" name=\"s" + no + "\"><PlayTime>" + ms +
         "</PlayTime><Hide>FALSE</Hide><Continue>FALSE</Continue><ScreenSize>" + std::to_string(pcs) + "</ScreenSize>";
    // Source is the part of the wall picture this monitor shows, as fractions; Destination is its
    // full screen. For the third PC of a 2x2 grid the source is x 0, y 0.5, width 0.5, height 0.5.
    for (size_t m = 0; m < pcs; ++m) {
      const int col = static_cast<int>(m) % columns, row = static_cast<int>(m) / columns;
      x += "<Screen name=\"s\" duration=\"" + ms + "\"><ID>MON-" + std::to_string(m + 1) +
           "</ID><Z-Order>0</Z-Order><StartTime>0</StartTime><Duration>" + ms + "</Duration><McID>" + no +
           "</McID><SyncGroupId>" + std::to_string(syncGroup) + "</SyncGroupId>" +
           Rectangle("Resolution", 0, 0, wallW, wallH) + "<Angle>0</Angle><Source><PositionX>" +
           Fraction(static_cast<double>(col) / columns) + "</PositionX><PositionY>" +
           Fraction(static_cast<double>(row) / rows) + "</PositionY><Width>" + Fraction(1.0 / columns) +
           "</Width><Height>" + Fraction(1.0 / rows) + "</Height></Source>" +
           Rectangle("Destination", 0, 0, kScreenW, kScreenH) + "</Screen>";
    }
    x += "</Scene>";
  }
  return x + "</Content>\n";
}

// Writes two files: the ticker with its start time, and the message it names, which holds the text
// and the screens that show it. The text goes into a CDATA section as it stands, so it must not
// contain the sequence that ends one.
bool MakeGridTicker(const fs::path& content, size_t pcs, int columns, int rows, const std::string& text) {
  // Times are the players' local time: from an hour ago for two days.
  std::time_t t = std::time(nullptr) - 3600;
  std::tm from{};
  ::localtime_r(&t, &from);
  char start[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  std::snprintf(start, sizeof start, "%04d:%02d:%02d-%02d:%02d:%02d", from.tm_year + 1900, from.tm_mon + 1,
                from.tm_mday, from.tm_hour, from.tm_min, from.tm_sec);
  // The result is not looked at here: if the folder cannot be made, the streams below fail to open
  // and the return value tells.
  std::error_code ec;
  fs::create_directories(content, ec);
  std::ofstream layout(content / kTickerName);
  layout << "<?xml version=\"1.0\"?><textcontent id=\"" << kTickerId << "\" version=\"1\"><starttime>" << start
         << "</starttime><messagefiles><filename id=\"" << kMessageId << "\">" << kMessageName
         << "</filename></messagefiles></textcontent>";
  layout.close();
  // A band along the bottom of each screen of the bottom row, in message pixels of 640 x 360
  // a screen: white on dark blue.
  std::string map;
  for (int col = 0; col < columns; ++col) {
    // The bottom row starts at (rows - 1) * columns. With three PCs in a 2x2 grid, k = 2 gets a
    // band and k = 3 ends the loop, since that cell has no PC.
    const size_t k = static_cast<size_t>(rows - 1) * columns + col;
    if (k >= pcs) break;
    // The band starts at the quarter height less its own height, so its lower edge meets the
    // bottom of the screen.
    map += "<screen id=\"" + ServedMonitor(k) + "\"><resolution><width>" + std::to_string(kQuarterW) +
           "</width><height>" + std::to_string(kQuarterH) + "</height></resolution><column>" + std::to_string(col) +
           "</column><row>" + std::to_string(rows - 1) +
           "</row><source><PositionX>0</PositionX><PositionY>0</PositionY><Width>1</Width><Height>1</Height>"
           "</source><destination><PositionX>0</PositionX><PositionY>" + std::to_string(kQuarterH - kTickerBandH) +
           "</PositionY><Width>" + std::to_string(kQuarterW) + "</Width><Height>" + std::to_string(kTickerBandH) +
           "</Height></destination></screen>";
  }
  std::ofstream msg(content / kMessageName);
  msg << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<message id=\"" << kMessageId
      << "\" version=\"1\"><wallsize><columns>" << columns << "</columns><rows>" << rows
      << "</rows></wallsize><position>bottom</position><boundary><width>" << columns * kQuarterW << "</width><height>"
      << rows * kQuarterH << "</height></boundary><resolution><width>" << kQuarterW << "</width><height>" << kQuarterH
      << "</height></resolution><font><name>Liberation Sans</name><size>26</size><style>none</style><color>16777215"
         "</color></font><screenmap>"
      << map
      << "</screenmap><bgcolor>8388608</bgcolor><align>left</align><crawl><direction>left</direction><speed>normal"
         "</speed></crawl><duration>172800000</duration><text><![CDATA["
      << text << "]]></text></message>\n";
  msg.close();
  // Tested after both closes, because buffered text may reach the disk only then and a failed
  // flush shows in the stream's state.
  return layout && msg;
}

namespace {

// The content of a run: the user's files laid out on the grid, or the demonstration's.
// Fills *offered with what the server offers; false after saying why.
bool MakeServedContent(const ServeOptions& o, const fs::path& content, bool* ticker,
                       std::vector<OfferedFile>* offered, const std::atomic<bool>& stop) {
  const size_t n = o.pcs.size();
  std::string err;
  // Filled only with the user's files; for the demonstration's own content it goes to
  // StageServerFiles empty.
  std::vector<std::string> media;
  *ticker = true;
  if (o.content) {
    const auto [columns, rows] = GridOf(o);
    Say("reading your content in " + o.content->string());
    UserContent user;
    // The stop flag is passed along so that a long read can be broken off; afterwards it also
    // decides which of the two messages is shown.
    if (!LoadUserContent(*o.content, content, &user, &err, &stop)) {
      Say(stop ? "stopped (interrupted) while reading your content" : "failed: --content: " + err);
      return false;
    }
    int videos = 0, ms = 0;
    for (const PlayItem& it : user.items) videos += it.video, ms += it.ms, media.push_back(it.name);
    // The time of a pass is rounded up to whole seconds: 12500 ms is reported as 13 s.
    Say("your content: " + std::to_string(videos) + " videos and " + std::to_string(user.items.size() - videos) +
        " pictures, " + std::to_string((ms + 999) / 1000) + " s a pass, one after the other across the wall of " +
        std::to_string(columns) + " x " + std::to_string(rows) + " screens");
    for (size_t i = 0; i < user.items.size(); ++i) Say("  " + user.origin[i] + " as " + user.items[i].name);
    for (const std::string& note : user.notes) Say("  left out " + note);
    std::error_code ec;
    // Nothing is written in this case, so the edits survive. The ticker counts as present only if
    // both of its files are there, since one names the other.
    if (o.keepLayout) {
      // The layout and ticker an earlier run wrote, as the user edited them.
      *ticker = fs::exists(content / kTickerName, ec) && fs::exists(content / kMessageName, ec);
      Say("serving " + (content / kLayoutName).string() + (*ticker ? " and its ticker" : " (no ticker)") +
          " as they stand");
    } else {
      std::ofstream f(content / kLayoutName);
      f << GridLayout(user.items, n, columns, rows, content);
      // Closed before the test so that an error while flushing is seen too.
      f.close();
      if (!f) {
        Say("failed: cannot write " + (content / kLayoutName).string());
        return false;
      }
      // The ticker crawls along the bottom row; a grid whose bottom row no PC shows has none.
      *ticker = static_cast<size_t>(rows - 1) * columns < n;
    }
    // Two PCs in a 2x2 grid leave the bottom row empty: its first cell is 2, which is not below 2,
    // so *ticker is already false here. A kept ticker is never rewritten.
    if (!o.keepLayout && *ticker && !MakeGridTicker(content, n, columns, rows,
                                   "Your own content on the wall: " + std::to_string(videos) + " videos and " +
                                       std::to_string(user.items.size() - videos) +
                                       " pictures, one after the other across every screen, every PC in step.")) {
      Say("failed: cannot write the ticker in " + content.string());
      return false;
    }
    if (!o.keepLayout && !*ticker) Say("no PC shows the bottom row of the grid: no ticker");
  } else {
    Say("making content: " + std::to_string(kCodedPictures) + " coded pictures, a grid picture and a ticker");
    LayoutOptions layout;
    // The option is in seconds, the layout in milliseconds.
    layout.firstMs = o.seconds * 1000;
    layout.onePc = n == 1;
    layout.content = content;
    if (!MakePicture(content / "grid.bmp") || !MakeTicker(content, n == 1) || !MakeCodedPictures(content)) {
      Say("failed: cannot make the content in " + content.string() + (DiskFull(o.out).empty() ? "" : ": " + DiskFull(o.out)));
      return false;
    }
    std::ofstream f(content / kLayoutName);
    f << WallLayout(layout);
    f.close();
    if (!f) {
      Say("failed: cannot write " + (content / kLayoutName).string());
      return false;
    }
  }
  *offered = StageServerFiles(content, o.out / "server", &err, media);
  // An empty list is how staging reports failure; the reason is then in err.
  if (offered->empty()) {
    Say("failed: cannot lay out the server's files: " + err);
    return false;
  }
  return true;
}

}  // namespace

// Returns 0 when the PCs have reported what was sent, 1 when something failed on the way, 2 when
// the options do not fit together and 130 when the stop flag ended the run. The option checks come
// before anything is deleted or written, so a refused run leaves the output folder as it was.
int ServePcs(const ServeOptions& o, const std::atomic<bool>& stop) {
  const size_t n = o.pcs.size();
  const size_t most = o.content ? 16 : 4;
  if (n == 0 || n > most) {
    Say("failed: --serve takes one to " + std::to_string(most) + " PC addresses" +
        (o.content ? "" : " (up to 16 with --content)"));
    return 2;
  }
  if (o.columns > 0 && !o.content) {
    Say("failed: --grid places your content (--content); the demonstration has its own 2x2 layout");
    return 2;
  }
  // Five PCs do not fit a 2x2 grid: the fifth would get row 2 of a wall with only rows 0 and 1.
  // Without --grid the row is as long as the list.
  if (o.columns > 0 && static_cast<size_t>(o.columns) * o.rows < n) {
    Say("failed: --grid " + std::to_string(o.columns) + "x" + std::to_string(o.rows) + " has room for " +
        std::to_string(o.columns * o.rows) + " PCs, not " + std::to_string(n));
    return 2;
  }
  const fs::path content = o.out / "content";
  std::error_code ec;
  // Checked before the clean-up and before the server starts, as there is nothing to fall back on
  // without a layout.
  if (o.keepLayout && (!o.content || !fs::exists(content / kLayoutName, ec))) {
    Say("failed: --keep-layout serves the layout an earlier run with --content wrote in " + content.string() +
        (o.content ? ", and there is none" : "; give --content DIR too"));
    return 2;
  }
  // Made afresh: files left by an earlier run in this folder would be offered with this one's
  // (a kept layout's folder keeps its layout and ticker; its media are copied again).
  if (!o.keepLayout) fs::remove_all(content, ec);
  // The staged copies are remade even for a kept layout, so the server's folder reflects the
  // content folder as it is now.
  fs::remove_all(o.out / "server", ec);
  fs::create_directories(content, ec);
  bool ticker = true;
  std::vector<OfferedFile> offered;
  if (!MakeServedContent(o, content, &ticker, &offered, stop)) return stop ? 130 : 1;
  const fs::path log = o.out / "wallserver.jsonl";
  // NodeOf and Reports search the whole log, so lines of an earlier run would pass for answers to
  // this one.
  fs::remove(log, ec);
  std::unique_ptr<Program> server = Program::Start(
      "", {"python3", o.serverScript.string(), "--bind", o.bind, "--control-port", std::to_string(kControlPort),
           "--download-port", std::to_string(kDownloadPort), "--files", (o.out / "server").string(), "--log", log.string(),
           "--oper-mode", "Scene Control"},
      {}, o.out, o.out / "wallserver.out", true);
  // The server must have announced itself before any command is sent; on failure its own output is
  // shown as the reason.
  if (!server || !server->WaitOutput("READY", 30s)) {
    Say("failed: the wall server did not start on " + o.bind + ":\n" + (server ? server->Output() : std::string()));
    return 1;
  }
  Say("wall server on " + o.bind + " (control " + std::to_string(kControlPort) + ", downloads " +
      std::to_string(kDownloadPort) + "), log " + log.string());
  // Each PC's agent answers a state request; its report names its node id.
  std::vector<std::string> nodes(n);
  // Each pass looks in the log first and asks again only those PCs that have not answered.
  // Repeating the request matters because UDP may lose either message. After 60 s each silent PC
  // is named, not just the first.
  for (auto end = std::chrono::steady_clock::now() + 60s;;) {
    size_t known = 0;
    for (size_t i = 0; i < n; ++i) {
      if (nodes[i].empty()) nodes[i] = NodeOf(log, o.pcs[i]);
      if (nodes[i].empty())
        server->Send("{\"cmd\": \"udp\", \"to\": \"" + o.pcs[i] + "\", \"port\": " + std::to_string(kControlPort) +
                     ", \"id\": \"0x1001\"}");
      known += !nodes[i].empty();
    }
    if (known == n) break;
    if (stop) return 130;
    if (std::chrono::steady_clock::now() > end) {
      for (size_t i = 0; i < n; ++i)
        if (nodes[i].empty())
          Say("failed: no state report from the agent at " + o.pcs[i] +
              " (is tilora-agent running there, pointed at " + o.bind + " with tilora-pcsetup, and the ports open?)");
      return 1;
    }
    std::this_thread::sleep_for(1s);
  }
  // Which part of the wall each PC shows.
  for (size_t i = 0; i < n; ++i) {
    std::string part;
    if (o.content) {
      const auto [columns, rows] = GridOf(o);
      part = ": " + CellName(i, columns, rows);
    } else if (n == 1) {
      part = ": the whole layout";
    }
    Say("PC " + std::to_string(i + 1) + " at " + o.pcs[i] + ": node " + nodes[i] + ", monitor " + ServedMonitor(i) + part);
  }
  // False is the layout, true the ticker. The ticker's turn comes only once the layout has been
  // reported by the whole list of PCs.
  for (bool text : {false, true}) {
    if (text && !ticker) break;
    std::vector<size_t> before(n);
    for (size_t i = 0; i < n; ++i) {
      // Counted before the offer goes out, so that only reports arriving after it are taken as
      // answers. If 2 are logged now, the third is the one awaited.
      before[i] = Reports(log, nodes[i], text).first;
      // The server gets the offer first and only then sends the PC its message, so the offer is in
      // place when the PC reacts.
      server->Send(std::string("{\"cmd\": \"offer\", \"kind\": \"") + (text ? "text" : "contents") + "\", \"vmid\": \"" +
                   ServedMonitor(i) + "\", \"id\": \"" + (text ? kTickerId : kLayoutId) + "\", \"filename\": \"" +
                   (text ? kTickerName : kLayoutName) + "\", \"scene\": 1, \"node\": \"" + nodes[i] + "\"}");
      server->Send("{\"cmd\": \"udp\", \"to\": \"" + o.pcs[i] + "\", \"port\": " + std::to_string(kControlPort) +
                   (text ? ", \"id\": \"0x1006\", \"object\": \"Text Update\", \"attrs\": [[\"Text ID\", \"" +
                               std::string(kTickerId) + "\"]]}"
                         : ", \"id\": \"0x1014\"}"));
    }
    for (auto end = std::chrono::steady_clock::now() + 180s;;) {
      size_t done = 0;
      for (size_t i = 0; i < n; ++i) {
        const auto [count, ok] = Reports(log, nodes[i], text);
        // A new report that is not Ok ends the run at once instead of waiting out the 180 s.
        if (count > before[i] && !ok) {
          Say("failed: PC " + std::to_string(i + 1) + " reported the " + (text ? "ticker" : "layout") + " update failed");
          return 1;
        }
        done += count > before[i];
      }
      // Looked at before the stop flag and the deadline, so a round that has just completed still
      // counts.
      if (done == n) break;
      if (stop) return 130;
      if (std::chrono::steady_clock::now() > end) {
        Say(std::string("failed: not every PC reported the ") + (text ? "ticker" : "layout") + " downloaded within 180 s");
        return 1;
      }
      std::this_thread::sleep_for(200ms);
    }
    Say(std::string(text ? "ticker" : "layout") + ": downloaded and reported by all " + std::to_string(n) + " PCs");
  }
  // Reached only after the rounds above have ended with a report from each PC, or without a ticker
  // round when there is none.
  Say(std::string("done: every PC has the layout") + (ticker ? " and the ticker" : "") + "; their players play " +
      (ticker ? "them" : "it"));
  return 0;
}

}  // namespace walldemo
