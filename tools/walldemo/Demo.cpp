// The demonstration wall's content, layout, ticker and settings, and the wall of players
// on simulated PCs (or this host) with their captures.
#include "Demo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <turbojpeg.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <hostkit/RegHandler.h>
#include <pipepost/IPCHandler.h>
#include <settingstore/CConfigManager.h>
#include <settingstore/DefaultConfig.h>
#include <wireparse/MessageControl.h>
#include <wireparse/TiloraParser.h>
#include <platform/Time.h>
#include <WindowTitles.h>

namespace walldemo {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint8_t kBackground[3] = {32, 32, 48};
constexpr uint8_t kBar[3] = {240, 200, 0};
// The UDP port on a PC's own address that Play sends its message to.
constexpr int kSceneCtrlPort = 51007;
constexpr int kCaptureCommand = 3952;  // the agent's capture-screen request to the player

// Points with the same x + y get the same answer, so the bars are diagonals. x and y count over
// the whole wall, not over one PC's share, so a bar runs on across the seams. One step of n shifts
// the pattern by kBarSpeed. Adding kBarPeriod and taking the remainder again keeps the result at
// zero or above: a plain % of a negative sum is negative and would pass as less than kBarWidth.
bool InBar(int x, int y, int n) { return ((x + y + kBarSpeed * n) % kBarPeriod + kBarPeriod) % kBarPeriod < kBarWidth; }

// The rectangle is clipped to the picture, so one that lies partly or wholly outside writes only
// the pixels that exist, or none. DrawCode relies on it for the margin around its box.
void Fill(Image& img, int x0, int y0, int w, int h, const uint8_t c[3]) {
  for (int y = std::max(0, y0); y < std::min(img.h, y0 + h); ++y)
    for (int x = std::max(0, x0); x < std::min(img.w, x0 + w); ++x) std::memcpy(img.At(x, y), c, 3);
}

// The code on a black box: a white marker block, kCodeBits blocks (most significant first)
// and an odd-parity block, so a black or blank picture never reads as a frame.
void DrawCode(Image& img, int x0, int y0, int n) {
  static const uint8_t black[3] = {0, 0, 0}, white[3] = {255, 255, 255};
  // The box is wider than the blocks: 8 pixels on every side, and room for the marker and the
  // parity block besides the kCodeBits data blocks. It is drawn first, as the white blocks go on
  // top and a zero bit is simply left black.
  Fill(img, x0 - 8, y0 - 8, (kCodeBits + 2) * kCodeBlock + 16, kCodeBlock + 16, black);
  Fill(img, x0, y0, kCodeBlock, kCodeBlock, white);
  // Starting at 1 makes the white blocks among data and parity an odd number. For n = 5 (binary
  // 101) the two set bits turn parity to 0 and back to 1, so the parity block is white and three
  // blocks are lit. For n = 0 the parity block alone is lit.
  int parity = 1;
  for (int b = 0; b < kCodeBits; ++b) {
    // Block b holds bit kCodeBits - 1 - b, so the highest bit stands next to the marker. Bits of n
    // above kCodeBits are not drawn: larger frame numbers start again from zero in the code.
    int bit = (n >> (kCodeBits - 1 - b)) & 1;
    parity ^= bit;
    if (bit) Fill(img, x0 + (b + 1) * kCodeBlock, y0, kCodeBlock, kCodeBlock, white);
  }
  if (parity) Fill(img, x0 + (kCodeBits + 1) * kCodeBlock, y0, kCodeBlock, kCodeBlock, white);
}


// Quotes s as one word for the shell, which MakeVideo's popen goes through. Nothing is special
// inside single quotes but the quote itself, so each one closes the string, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'.
std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string MonitorXml(int k, const LayoutOptions& o) {
  // Monitors are numbered row by row. With two cells a side, k = 1 is the top right one and k = 3
  // the bottom right, placed at (monitorW, monitorH). ScreenXml numbers them in the same way, and
  // its MON- ids must match the ones made here.
  const int col = k % o.cells, row = k / o.cells;
  const std::string w = std::to_string(o.monitorW), h = std::to_string(o.monitorH);
  return "<Monitor><Model><Name>P</Name><Resolution><Width>" + w + "</Width><Height>" + h + "</Height></Resolution>"
         "<PanelSize><Width>1</Width><Height>1</Height></PanelSize><BezelSize><LeftRight>0</LeftRight>"
         "<TopBottom>0</TopBottom></BezelSize></Model><ID>MON-" + std::to_string(k + 1) + "</ID><MapID>" + MapId(k) +
         "</MapID><PositionX>" + std::to_string(col * o.monitorW) + "</PositionX><PositionY>" +
         std::to_string(row * o.monitorH) + "</PositionY><Width>" + w + "</Width><Height>" + h +
         "</Height><Angle>0</Angle></Monitor>";
}

// k < 0: the one monitor of a one-PC wall, showing the whole layout.
std::string ScreenXml(int k, int mcId, int ms, int syncGroup, const LayoutOptions& o) {
  const int col = k % o.cells, row = k / o.cells;
  // A monitor's part of the picture is given in fractions of the whole. With two cells a side, k =
  // 1 gets x 0.5, y 0 and half the width and height.
  const double share = 1.0 / o.cells;
  char src[200];
  if (k < 0)
    std::snprintf(src, sizeof src, "<PositionX>0</PositionX><PositionY>0</PositionY><Width>1</Width><Height>1</Height>");
  else
    std::snprintf(src, sizeof src,
                  "<PositionX>%.6f</PositionX><PositionY>%.6f</PositionY><Width>%.6f</Width><Height>%.6f</Height>",
                  col * share, row * share, share, share);
  // Only after the source is chosen: the one monitor of a one-PC wall comes in as k = -1 and is
  // named MON-1 from here on, the id MonitorXml gives its first monitor.
  k = std::max(k, 0);
  const int wallW = o.cells * o.monitorW, wallH = o.cells * o.monitorH;
  return "<Screen name=\"s\" duration=\"" + std::to_string(ms) + "\"><ID>MON-" + std::to_string(k + 1) +
         "</ID><Z-Order>0</Z-Order><StartTime>0</StartTime><Duration>" + std::to_string(ms) + "</Duration><McID>" +
         std::to_string(mcId) + "</McID><SyncGroupId>" + std::to_string(syncGroup) +
         "</SyncGroupId><Resolution><PositionX>0</PositionX><PositionY>0</PositionY><Width>" + std::to_string(wallW) +
         "</Width><Height>" + std::to_string(wallH) + "</Height></Resolution><Angle>0</Angle><Source>" + src +
         "</Source><Destination><PositionX>0</PositionX><PositionY>0</PositionY><Width>" + std::to_string(o.monitorW) +
         "</Width><Height>" + std::to_string(o.monitorH) + "</Height></Destination></Screen>";
}

std::string SourceXml(int id, const char* type, const std::string& file, int ms) {
  // The FileID comes from the file's name alone, so it agrees with the FileItems of the layout and
  // with the folders StageServerFiles and SeedPc put the file in.
  std::string x = "<MediaSource name=\"m\" type=\"" + std::string(type) + "\" typeGUID=\"g-" + std::to_string(id) +
                  "\"><Filename FileID=\"" + MediaFileId(file) + "\"><![CDATA[" + file + "]]></Filename><StartTime>0</StartTime><Duration>" +
                  std::to_string(ms) + "</Duration>";
  // A video also names the clip to play, from its start for the same ms as the source's duration.
  // Pictures have no clip.
  if (std::string(type) == "Video") x += "<ClipStart>0</ClipStart><ClipEnd>" + std::to_string(ms) + "</ClipEnd>";
  return x + "</MediaSource>";
}

std::string GroupXml(int id, const std::vector<std::string>& sources, const LayoutOptions& o) {
  // The id is the number a screen's McID refers to, and Size must be the number of sources that
  // follow. The resolution is that of the whole wall, as a group is laid out once and each screen
  // cuts its share from it.
  std::string x = "<MediaContents id=\"" + std::to_string(id) + "\"><Name>g" + std::to_string(id) + "</Name><Size>" +
                  std::to_string(sources.size()) + "</Size><Z-Order>0</Z-Order><Resolution><PositionX>0</PositionX>"
                  "<PositionY>0</PositionY><Width>" + std::to_string(o.cells * o.monitorW) + "</Width><Height>" +
                  std::to_string(o.cells * o.monitorH) + "</Height></Resolution>";
  for (const std::string& s : sources) x += s;
  return x + "</MediaContents>";
}

// Held by AskCapture from setting the prefix until its message is sent, so that two threads asking
// different PCs cannot send to each other's bus.
std::mutex g_busLock;  // the bus prefix is a process-wide setting

}  // namespace

