#pragma once
// The demonstration wall: content that shows at a glance whether a wall plays in step (a
// full-wall video whose every quarter carries the frame number as a block code, under a
// diagonal bar that moves 16 pixels a frame), a 2x2 layout of it, the wall of players on
// simulated PCs, the captures of each PC's composed picture, the stitched picture of the
// whole wall and the check that the bar runs on across the seams.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wallsim/Wall.h>

namespace walldemo {

namespace fs = std::filesystem;

// Geometry of the demonstration video: the whole wall, one quarter per PC.
constexpr int kVideoW = 1280, kVideoH = 720, kFps = 25;
constexpr int kQuarterW = kVideoW / 2, kQuarterH = kVideoH / 2;
constexpr int kBarSpeed = 16, kBarPeriod = 150, kBarWidth = 56;  // pixels; the period divides no quarter side
constexpr int kCodeBits = 12, kCodeBlock = 16, kCodeX = 16, kCodeY = 16;

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;  // w * h * 3
  const uint8_t* At(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
  uint8_t* At(int x, int y) { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
};

// Frame n of the demonstration video.
Image VideoFrame(int n);
// Encodes `frames` frames into an MP4 file (H.264) through gst-launch-1.0; false with a
// reason in err.
bool MakeVideo(const fs::path& file, int frames, std::string* err);
// The coded frames as pictures for players that show no video: picture k is video frame
// CodedPictureFrame(k), a playlist of them plays in one sync group.
constexpr int kCodedPictures = 6;
constexpr int CodedPictureFrame(int k) { return 1 + 10 * k; }
std::string CodedPictureName(int k);
bool MakeCodedPictures(const fs::path& folder);
// The picture scene: a grid with each quarter in a colour of its own, as a 24-bit BMP.
bool MakePicture(const fs::path& file);
bool WriteBmp(const fs::path& file, const Image& img);
bool WritePpm(const fs::path& file, const Image& img);
std::optional<Image> ReadPpm(const fs::path& file);
std::optional<Image> DecodeJpeg(const fs::path& file);

// A layout of the 2x2 wall: monitors VM001 (top left), VM002, VM003, VM004 of 1920x1080,
// scene 1 the video (or the coded pictures, firstMs in all) over the whole wall, scene 2
// the grid picture.
enum class Media { Video, Pictures };
// itemMs: each coded picture's time (0: firstMs shared out; a playlist repeats in its scene).
std::string WallLayout(Media media, int firstMs, int pictureMs, int wallId, int itemMs = 0);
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

// The stitched wall from four captures (top left, top right, bottom left, bottom right),
// each scaled back to a quarter of the video.
Image Stitch(const std::vector<Image>& captures);

// How far the bar runs on across the seams of a stitched wall: the share of seam pixels
// whose bar/background does not continue on the other side (0 = continuous). A wall one
// frame out of step scores about 0.2.
struct SeamScore {
  double vertical = 1, horizontal = 1;
  bool Continuous(double limit = 0.08) const { return vertical < limit && horizontal < limit; }
};
SeamScore CheckSeams(const Image& wall);

// One PC of the demonstration wall as the wall agent leaves it: settings, the repository
// with layout, video and picture (copied from `content`).
bool SeedPc(const wallsim::Pc& pc, const fs::path& content, std::string* err);

// The wall of players on simulated PCs.
class DemoWall {
 public:
  // pcs PCs (4 for the 2x2 wall); player: the screenrunner program.
  DemoWall(int pcs, fs::path player);
  ~DemoWall();
  const std::string& Error() const { return error_; }
  wallsim::Wall& Wall() { return *wall_; }
  size_t Size() const { return wall_->Size(); }

  // Extra environment of PC i's player ("NAME=value"); without any it composes into memory.
  void SetPlayerEnv(size_t i, std::vector<std::string> env) { env_[i] = std::move(env); }
  // Starts (or starts again) the player of PC i and waits until it is up.
  bool StartPlayer(size_t i, std::chrono::seconds limit = std::chrono::seconds(60));
  void KillPlayer(size_t i, int sig);
  bool Running(size_t i);
  pid_t PlayerPid(size_t i) const;
  std::string Output(size_t i) const;
  // The play command for the demonstration layout, to PC i as VM00<i+1>.
  bool Play(size_t i, const std::string& layoutName = "wall.tll");
  // Asks PC i's player for a capture of its composed picture and waits for the new file.
  std::optional<Image> Capture(size_t i, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  // Captures of several PCs asked for at once (one after the other within a millisecond or
  // so); an entry is empty when that PC gave none.
  std::vector<std::optional<Image>> CaptureAll(const std::vector<size_t>& pcs,
                                               std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  // The frame number a capture shows.
  static std::optional<int> FrameOf(const Image& capture);

 private:
  std::unique_ptr<wallsim::Wall> wall_;
  std::vector<std::unique_ptr<wallsim::Child>> players_;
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
