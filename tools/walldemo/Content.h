#pragma once
// The user's own content on the demonstration wall: the videos and pictures of a folder,
// played one after the other across the whole wall, and the check of a round on pixels:
// each PC's share of the stitched wall against the same share of the user's file, decoded
// here as the player decodes it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Demo.h"

namespace walldemo {

// The reference pictures a round is judged by: grey levels of the whole wall at this size
// (a PC's share is a quarter of it).
constexpr int kRefW = 320, kRefH = 180;
// The room a video's reference takes: this many frames at the full reference size (3 minutes
// at 25 fps, about 260 MB). A longer video is kept whole in smaller pictures (a quarter of
// the pixels), and past four times as many frames every second, fourth, ... frame of it, so
// that every part of it can be judged.
constexpr int kMaxRefFrames = 4500;
// How long a picture of the user's stays on the wall.
constexpr int kUserPictureMs = 5000;

struct Reference {
  std::vector<std::vector<uint8_t>> frames;  // w * h grey levels each; one for a picture
  int w = kRefW, h = kRefH;
  int every = 1;       // frames[n] is the video's frame n * every
  double frameMs = 0;  // how long one frame of the video shows
  // Frame n of the video (not of frames) as kept: the kept one at or before it.
  size_t KeptAt(int64_t n) const;
};

struct UserContent {
  std::vector<PlayItem> items;      // in the order they play
  std::vector<std::string> origin;  // the user's file of each item
  std::vector<Reference> refs;      // of each item
  std::vector<std::string> notes;   // files left out, and why
  bool Has(bool video) const;
};

// Video and picture files by their names' endings.
bool IsVideoName(const std::filesystem::path& file);
bool IsPictureName(const std::filesystem::path& file);

// Finds the files in `dir` (not its subfolders; by name) that the player plays, checks each
// decodes, copies them into `content` under names of their own (media-01.mp4, ...) and
// decodes their reference pictures. False with the reason in *err when the folder cannot be
// read or holds no file the player plays.
// stop: ends the decoding early (false, *err "stopped"). onePc: the whole wall is one
// screen, so the player shows the files at a quarter of the pixels. room: the frames a
// video's reference keeps at the full size (see kMaxRefFrames).
bool LoadUserContent(const std::filesystem::path& dir, const std::filesystem::path& content, UserContent* uc,
                     std::string* err, const std::atomic<bool>* stop = nullptr, bool onePc = false,
                     int room = kMaxRefFrames);

// A video's frames at w x h (stretched, as the player fills its screens, and as its
// composition does, by the nearest pixel), RGB, one at a time to onFrame; at most maxFrames of them (*cut when there were more). *durationNs: the
// length of the video. False with a reason when it does not decode.
bool DecodeVideo(const std::filesystem::path& file, int w, int h, int maxFrames,
                 const std::function<void(const uint8_t* rgb)>& onFrame, int64_t* durationNs, bool* cut,
                 std::string* err, const std::atomic<bool>* stop = nullptr);
// A picture as the player reads it.
std::optional<Image> DecodePicture(const std::filesystem::path& file, std::string* err);
// Grey levels of img at w x h (each output pixel the mean of the pixels it covers).
std::vector<uint8_t> GreyAt(const Image& img, int w, int h);

// A round judged on pixels: each PC's share of the stitched wall matched against every
// frame of every file; the PCs are in step when one frame of one file fits them all.
// Judged against the file rather than across the seams: a user's picture need not run on
// smoothly across a seam (an edge or a cut may fall there), and two neighbouring rows a
// frame apart often look alike, while a PC's whole share a frame ahead of the others fits
// the next frame of the file clearly better. The tolerance is the captures' own change (a
// JPEG of the picture squeezed to 640 x 480): a mean of a few grey levels, where a frame of
// moving video apart is many more.
struct PixelRound {
  struct Share {
    int item = -1, frame = -1;
    double err = 0;     // mean grey-level difference to that frame
    bool tells = false;  // its neighbouring frames fit it worse: this share shows which frame it is
  };
  enum class Verdict { InStep, Broken, NotJudged };
  std::vector<Share> shares;  // top left, top right, bottom left, bottom right
  Verdict verdict = Verdict::NotJudged;
  int item = -1;  // the file every share shows
  std::string why;
  int Telling() const;
  // "media-01.mp4 frames 12 12 12 12 (4 telling)" and, unless in step, why.
  std::string Describe(const UserContent& uc) const;
};
// wall: the stitched wall (kVideoW x kVideoH); given[k]: PC k's capture came (one entry for
// a one-PC wall, whose picture is the whole wall).
PixelRound JudgeOnPixels(const Image& wall, const UserContent& uc, const std::vector<bool>& given, bool onePc);

// A picture that stays on a PC while the file it shows moves on: judged across rounds, as
// each round alone finds a frozen wall on one frame of the file, in step. Fed every judged
// round in the order of their wall instants.
class FreezeWatch {
 public:
  // Turns *r broken when a share shows the same picture as in the round before (on the same
  // file, less than the file's length earlier on the wall's time) while the file's picture
  // there changed in that time.
  void Check(const Image& wall, int64_t atNs, const UserContent& uc, bool onePc, PixelRound* r);

 private:
  std::vector<uint8_t> grey_;  // the round before's wall, kRefW x kRefH
  int64_t atNs_ = 0;
  std::vector<PixelRound::Share> shares_;
};

}  // namespace walldemo