// Counts from one with three digits: k = 0 is VM001 and k = 3 is VM004. Play addresses its message
// with the same id, and MakeTicker writes VM001, VM003 and VM004 out by hand, so a change of the
// form has to reach them too.
std::string MapId(int k) {
  char id[16];
  std::snprintf(id, sizeof id, "VM%03d", k + 1);
  return id;
}

// Draws frame n of the whole wall from n alone, so the video and the coded pictures show the same
// thing for the same number. The bars come first and the codes over them, one in each of the cells
// x cells parts, so that each PC's capture carries the frame number by itself.
Image VideoFrame(int n, int cells) {
  Image img{kVideoW, kVideoH, std::vector<uint8_t>(static_cast<size_t>(kVideoW) * kVideoH * 3)};
  for (int y = 0; y < kVideoH; ++y)
    for (int x = 0; x < kVideoW; ++x) std::memcpy(img.At(x, y), InBar(x, y, n) ? kBar : kBackground, 3);
  for (int q = 0; q < cells * cells; ++q)
    DrawCode(img, CellOrigin(q % cells, cells, kVideoW) + kCodeX, CellOrigin(q / cells, cells, kVideoH) + kCodeY, n);
  return img;
}

// Pipes raw RGB frames into a gst-launch-1.0 process that encodes them. The frame size, format and
// rate in the command must match what VideoFrame yields, since the raw stream has no header to
// tell them. The file is written under a .part name and renamed at the end, so the final name does
// not appear for a video that failed half way.
bool MakeVideo(const fs::path& file, int frames, std::string* err, int cells) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::string cmd = "gst-launch-1.0 -q fdsrc fd=0 ! rawvideoparse format=rgb width=" + std::to_string(kVideoW) +
                    " height=" + std::to_string(kVideoH) + " framerate=" + std::to_string(kFps) +
                    "/1 ! videoconvert ! video/x-raw,format=I420 ! x264enc speed-preset=ultrafast key-int-max=" +
                    std::to_string(kFps) + " bframes=0 ! h264parse ! mp4mux ! filesink location=" +
                    Q(file.string() + ".part");
  FILE* p = ::popen(cmd.c_str(), "w");
  if (p == nullptr) {
    if (err) *err = "cannot start gst-launch-1.0";
    return false;
  }
  bool ok = true;
  for (int n = 0; n < frames && ok; ++n) {
    Image f = VideoFrame(n, cells);
    // A short write means the encoder no longer takes frames; the loop ends there, and the exit
    // status from pclose below tells more about the cause.
    ok = std::fwrite(f.rgb.data(), 1, f.rgb.size(), p) == f.rgb.size();
  }
  // pclose also waits for the encoder to finish the file. The rename must come after it, and a
  // nonzero status counts as failure even when all frames were taken.
  int rc = ::pclose(p);
  if (!ok || rc != 0) {
    if (err) {
      *err = "gst-launch-1.0 could not encode the video (";
      *err += rc == -1 ? std::string("not run") : WIFEXITED(rc) ? "exit status " + std::to_string(WEXITSTATUS(rc))
                                                  : "killed by signal " + std::to_string(WTERMSIG(rc));
      *err += !ok ? ", it stopped taking frames" : "";
      *err += "); scripts/setup checks that it and its x264enc run";
    }
    return false;
  }
  fs::rename(file.string() + ".part", file, ec);
  if (ec && err) *err = ec.message();
  return !ec;
}

