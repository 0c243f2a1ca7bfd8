#pragma once
// The demonstration wall: content that shows at a glance whether a wall plays in step (a
// full-wall video whose every quarter carries the frame number as a block code, under a
// diagonal bar that moves 16 pixels a frame), a 2x2 layout of it, the wall of players on
// simulated PCs, the captures of each PC's composed picture, the stitched picture of the
// whole wall and the check that the bar runs on across the seams. The wall gets its content
// as a real one does: a wall server offers the layout, each PC's agent downloads it and tells
// its player to play.
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wallsim/Wall.h>

#include "PcSettings.h"

namespace walldemo {

namespace fs = std::filesystem;

// Geometry of the demonstration video: the whole wall, one quarter per PC.
constexpr int kVideoW = 1280, kVideoH = 720, kFps = 25;
constexpr int kQuarterW = kVideoW / 2, kQuarterH = kVideoH / 2;
constexpr int kBarSpeed = 16, kBarPeriod = 150, kBarWidth = 56;  // pixels; the period divides no quarter side
constexpr int kCodeBits = 12, kCodeBlock = 16, kCodeX = 16, kCodeY = 16;
// The picture scene: each quarter in a colour of its own under white lines.
inline constexpr uint8_t kGridTint[4][3] = {{180, 40, 40}, {40, 160, 60}, {40, 80, 200}, {160, 60, 180}};
// The ticker: a band of this height along the bottom of a screen's 640 x 360 message
// pixels, crawling left this many message pixels a step (every 25 ms).
constexpr int kTickerBandH = 48, kTickerStepPx = 8;

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;  // w * h * 3
  const uint8_t* At(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
  uint8_t* At(int x, int y) { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
};

// The wall's grid of cells x cells monitors (2: the 2x2 wall): where cell k of a row or
// column begins in the video's pixels, of a video side of `size` pixels.
constexpr int CellOrigin(int k, int cells, int size) { return (k * size + cells - 1) / cells; }
// Frame n of the demonstration video, its code at the top left of every cell of a wall of
// cells x cells monitors (the quarters of the 2x2 wall).
Image VideoFrame(int n, int cells = 2);
// Encodes `frames` frames into an MP4 file (H.264) through gst-launch-1.0; false with a
// reason in err.
bool MakeVideo(const fs::path& file, int frames, std::string* err, int cells = 2);
// The coded frames as pictures for players that show no video: picture k is video frame
// CodedPictureFrame(k), a playlist of them plays in one sync group.
constexpr int kCodedPictures = 6;
constexpr int CodedPictureFrame(int k) { return 1 + 10 * k; }
std::string CodedPictureName(int k);
bool MakeCodedPictures(const fs::path& folder, int cells = 2);
// The picture scene: a grid with each quarter in a colour of its own; as a 24-bit BMP.
Image GridPicture();
bool MakePicture(const fs::path& file);
bool WriteBmp(const fs::path& file, const Image& img);
bool WritePpm(const fs::path& file, const Image& img);
std::optional<Image> ReadPpm(const fs::path& file);
// PNG through SDL2_image, which the player reads its pictures with.
bool WritePng(const fs::path& file, const Image& img);
std::optional<Image> ReadPng(const fs::path& file);
std::optional<Image> DecodeJpeg(const fs::path& file);

// The monitor id of the wall's k-th monitor (0-based, row by row): "VM001" ...
std::string MapId(int k);
// A layout of the 2x2 wall: monitors VM001 (top left), VM002, VM003, VM004 of 1920x1080,
// scene 1 the video (or the coded pictures, firstMs in all) over the whole wall, scene 2
// the grid picture.
enum class Media { Video, Pictures };
// itemMs: each coded picture's time (0: firstMs shared out; a playlist repeats in its scene).
std::string WallLayout(Media media, int firstMs, int pictureMs, int wallId, int itemMs = 0);

// Content ids (repository folders) of the layout, the ticker's text layout and its message.
inline constexpr const char* kLayoutId = "c0ffee00-0000-4000-8000-0000000000d1";
inline constexpr const char* kTickerId = "c0ffee00-0000-4000-8000-0000000000e1";
inline constexpr const char* kMessageId = "c0ffee00-0000-4000-8000-0000000000e2";
inline constexpr const char* kLayoutName = "wall.tll";
inline constexpr const char* kTickerName = "ticker.tlx";
inline constexpr const char* kMessageName = "message.xml";
// The hash text the layouts list beside a file: FNV-1a of its bytes.
std::string FileHash(const std::filesystem::path& file);
// The content id of a media file of the demonstration (one folder per file, as the agent
// downloads them).
std::string MediaFileId(const std::string& name);

// A file of the user's own content: one scene of its own across the whole wall, for ms.
struct PlayItem {
  std::string name;  // in the content folder
  bool video = false;
  int ms = 0;
};

struct LayoutOptions {
  Media media = Media::Pictures;
  // When set, the layout plays these one after the other instead of the demonstration.
  std::vector<PlayItem> items;
  int firstMs = 12000, pictureMs = 5000, wallId = 1;
  int itemMs = 0;
  bool onePc = false;  // one monitor (VM001) showing the whole layout
  // The wall: cells x cells monitors of monitorW x monitorH, VM001 top left, row by row.
  int cells = 2, monitorW = 1920, monitorH = 1080;
  // When set, the layout lists the media found there (id, size, hash) for the agent.
  fs::path content;
};
std::string WallLayout(const LayoutOptions& o);

// The ticker: a text layout (kTickerName) and its message (kMessageName) written into
// `content`, crawling a line of text along the bottom of the wall (the bottom row of the
// 2x2 wall, or the one PC's screen) for two days from an hour ago. text: the line (the
// demonstration's own when empty).
bool MakeTicker(const fs::path& content, bool onePc, const std::string& text = "");

// A file the wall server offers: its content id, name and size.
struct OfferedFile {
  std::string id, name;
  uintmax_t size = 0;
  bool text = false;  // part of the ticker's text update
};
// Puts what `content` holds of the demonstration into `files` as the wall server serves it
// (<id>/<name>); the files every PC downloads. Empty with a reason in err on failure.
// media: further media files of `content` the layout plays (the user's own).
std::vector<OfferedFile> StageServerFiles(const fs::path& content, const fs::path& files, std::string* err,
                                          const std::vector<std::string>& media = {});

// The play message the wall agent sends the player (0x1010, scrambled body).
std::vector<uint8_t> PlayMessage(const std::string& fileId, const std::string& name, const std::string& vmid);

// The frame number carried by a quarter's code whose top left is at (x0, y0) of img (in
// pixels of the quarter at 1:1); none when the code does not read (parity fails).
std::optional<int> ReadCode(const Image& img, int x0, int y0);

// The rectangle of a player's capture that holds its composed picture.
struct Rect {
  int x, y, w, h;
};
Rect PictureInCapture(const Image& capture);
// Where a 16:9 picture would lie in the capture, whatever it shows (PictureInCapture
// leaves out the lines at its edges that are bar or part bar).
Rect LetterboxOf(const Image& capture);

// The stitched wall from four captures (top left, top right, bottom left, bottom right),
// each scaled back to a quarter of the video.
Image Stitch(const std::vector<Image>& captures);
// The picture of a capture showing the whole wall, at the video's size.
Image WholeWall(const Image& capture);

// How far the bar runs on across the seams of a stitched wall: the share of seam pixels
// whose bar/background does not continue on the other side (0 = continuous). A wall one
// frame out of step scores about 0.2.
struct SeamScore {
  double vertical = 1, horizontal = 1;
  bool Continuous(double limit = 0.08) const { return vertical < limit && horizontal < limit; }
};
SeamScore CheckSeams(const Image& wall);

// The players' capture grid: a player asked during one step of it captures the output at
// the start of the step after next (wall time).
constexpr int64_t kCaptureGridNs = 250'000'000;
constexpr int64_t CaptureInstantFor(int64_t askedNs) {
  return (askedNs + 2 * kCaptureGridNs - 1) / kCaptureGridNs * kCaptureGridNs;
}

// The ticker's band in a capture showing one screen of the bottom row: grey levels, row
// after row, across the picture's width.
struct TickerBand {
  int w = 0, h = 0;
  std::vector<uint8_t> v;
  int At(int x, int y) const { return v[static_cast<size_t>(y) * w + x]; }
  // Whether column x shows part of a letter.
  bool Text(int x) const;
};
TickerBand TickerBandOf(const Image& capture);

// Where the ticker crosses the seam between two neighbouring screens: how far the left
// PC's crawl is ahead of the right one's, in the captures' pixels (a message pixel each
// when the picture is 640 wide). Read from both PCs' captures of one instant and the right
// PC's capture of an earlier instant (0.2 to 1.6 s before), whose text both have since
// crawled over: the right screen's text moved on by dR, the left screen shows the earlier
// text dL further on; in step dL is dR less a screen.
struct SeamTicker {
  enum class Kind { NoText, Measured, NoMatch } kind = Kind::NoText;
  int aheadPx = 0;
  double stepPx = kTickerStepPx;  // a crawl step in the captures' pixels
  // How far the text of the worse of the two matches differs, per pixel; < 0 when a screen
  // shows none of the text that must have crawled onto it.
  double err = 0;
  double Steps() const { return aheadPx / stepPx; }
  // More than a step apart (a pixel or two of slack for the JPEG), or the text on the two
  // sides does not join at any offset, or one side lacks it.
  bool Broken() const { return kind == Kind::NoMatch || (kind == Kind::Measured && std::abs(aheadPx) > stepPx + 2); }
};
SeamTicker MeasureSeamTicker(const TickerBand& left, const TickerBand& right, const TickerBand& rightBefore);

// What one round shows: the captures of all PCs (top left, top right, bottom left, bottom
// right; or one capture of the whole wall) taken at one wall instant. In step: every PC
// on one frame code, the bar continuous across the seams and the ticker at most a step
// apart where it crosses the bottom seam. A round in which every PC shows the picture
// scene has no code to compare: it does not count.
struct RoundCheck {
  std::vector<std::optional<int>> frames;
  int pictures = 0;  // PCs that show the picture scene
  bool full = false;  // every PC gave a capture
  SeamScore seams;
  std::optional<SeamTicker> ticker;  // none without an earlier round to read it by
  bool PictureScene() const { return full && pictures == static_cast<int>(frames.size()); }
  bool InStep() const;
  // "frames 12 12 12 12, seams 0.000 0.004, ticker +0 steps" and, when broken, why.
  std::string Describe() const;
};
// before: the round before (its captures), for the ticker; taken 0.2 to 1.6 s earlier.
RoundCheck CheckRound(const std::vector<std::optional<Image>>& caps, const std::vector<std::optional<Image>>* before,
                      bool onePc = false);

// One PC of the demonstration wall as the wall agent leaves it: settings, the repository
// with layout, video and picture (copied from `content`), for runs that play without the
// server and the agents (Play below).
bool SeedPc(const wallsim::Pc& pc, const fs::path& content, std::string* err);

// A program of the demonstration (player, agent, wall server), in a simulated PC or on this
// host; its stdout and stderr in a file, its stdin a pipe when asked for.
class Program {
 public:
  // netns empty: on this host. env ("NAME=value") is added to this process's environment.
  static std::unique_ptr<Program> Start(const std::string& netns, const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, const fs::path& dir,
                                        const fs::path& outFile, bool withStdin = false);
  explicit Program(std::unique_ptr<wallsim::Child> child) : child_(std::move(child)) {}
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  pid_t Pid() const;
  bool Kill(int sig);  // the program's process group
  bool Wait(std::chrono::milliseconds limit);
  bool Running();
  std::string Output() const;
  bool Send(const std::string& line);  // one line to its stdin
  // Waits until its output holds `text`; false when it ended or the time ran out.
  bool WaitOutput(const std::string& text, std::chrono::milliseconds limit);

 private:
  Program() = default;
  std::unique_ptr<wallsim::Child> child_;
  pid_t pid_ = -1;
  int in_ = -1;
  bool reaped_ = false;
  fs::path out_;
};

// Where a PC of the demonstration lives: a simulated PC, or this host itself.
struct PcSite {
  fs::path root;  // data root
  std::string address, ifName, busPrefix, netns, mac;
};

// The wall of players and agents, on simulated PCs or as one PC on this host.
class DemoWall {
 public:
  // pcs PCs (4 for the 2x2 wall); player: the screenrunner program.
  DemoWall(int pcs, fs::path player);
  // One PC on this host itself (no namespaces, no root needed): data root below folder,
  // the host's first adapter with an address, a window-bus prefix of its own.
  struct OnThisHost {};
  DemoWall(OnThisHost, const fs::path& folder, fs::path player);
  ~DemoWall();
  const std::string& Error() const { return error_; }
  wallsim::Wall& Wall() { return *wall_; }  // simulated PCs only
  size_t Size() const { return sites_.size(); }
  bool Simulated() const { return wall_ != nullptr; }
  const PcSite& Site(size_t i) const { return sites_.at(i); }
  // Starts a program on PC i (its namespace, data root and bus prefix); output in a file
  // beside the data roots named after `name`.
  std::unique_ptr<Program> StartOn(size_t i, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                   const std::string& name, bool withStdin = false);

  // The wall agent (nodewarden) of PC i: started (again) and waited for until it is ready.
  bool StartAgent(size_t i, fs::path agent, std::chrono::seconds limit = std::chrono::seconds(60));
  pid_t AgentPid(size_t i) const;
  std::string AgentOutput(size_t i) const;

  // Extra environment of PC i's player ("NAME=value"); without any it composes into memory.
  void SetPlayerEnv(size_t i, std::vector<std::string> env) { env_[i] = std::move(env); }
  // Starts (or starts again) the player of PC i and waits until it is up.
  bool StartPlayer(size_t i, std::chrono::seconds limit = std::chrono::seconds(60));
  void KillPlayer(size_t i, int sig);
  bool Running(size_t i);
  pid_t PlayerPid(size_t i) const;
  std::string Output(size_t i) const;
  // The play command for the demonstration layout, to PC i as its monitor MapId(i).
  bool Play(size_t i, const std::string& layoutName = "wall.tll");
  // Asks PC i's player for a capture of its composed picture and waits for the new file.
  std::optional<Image> Capture(size_t i, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  // Captures of several PCs of one wall instant, asked for and collected apart (the next
  // round can be asked for while this one is judged): the players asked, the instant they
  // capture and their capture files before.
  struct CaptureAsk {
    std::vector<size_t> pcs;
    std::vector<ino_t> before;
    std::vector<bool> asked;
    int64_t atNs = 0;
  };
  // Sends the requests (as CaptureAll does) and returns once they went out.
  CaptureAsk AskCaptures(const std::vector<size_t>& pcs, int64_t notBeforeNs = 0);
  // The captures asked for, as they come within `limit`; ask for no more of the same PCs
  // before they came.
  std::vector<std::optional<Image>> CollectCaptures(const CaptureAsk& ask, std::chrono::milliseconds limit);
  // When the requests for a capture instant go out, and the earliest instant requests sent
  // at wall time nowNs (or at the start of the next step) can still get.
  static int64_t AskTimeFor(int64_t instantNs);
  static int64_t EarliestCaptureInstant(int64_t nowNs);
  // Captures of several PCs of one wall instant: the requests go out together just after a
  // whole step of the players' capture grid, so every player captures the same instant:
  // the first one at or after notBeforeNs that can still be asked for (wall time,
  // plat::WallNs()), given in *atNs. An entry is empty when that PC gave none within `limit` of the ask.
  std::vector<std::optional<Image>> CaptureAll(const std::vector<size_t>& pcs,
                                               std::chrono::milliseconds limit = std::chrono::milliseconds(3000),
                                               int64_t notBeforeNs = 0, int64_t* atNs = nullptr);
  // The frame number a capture shows.
  static std::optional<int> FrameOf(const Image& capture);
  // The frame number a capture of the whole wall (one PC showing the whole layout) shows:
  // all four quarters' codes must agree.
  static std::optional<int> WholeFrameOf(const Image& capture);

 private:
  std::unique_ptr<wallsim::Wall> wall_;
  std::vector<PcSite> sites_;
  std::vector<std::unique_ptr<Program>> players_, agents_;
  std::vector<std::vector<std::string>> env_;
  fs::path player_;
  std::string error_;
};

// A virtual X display for one PC's window; the server ends with the object.
class VirtualDisplay {
 public:
  VirtualDisplay(int width, int height);
  ~VirtualDisplay();
  bool Ok() const { return number_ >= 0; }
  std::string Name() const { return ":" + std::to_string(number_); }
  // A screenshot of the whole screen (through GStreamer's X source).
  std::optional<Image> Shot(const fs::path& scratch) const;

 private:
  int number_ = -1;
  pid_t pid_ = -1;
};

// Resident memory (KiB) and open files of a process; nullopt when it is gone.
struct Usage {
  long rssKiB = 0;
  int files = 0;
};
std::optional<Usage> ProcessUsage(pid_t pid);

}  // namespace walldemo