bool WriteBmp(const fs::path& file, const Image& img) {
  // BMP rows are padded to a multiple of four bytes. A width of 5 has 15 bytes of pixels and a
  // stride of 16, so one zero byte is added to each row; a width of 1280 needs none.
  const int stride = (img.w * 3 + 3) & ~3;
  std::vector<uint8_t> b = {'B', 'M'};
  // BMP numbers are little-endian: the bytes are pushed lowest first, whatever the order of the
  // machine.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  const uint32_t size = static_cast<uint32_t>(stride) * img.h;
  // The comma operator runs these calls from left to right, which puts the fields in header order.
  // The pixels start at byte 54, after the 14 bytes of the file header (the two letters included)
  // and the 40 of the info header.
  u32(54 + size), u32(0), u32(54), u32(40), u32(img.w), u32(img.h), u16(1), u16(24), u32(0), u32(size), u32(2835),
      u32(2835), u32(0), u32(0);
  // A positive height in the header means the bottom row comes first, so the rows are written
  // upwards, and each pixel as blue, green, red.
  for (int y = img.h - 1; y >= 0; --y) {
    for (int x = 0; x < img.w; ++x) {
      const uint8_t* p = img.At(x, y);
      b.insert(b.end(), {p[2], p[1], p[0]});
    }
    b.resize(b.size() + (stride - img.w * 3), 0);
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

Image GridPicture() {
  Image img{kVideoW, kVideoH, std::vector<uint8_t>(static_cast<size_t>(kVideoW) * kVideoH * 3)};
  for (int y = 0; y < kVideoH; ++y)
    for (int x = 0; x < kVideoW; ++x) {
      const bool line = x % 80 == 0 || y % 80 == 0;
      // Picks the tint of the quarter the pixel lies in, row by row. With quarters of 640 x 360,
      // the pixel (700, 400) gives 1 * 2 + 1 = 3, the bottom right one.
      const uint8_t* c = kGridTint[(y / kQuarterH) * 2 + x / kQuarterW];
      uint8_t* p = img.At(x, y);
      for (int k = 0; k < 3; ++k) p[k] = line ? 255 : c[k];
    }
  return img;
}

bool MakePicture(const fs::path& file) { return WriteBmp(file, GridPicture()); }

std::string CodedPictureName(int k) { return "frame" + std::to_string(k) + ".bmp"; }

// Picture k shows the video frame CodedPictureFrame(k) with its code, so a capture of it is read
// by the same ReadCode as one of the video. It stops at the first picture that cannot be written,
// and the earlier ones stay in the folder.
bool MakeCodedPictures(const fs::path& folder, int cells) {
  for (int k = 0; k < kCodedPictures; ++k)
    if (!WriteBmp(folder / CodedPictureName(k), VideoFrame(CodedPictureFrame(k), cells))) return false;
  return true;
}

bool WritePpm(const fs::path& file, const Image& img) {
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << img.w << " " << img.h << "\n255\n";
  out.write(reinterpret_cast<const char*>(img.rgb.data()), static_cast<std::streamsize>(img.rgb.size()));
  return static_cast<bool>(out);
}

std::optional<Image> ReadPpm(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  // The size is checked before it is used for the allocation below, so a damaged header cannot ask
  // for a huge or empty picture. Only the plain header that WritePpm writes is read: a comment
  // line in it makes the reading of a number fail, and the result is empty.
  if (!(in >> magic >> w >> h >> max) || magic != "P6" || max != 255 || w < 1 || h < 1 || w > 16384 || h > 16384)
    return std::nullopt;
  // Exactly one whitespace byte stands between the header and the pixels. Skipping all whitespace
  // would eat pixels whose values happen to be those of a space or a line break.
  in.get();
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  // Fewer bytes than the header promises give no picture at all instead of one with a black rest.
  if (!in.read(reinterpret_cast<char*>(img.rgb.data()), static_cast<std::streamsize>(img.rgb.size())))
    return std::nullopt;
  return img;
}

std::optional<Image> DecodeJpeg(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A missing file ends up here too, as a stream that did not open yields no bytes.
  if (bytes.empty()) return std::nullopt;
  tjhandle h = tjInitDecompress();
  if (h == nullptr) return std::nullopt;
  int w = 0, ht = 0, sub = 0, cs = 0;
  std::optional<Image> out;
  // The header gives the size before any pixel is decoded, and the buffer is made from it: w * 3
  // bytes a row, without padding, which is the pitch passed to tjDecompress2. Any failure leaves
  // out empty and still reaches tjDestroy. CollectCaptures takes an empty result as not there yet
  // and tries again.
  if (tjDecompressHeader3(h, bytes.data(), bytes.size(), &w, &ht, &sub, &cs) == 0 && w > 0 && ht > 0 && w <= 8192 &&
      ht <= 8192) {
    Image img{w, ht, std::vector<uint8_t>(static_cast<size_t>(w) * ht * 3)};
    if (tjDecompress2(h, bytes.data(), bytes.size(), img.rgb.data(), w, w * 3, ht, TJPF_RGB, TJFLAG_ACCURATEDCT) == 0)
      out = std::move(img);
  }
  tjDestroy(h);
  return out;
}

// A short form for the demonstration's own content: it sets these five options, leaves the others
// at their defaults and calls the full version below.
std::string WallLayout(Media media, int videoMs, int pictureMs, int wallId, int itemMs) {
  LayoutOptions o;
  o.media = media, o.firstMs = videoMs, o.pictureMs = pictureMs, o.wallId = wallId, o.itemMs = itemMs;
  return WallLayout(o);
}

namespace {

uint64_t Fnv1a(const char* data, size_t n, uint64_t h = 1469598103934665603ull) {
  // The cast to uint8_t matters: where char is signed, a byte above 127 would otherwise widen to a
  // negative number and flip the upper bits as well. Passing the last result as h carries a hash
  // on over the next piece of the data.
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(data[i])) * 1099511628211ull;
  return h;
}


// The media files a layout of these options plays.
std::vector<std::string> MediaOf(const LayoutOptions& o) {
  std::vector<std::string> files;
  // The user's items replace the demonstration's files entirely. The names listed here must be the
  // ones the scenes of WallLayout use, as the FileItems made from them are what the agent
  // downloads.
  if (!o.items.empty()) {
    for (const PlayItem& it : o.items) files.push_back(it.name);
    return files;
  }
  if (o.media == Media::Video) files.push_back("wall.mp4");
  else
    for (int k = 0; k < kCodedPictures; ++k) files.push_back(CodedPictureName(k));
  files.push_back("grid.bmp");
  return files;
}

}  // namespace

std::string FileHash(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(1 << 16);
  uint64_t h = 1469598103934665603ull;
  // The last piece is usually shorter than the buffer, which makes read fail although bytes
  // arrived; gcount still tells how many. A file of 70000 bytes is hashed as 65536 and then 4464,
  // and the next read brings none and ends the loop. A file that cannot be opened gives the hash
  // of no data.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    h = Fnv1a(buf.data(), static_cast<size_t>(in.gcount()), h);
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// Makes an id of GUID form from the name: the low 48 bits of its hash fill the last twelve hex
// digits. The same name gives the same id wherever it is worked out, without a table to share. New
// bytes under an old name keep the id; the change then shows in FileHash.
std::string MediaFileId(const std::string& name) {
  char id[48];
  std::snprintf(id, sizeof id, "c0ffee00-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(Fnv1a(name.data(), name.size()) & 0xFFFFFFFFFFFFull));
  return id;
}

std::string WallLayout(const LayoutOptions& o) {
  // A one-PC wall has a single monitor that shows the whole layout, so its boundary is one monitor
  // wide and high. Otherwise there are cells x cells of them, 4 for two a side.
  const int monitors = o.onePc ? 1 : o.cells * o.cells;
  const int across = o.onePc ? 1 : o.cells;
  const std::string boundary = "<Width>" + std::to_string(across * o.monitorW) + "</Width><Height>" +
                               std::to_string(across * o.monitorH) + "</Height>";
  std::string x = "<?xml version='1.0' encoding='utf-8'?>\n<Content id=\"" + std::string(kLayoutId) +
                  "\" version=\"3\"><Name>Demonstration wall</Name><FileID>wall</FileID><NaturalFill>False</NaturalFill>"
                  "<Boundary>" + boundary + "</Boundary><WallID>" + std::to_string(o.wallId) + "</WallID><MonitorMap>";
  for (int k = 0; k < monitors; ++k) x += MonitorXml(k, o);
  x += "</MonitorMap>";
  if (!o.content.empty()) {
    // What the agent downloads: one file per content id.
    x += "<FileItems>";
    for (const std::string& f : MediaOf(o)) {
      std::error_code ec;
      const uintmax_t size = fs::file_size(o.content / f, ec);
      // A file that is not in the content folder gets no entry; the rest of the layout is written
      // all the same.
      if (ec) continue;
      x += "<FileItem FileID=\"" + MediaFileId(f) + "\" FileHashValue=\"" + FileHash(o.content / f) +
           "\" FileSize=\"" + std::to_string(size) + "\"><![CDATA[" + f + "]]></FileItem>";
    }
    x += "</FileItems>";
  }
  // The scenes: each a group of sources shown across the whole wall, and how long.
  struct SceneOf {
    std::vector<std::string> sources;
    // syncGroup is -1 for a scene that plays in no sync group, as the still pictures do.
    int ms, syncGroup;
  };
  std::vector<SceneOf> scenes;
  if (!o.items.empty()) {
    // The user's files one after the other, a scene each; a video's scene plays in a sync
    // group of its own.
    for (size_t k = 0; k < o.items.size(); ++k) {
      const PlayItem& it = o.items[k];
      // Source ids of the user's files run from 100 by position: the first is 100, the third 102.
      // They go into the typeGUID, so each has to differ from the others of the layout.
      const int id = 100 + static_cast<int>(k);
      scenes.push_back({{SourceXml(id, it.video ? "Video" : "Image", it.name, it.ms)}, it.ms,
                        it.video ? static_cast<int>(k) + 1 : -1});
    }
  } else {
    std::vector<std::string> first;
    if (o.media == Media::Video) {
      first.push_back(SourceXml(1, "Video", "wall.mp4", o.firstMs));
    } else {
      // The coded pictures form one scene, one after the other. Each shows for itemMs if that is
      // set, else for an equal part of firstMs in whole milliseconds: 10000 ms over three pictures
      // would be 3333 each.
      for (int k = 0; k < kCodedPictures; ++k)
        first.push_back(
            SourceXml(10 + k, "Image", CodedPictureName(k), o.itemMs > 0 ? o.itemMs : o.firstMs / kCodedPictures));
    }
    // The first scene plays in sync group 1 whether it is the video or the coded pictures; the
    // grid picture that follows is in none.
    scenes.push_back({first, o.firstMs, 1});
    scenes.push_back({{SourceXml(2, "Image", "grid.bmp", o.pictureMs)}, o.pictureMs, -1});
  }
  // Group s + 1 belongs to scene s + 1. The screens below pass the scene's number as their McID,
  // so both loops have to number the scenes alike.
  for (size_t s = 0; s < scenes.size(); ++s) x += GroupXml(static_cast<int>(s) + 1, scenes[s].sources, o);
  x += "<SceneSize>" + std::to_string(scenes.size()) + "</SceneSize>";
  for (size_t s = 0; s < scenes.size(); ++s) {
    const int ms = scenes[s].ms, no = static_cast<int>(s) + 1;
    x += "<Scene no=\"" + std::to_string(no) + "\" name=\"s" + std::to_string(no) + "\"><PlayTime>" +
         std::to_string(ms) + "</PlayTime><Hide>FALSE</Hide><Continue>FALSE</Continue><ScreenSize>" +
         std::to_string(monitors) + "</ScreenSize>";
    // -1 makes ScreenXml show the whole picture on the one screen; otherwise each monitor gets its
    // own share of it.
    for (int k = 0; k < monitors; ++k) x += ScreenXml(o.onePc ? -1 : k, no, ms, scenes[s].syncGroup, o);
    x += "</Scene>";
  }
  return x + "</Content>\n";
}

// Writes the two files of the ticker: the text content, which says from when it runs and names the
// message, and the message itself with its look, its place on each screen and its words. A text
// that is not empty replaces the built-in one.
bool MakeTicker(const fs::path& content, bool onePc, const std::string& text) {
  // Times are the player's local time.
  std::time_t t = std::time(nullptr) - 3600;
  // The start lies an hour back, so the ticker is already due when the player reads it.
  // Subtracting before the conversion to local time lets the date roll back properly just after
  // midnight.
  std::tm from{};
  ::localtime_r(&t, &from);
  char start[64];
  std::snprintf(start, sizeof start, "%04d:%02d:%02d-%02d:%02d:%02d", from.tm_year + 1900, from.tm_mon + 1,
                from.tm_mday, from.tm_hour, from.tm_min, from.tm_sec);
  std::error_code ec;
  fs::create_directories(content, ec);
  std::ofstream(content / kTickerName) << "<?xml version=\"1.0\"?><textcontent id=\"" << kTickerId
                                       << "\" version=\"1\"><starttime>" << start
                                       << "</starttime><messagefiles><filename id=\"" << kMessageId << "\">"
                                       << kMessageName << "</filename></messagefiles></textcontent>";
  // A band along the bottom of the bottom row, of the video's proportions (one screen of
  // 640 x 360 per PC, or one of 1280 x 720 for the whole wall): white on dark blue, colours
  // the seam check never takes for the bar.
  struct Cell {
    const char* id;
    int column, row;
  };
  // Only the bottom screens carry the band. In the row-by-row numbering of a 2 x 2 wall, VM003 and
  // VM004 are the bottom left and right ones. The band's top edge on each is sh - kTickerBandH,
  // measured on that screen.
  const std::vector<Cell> cells = onePc ? std::vector<Cell>{{"VM001", 0, 0}} : std::vector<Cell>{{"VM003", 0, 1}, {"VM004", 1, 1}};
  const int sw = onePc ? kVideoW : kQuarterW, sh = onePc ? kVideoH : kQuarterH;
  std::string map;
  for (const Cell& c : cells)
    map += std::string("<screen id=\"") + c.id + "\"><resolution><width>" + std::to_string(sw) + "</width><height>" +
           std::to_string(sh) + "</height></resolution><column>" + std::to_string(c.column) + "</column><row>" +
           std::to_string(c.row) +
           "</row><source><PositionX>0</PositionX><PositionY>0</PositionY><Width>1</Width><Height>1</Height>"
           "</source><destination><PositionX>0</PositionX><PositionY>" + std::to_string(sh - kTickerBandH) +
           "</PositionY><Width>" + std::to_string(sw) + "</Width><Height>" + std::to_string(kTickerBandH) +
           "</Height></destination></screen>";
  std::ofstream msg(content / kMessageName);
  msg << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<message id=\"" << kMessageId
      << "\" version=\"1\"><wallsize><columns>" << (onePc ? 1 : 2) << "</columns><rows>" << (onePc ? 1 : 2)
      << "</rows></wallsize><position>bottom</position><boundary><width>" << kVideoW << "</width><height>" << kVideoH
      << "</height></boundary><resolution><width>" << sw << "</width><height>" << sh
      << "</height></resolution><font><name>Liberation Sans</name><size>26</size><style>none</style><color>16777215"
         "</color></font><screenmap>"
      << map
      << "</screenmap><bgcolor>8388608</bgcolor><align>left</align><crawl><direction>left</direction><speed>normal"
         "</speed></crawl><duration>172800000</duration><text><![CDATA["
      << (!text.empty() ? text
          : onePc ? "Demonstration wall on one PC: the whole layout on one screen. Each quarter carries the frame "
                  "number as a block code under a moving yellow bar. The wall server offered this layout, the PC's "
                  "agent downloaded it and told its player to play."
                : "Demonstration wall: one picture over four screens, every PC in step. Each quarter carries the "
                  "frame number as a block code; the yellow bar runs on across both seams only when all four PCs "
                  "show the same frame. This line crawls across the seam between the two bottom screens: its "
                  "letters join there only when both PCs place it alike, a letter cut short or drawn twice at the "
                  "seam shows two PCs a crawl step or more apart. Every PC shows the frame that is due at each "
                  "instant of the time the wall shares, and places this line by the same time, so the four screens "
                  "change together at every refresh. The run asks all four PCs for a picture of one instant, "
                  "stitches them into one wall and checks the frame codes, the bar at both seams and this line at "
                  "the bottom seam, round after round. How the seams hold: the PCs share the time of day, as the "
                  "PCs of a real wall do, every PC knows when the running scene started on that time and works out "
                  "for itself which frame is due at each refresh. Decoding runs ahead of the picture, so a PC that "
                  "wakes late still has the frame ready; a PC that falls behind skips to the frame that is due, and "
                  "one that runs ahead holds its frame. A scene change takes effect at an instant the PCs agreed on "
                  "beforehand, and each screen holds its last picture across the change, so all four switch at the "
                  "same refresh. The wall server offered this layout, each PC's agent downloaded it and told its "
                  "player to play.")
      << "]]></text></message>\n";
  return static_cast<bool>(msg);
}

std::vector<OfferedFile> StageServerFiles(const fs::path& content, const fs::path& files, std::string* err,
                                          const std::vector<std::string>& media) {
  std::vector<OfferedFile> out;
  // Copies one file to files/id/name and adds it to the offer. A file that does not exist is
  // passed over and counts as success, since a content folder holds either kind of media and
  // perhaps no ticker. The offered size is read from the copy.
  auto stage = [&](const std::string& id, const std::string& name, bool text) {
    std::error_code ec;
    if (!fs::exists(content / name, ec)) return true;
    fs::create_directories(files / id, ec);
    fs::copy_file(content / name, files / id / name, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      if (err) *err = "cannot copy " + (content / name).string() + ": " + ec.message();
      return false;
    }
    out.push_back({id, name, fs::file_size(files / id / name, ec), text});
    return true;
  };
  // The layout goes first because the check below looks for it in out[0]. From here on, ok &&
  // skips the remaining copies after a failure, so *err keeps the first reason.
  bool ok = stage(kLayoutId, kLayoutName, false);
  for (const char* f : {"wall.mp4", "grid.bmp"}) ok = ok && stage(MediaFileId(f), f, false);
  for (int k = 0; k < kCodedPictures; ++k) ok = ok && stage(MediaFileId(CodedPictureName(k)), CodedPictureName(k), false);
  for (const std::string& f : media) ok = ok && stage(MediaFileId(f), f, false);
  ok = ok && stage(kTickerId, kTickerName, true) && stage(kMessageId, kMessageName, true);
  // stage does not report a missing layout, so it is caught here: the list is then empty or begins
  // with another file. Without a layout there is nothing to play, and the whole offer is refused.
  if (ok && (out.empty() || out[0].id != kLayoutId)) {
    ok = false;
    if (err) *err = "no layout in " + content.string();
  }
  // The caller sees either the full offer or an empty list. Copies already made stay in the
  // folder.
  if (!ok) out.clear();
  return out;
}

// Builds the bytes of a play command for the player with the id vmid. An empty result means that
// the contents, the header or the packing was refused; Play checks for it before it sends.
std::vector<uint8_t> PlayMessage(const std::string& fileId, const std::string& name, const std::string& vmid) {
  TiloraParser p;
  std::vector<uint8_t> out;
  if (!p.SetPlayContents(vmid, fileId, name, 0)) return out;
  MessageControl mc;
  const uint8_t node[6] = {2, 0, 0, 0, 0, 1};
  uint16_t len = 0;
  if (!mc.SetMessageHeader(node, 2, 2, 0x1010) || !mc.GetContent(out, len, &p)) return {};
  // GetContent reports the length in len; the vector is cut to it so that no more than the message
  // goes out.
  out.resize(len);
  return out;
}

// Prepares a PC as if its agent had already downloaded the content: the settings first, then each
// media file in a folder named by its MediaFileId, as the layout refers to it, and the layouts in
// the folder wall. Play names that same folder as the file id. Files that do not exist are passed
// over, and the first copy that fails ends it with the reason in *err.
bool SeedPc(const wallsim::Pc& pc, const fs::path& content, std::string* err) {
  const fs::path root = pc.DataRoot();
  if (!WritePcSettings(root, pc.IfName(), "", err)) return false;
  std::error_code ec;
  const fs::path contents = root / "repo" / "Contents";
  fs::create_directories(contents / "wall", ec);
  std::vector<std::string> media = {"wall.mp4", "grid.bmp"};
  for (int k = 0; k < kCodedPictures; ++k) media.push_back(CodedPictureName(k));
  for (const std::string& f : media) {
    if (!fs::exists(content / f)) continue;
    fs::create_directories(contents / MediaFileId(f), ec);
    fs::copy_file(content / f, contents / MediaFileId(f) / f, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      if (err) *err = "cannot copy " + (content / f).string() + ": " + ec.message();
      return false;
    }
  }
  for (const char* f : {"wall.tll", "apart.tll"}) {
    if (!fs::exists(content / f)) continue;
    fs::copy_file(content / f, contents / "wall" / f, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      if (err) *err = ec.message();
      return false;
    }
  }
  return true;
}

// ---- DemoWall ----

DemoWall::DemoWall(int pcs, fs::path player) : player_(std::move(player)) {
  wallsim::WallOptions opt;
  opt.pcs = pcs;
  wall_ = std::make_unique<wallsim::Wall>(opt);
  error_ = wall_->Error();
  for (size_t i = 0; i < wall_->Size(); ++i) {
    const wallsim::Pc& pc = wall_->pc(i);
    // A PcSite holds what the rest of the class needs to know of a PC, so that most methods work
    // alike on a simulated PC and on this host.
    sites_.push_back({pc.DataRoot(), pc.Address(), pc.IfName(), pc.BusPrefix(), pc.Netns(), pc.Mac()});
  }
  // sites_, players_, agents_ and env_ share one index, the PC's number from 0, and must stay
  // equally long. An empty pointer means that the program was not started.
  players_.resize(sites_.size());
  agents_.resize(sites_.size());
  env_.resize(sites_.size());
}

DemoWall::DemoWall(OnThisHost, const fs::path& folder, fs::path player) : player_(std::move(player)) {
  PcSite site;
  // wall_ stays null in this constructor, and StartOn and InsideSite tell by that to work on this
  // host directly.
  site.root = fs::absolute(folder) / "pc1";
  // The programs bind to an adapter with an address and a MAC, as on a wall PC: the
  // first one that is up and not the loopback.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr && site.address.empty(); a = a->ifa_next) {
      // Entries without an address have to be skipped before the family is read, as getifaddrs may
      // give a null ifa_addr. The loop ends as soon as an address was taken, so the first fitting
      // adapter wins.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) ||
          !(a->ifa_flags & IFF_UP))
        continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      site.address = text;
      site.ifName = a->ifa_name;
    }
    // Its MAC is the agent's node id.
    for (ifaddrs* a = list; a != nullptr && !site.address.empty(); a = a->ifa_next) {
      // getifaddrs lists an adapter once for each address it has, and the MAC stands in its
      // AF_PACKET entry. That one may come before the IPv4 entry, hence a second pass by the
      // adapter's name.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET || site.ifName != a->ifa_name) continue;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      site.mac.clear();
      // Two hex digits a byte with colons between them, as in 02:00:0a. At most six bytes are
      // read, fewer if the adapter's address is shorter.
      for (int k = 0; k < std::min<int>(ll->sll_halen, 6); ++k) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x", ll->sll_addr[k]);
        site.mac += (k ? ":" : "") + std::string(b);
      }
    }
    ::freeifaddrs(list);
  }
  if (site.address.empty()) error_ = "no network adapter with an IPv4 address (the player and the agent need one)";
  // Programs of this wall meet on the window bus only among themselves.
  site.busPrefix = "walldemo" + std::to_string(::getpid()) + ".";
  std::error_code ec;
  fs::create_directories(site.root, ec);
  // An error found earlier is kept, as it is the one to report. The site is added below in either
  // case, so index 0 exists even when error_ is set.
  if (ec && error_.empty()) error_ = "cannot make " + site.root.string() + ": " + ec.message();
  sites_.push_back(site);
  players_.resize(1);
  agents_.resize(1);
  env_.resize(1);
}

DemoWall::~DemoWall() {
  // All programs are told to end before any is waited for, so they shut down side by side. Waiting
  // for each in turn would add up their times. One that has not ended after its 10 seconds is
  // killed.
  for (auto* list : {&agents_, &players_})
    for (auto& p : *list)
      if (p) p->Kill(SIGTERM);
  for (auto* list : {&agents_, &players_})
    for (auto& p : *list)
      if (p && !p->Wait(10s)) p->Kill(SIGKILL);
  // Done here and not left to the members' own destruction, so that the programs are gone while
  // wall_, on whose PCs they run, still exists.
  agents_.clear();
  players_.clear();
}

std::unique_ptr<Program> DemoWall::StartOn(size_t i, const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env, const std::string& name,
                                           bool withStdin) {
  const PcSite& s = sites_.at(i);
  // A simulated PC starts its own programs. Program::Start takes the other two cases, this host
  // and a program that needs its standard input; there the data root and the bus prefix are handed
  // over in the environment, and the output goes to a file such as pc1-player.out beside the root.
  if (wall_ && !withStdin) {
    auto child = wall_->pc(i).Start(argv, env);
    return child ? std::make_unique<Program>(std::move(child)) : nullptr;
  }
  std::vector<std::string> all = {"TILORA_ROOT=" + s.root.string(), "TILORA_BUS_PREFIX=" + s.busPrefix};
  all.insert(all.end(), env.begin(), env.end());
  return Program::Start(s.netns, argv, all, s.root, s.root.parent_path() / ("pc" + std::to_string(i + 1) + "-" + name + ".out"),
                        withStdin);
}

bool DemoWall::StartPlayer(size_t i, std::chrono::seconds limit) {
  // A player that still runs is replaced. It is killed and waited for first, so that the old and
  // the new one do not use the same data root and port together.
  if (players_[i]) {
    players_[i]->Kill(SIGKILL);
    players_[i]->Wait(10s);
    players_[i].reset();
  }
  // An entry in env_ takes the place of the default as a whole: when it is not empty,
  // TILORA_HEADLESS=1 is set only if the entry has it.
  players_[i] = StartOn(i, {player_.string(), "restart"},
                        env_[i].empty() ? std::vector<std::string>{"TILORA_HEADLESS=1"} : env_[i], "player");
  // True once the player has written that line within the limit. On false it may still be running,
  // and it stays in players_, so Output can tell what it said.
  return players_[i] && players_[i]->WaitOutput("START WITH", limit);
}

bool DemoWall::StartAgent(size_t i, fs::path agent, std::chrono::seconds limit) {
  // As in StartPlayer, the old agent must be gone before a new one starts on the same data root.
  if (agents_[i]) {
    agents_[i]->Kill(SIGKILL);
    agents_[i]->Wait(10s);
    agents_[i].reset();
  }
  // Its program folder (command scripts and the like) is the PC's data root.
  agents_[i] = StartOn(i, {agent.string(), "-b"}, {"TILORA_INSTALL_DIR=" + sites_[i].root.string()}, "agent");
  return agents_[i] && agents_[i]->WaitOutput("TlAgent is ready to roll!", limit);
}

pid_t DemoWall::AgentPid(size_t i) const { return agents_[i] ? agents_[i]->Pid() : -1; }

std::string DemoWall::AgentOutput(size_t i) const { return agents_[i] ? agents_[i]->Output() : std::string(); }

void DemoWall::KillPlayer(size_t i, int sig) {
  // Only sends the signal. The entry stays, so Running and Output still answer for the killed
  // player until StartPlayer replaces it.
  if (players_[i]) players_[i]->Kill(sig);
}

bool DemoWall::Running(size_t i) { return players_[i] && players_[i]->Running(); }

pid_t DemoWall::PlayerPid(size_t i) const { return players_[i] ? players_[i]->Pid() : -1; }

std::string DemoWall::Output(size_t i) const { return players_[i] ? players_[i]->Output() : std::string(); }

namespace {

// Runs fn inside the PC's network namespace, or here for a PC on this host.
void InsideSite(wallsim::Wall* wall, size_t i, const std::function<void()>& fn) {
  if (wall) wall->pc(i).RunInside(fn);
  else fn();
}

}  // namespace

bool DemoWall::Play(size_t i, const std::string& layoutName) {
  // The id must be the PC's own MapId, the one its monitor has in the layout. "wall" is the folder
  // SeedPc puts the layouts in.
  const std::vector<uint8_t> msg = PlayMessage("wall", layoutName, MapId(static_cast<int>(i)));
  if (msg.empty()) return false;
  bool sent = false;
  const std::string addr = sites_[i].address;
  InsideSite(wall_.get(), i, [&] {
    // The socket is made inside the PC's network namespace because a socket belongs to the
    // namespace it was created in; one made outside would not reach the PC's address from within.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSceneCtrlPort);
    ::inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
    // True says that the whole message was handed to the network. UDP brings no answer, so whether
    // the player took it up shows only in its output or its captures.
    sent = ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(msg.size());
    ::close(fd);
  });
  return sent;
}

namespace {

fs::path CaptureFile(const PcSite& s) { return s.root / "repo" / "Thumbnail" / "Thumbnail.jpg"; }

ino_t Inode(const fs::path& f) {
  struct stat st{};
  // 0 stands for a file that is not there. CollectCaptures compares these numbers to tell a new
  // capture from the last one, so it counts on the capture being put in place as a new file: one
  // rewritten in place keeps its number and would not be noticed.
  return ::stat(f.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The agent's capture request: "REQ" in UTF-16 and the capture command's id.
bool AskCapture(wallsim::Wall* wall, size_t i, const PcSite& s) {
  std::vector<uint8_t> body(52, 0);
  // The letters go into every second byte and the zeros between them stay, which gives
  // little-endian UTF-16: R 0 E 0 Q 0.
  for (int k = 0; k < 3; ++k) body[2 * k] = static_cast<uint8_t>("REQ"[k]);
  bool sent = false;
  // Taken before the prefix is set and held until the message is sent, as the environment belongs
  // to the whole process.
  std::lock_guard<std::mutex> g(g_busLock);
  InsideSite(wall, i, [&] {
    ::setenv("TILORA_BUS_PREFIX", s.busPrefix.c_str(), 1);
    IPCHandler ipc;
    if (ipc.Open(0, kPlayerRequestWindowTitle, kCaptureCommand)) {
      sent = ipc.Send(body.data(), static_cast<int>(body.size()));
      ipc.Close();
    }
  });
  return sent;
}

}  // namespace

namespace {

// The requests go out together a moment into a step of the players' capture grid (the one
// under way when it has only just begun), so that every player, taking them up within the
// step, picks the same instant.
constexpr int64_t kIntoStepNs = 3'000'000, kLateNs = 30'000'000;

}  // namespace

// The inverse of EarliestCaptureInstant: a request made during one step of the grid is for the
// instant two steps after that step's start. With a grid of 100 ms, the instant 1000 ms is asked
// for at 803 ms.
int64_t DemoWall::AskTimeFor(int64_t instantNs) { return instantNs - 2 * kCaptureGridNs + kIntoStepNs; }

int64_t DemoWall::EarliestCaptureInstant(int64_t nowNs) {
  // Rounds down to the step under way, and moves on to the next one if more than kLateNs of it has
  // passed, as some players might then take up the request only in the following step. With a grid
  // of 100 ms, 1020 ms still uses the step at 1000 and 1050 ms the one at 1100.
  int64_t step = nowNs / kCaptureGridNs * kCaptureGridNs;
  if (nowNs - step > kLateNs) step += kCaptureGridNs;
  return CaptureInstantFor(step + kIntoStepNs);
}

DemoWall::CaptureAsk DemoWall::AskCaptures(const std::vector<size_t>& pcs, int64_t notBeforeNs) {
  CaptureAsk ask;
  ask.pcs = pcs;
  // Noted before any request goes out. Taken later, a quick player's new capture could be recorded
  // as the old one and would then never be found.
  for (size_t i : pcs) ask.before.push_back(Inode(CaptureFile(sites_.at(i))));
  const int64_t now = plat::WallNs();
  ask.atNs = EarliestCaptureInstant(now);
  // Moves the instant on by whole steps, rounded up, so that it stays on the grid. With a grid of
  // 100 ms, an instant of 1200 and a limit of 1250 give (50 + 99) / 100 = 1 step, so 1300.
  if (notBeforeNs > ask.atNs) ask.atNs += (notBeforeNs - ask.atNs + kCaptureGridNs - 1) / kCaptureGridNs * kCaptureGridNs;
  // When the right moment has already passed, which EarliestCaptureInstant allows within kLateNs,
  // the requests go out at once.
  const int64_t send = std::max(now, AskTimeFor(ask.atNs));
  if (send > now) std::this_thread::sleep_for(std::chrono::nanoseconds(send - now));
  // pcs, before and asked run in parallel: entry k of each is about the same PC. CollectCaptures
  // depends on that order.
  for (size_t i : pcs) ask.asked.push_back(AskCapture(wall_.get(), i, sites_.at(i)));
  return ask;
}

std::vector<std::optional<Image>> DemoWall::CollectCaptures(const CaptureAsk& ask, std::chrono::milliseconds limit) {
  std::vector<std::optional<Image>> out(ask.pcs.size());
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    bool all = true;
    for (size_t k = 0; k < ask.pcs.size(); ++k) {
      // A PC whose request could not be sent is not waited for. Its entry stays empty and does not
      // keep the others from ending the loop early.
      if (out[k] || !ask.asked[k]) continue;
      const fs::path f = CaptureFile(sites_.at(ask.pcs[k]));
      const ino_t written = Inode(f);
      // A changed inode says that a new file is there, not that it can be decoded. If decoding
      // fails, the entry stays empty and the next turn, 10 ms later, tries again until the limit.
      if (written != 0 && written != ask.before[k]) out[k] = DecodeJpeg(f);
      all = all && out[k].has_value();
    }
    if (all) break;
  }
  // Entries still empty are the PCs whose capture did not come in time; the order is that of
  // ask.pcs.
  return out;
}

std::vector<std::optional<Image>> DemoWall::CaptureAll(const std::vector<size_t>& pcs, std::chrono::milliseconds limit,
                                                       int64_t notBeforeNs, int64_t* atNs) {
  const CaptureAsk ask = AskCaptures(pcs, notBeforeNs);
  // Set whether or not the captures arrive, so the caller can place the next round after this one
  // in any case.
  if (atNs) *atNs = ask.atNs;
  return CollectCaptures(ask, limit);
}

std::optional<Image> DemoWall::Capture(size_t i, std::chrono::milliseconds limit) {
  return CaptureAll({i}, limit)[0];
}

std::optional<int> DemoWall::FrameOf(const Image& capture) {
  const Rect r = PictureInCapture(capture);
  // A picture that was scaled in the capture has its code at other places and in another size.
  // Stitching it as the only capture brings it back to the size ReadCode expects, in the top left
  // quarter, where the code stands at its usual offset.
  if (r.w != kQuarterW || r.h != kQuarterH) {
    Image q = Stitch({capture});  // back to 1:1 in the top left quarter
    return ReadCode(q, kCodeX, kCodeY);
  }
  return ReadCode(capture, r.x + kCodeX, r.y + kCodeY);
}

std::optional<int> DemoWall::WholeFrameOf(const Image& capture) {
  const Image wall = WholeWall(capture);
  std::optional<int> first;
  for (int q = 0; q < 4; ++q) {
    std::optional<int> n = ReadCode(wall, (q % 2) * kQuarterW + kCodeX, (q / 2) * kQuarterH + kCodeY);
    // One unreadable code or one that differs makes the whole result empty: 12 12 12 13 gives
    // nothing, and 12 in all four gives 12. Assigning first each time changes nothing, as n equals
    // it by then.
    if (!n || (first && *first != *n)) return std::nullopt;
    first = n;
  }
  return first;
}

}  // namespace walldemo
