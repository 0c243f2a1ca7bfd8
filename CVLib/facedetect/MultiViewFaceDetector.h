// The multi-view face detector: front, left and right half-profile faces found by three 18-stage
// cascades over a 16 x 16 window, read from model files. Early stages look up local binary
// pattern codes computed once per pyramid level; later stages compare samples of the window.
// Hits are merged per view, then across views, and side faces are confirmed on a crop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MultiViewImage.h"

struct MV_FACE_RECORD {
  int32_t x1 = 0;
  int32_t y1 = 0;
  int32_t x2 = 0;
  int32_t y2 = 0;
  int32_t score = 0;
  uint16_t members = 0;
  uint8_t zero = 0;
  uint8_t view = 0;
};

namespace mvfd {

// Largest model file read: the shipped ones are tens of kilobytes.
constexpr long long kMaxModelBytes = 8LL << 20;

struct Stage {
  int count = 0;
  int threshold = 0;
  const uint8_t* classifiers = nullptr;  // count x 274 bytes inside the model buffer
};

// Walks the 18 stage blocks of a model file as declared. False (and a log line) when the data
// ends before a declared block does, a count is negative, or a sample index lies outside the
// window's three planes; nothing past size is read.
bool ParseModel(const uint8_t* data, size_t size, std::array<Stage, kStages>& stages);

}  // namespace mvfd

class CViewCascade {
 public:
  int view = 0;
  std::array<mvfd::Stage, mvfd::kStages> stages{};
  int codeStages = 0;
  int coarseStages = 0;
  int stepX = 2;
  int stepY = 2;
  int minMembers = 0;
  int minScore = 0;
  std::array<uint16_t, mvfd::kWindowSamples> window{};

  // Offsets of one pyramid (main or verification): per level the sample-offset table and the
  // code-image offsets of the code stages' classifiers, in cascade order.
  struct LevelTables {
    std::array<int, mvfd::kWindowSamples> sampleOffset{};
    std::vector<int> codeOffsets;
  };
  // Every stage's classifiers in cascade order with their sample indices read once from the
  // model bytes; stageFirst[s] is the first of stage s. The code stages' tables alone, in the
  // same order, for the look-ups over a row.
  struct WindowClassifier {
    std::array<uint16_t, 9> pos{};
    const int8_t* table = nullptr;
  };
  std::vector<WindowClassifier> windowClassifiers;
  std::array<int, mvfd::kStages + 1> stageFirst{};
  std::vector<const int8_t*> codeTables;
  std::vector<LevelTables> levels;
  std::vector<LevelTables> verifyLevels;
  std::vector<MV_FACE_RECORD> hits;  // at most 1024

  void Configure(int viewIndex, int coarse, int members, int score);
  void BuildTables(const std::vector<int>& widths, int width, int height, std::vector<LevelTables>& out) const;
  // A full list keeps its size: the newest hit replaces the last.
  void AddHit(const MV_FACE_RECORD& r);
  void ScanLevel(const uint16_t* planes, const uint8_t* codes, int w, int h, int scaleBack,
                 const LevelTables& tables);
  // Survivors of merging the hits, with enough score and members, in order.
  std::vector<MV_FACE_RECORD> MergeHits() const;

 private:
  void FillWindow(const uint16_t* planes, int w, int h, int x, int y);
  std::vector<int> rowX_, rowScore_, rowSum_;  // a row's first-stage sums and the positions past it
  bool WindowStages(int from, int to, int& score) const;
};

class CMultiViewFaceDetector {
 public:
  CMultiViewFaceDetector();
  ~CMultiViewFaceDetector();

  // Loads the front model, and the left and right ones when halfProfiles is 1, from folder
  // (a prefix). 1 when ready, 0 when a file could not be read or parsed.
  int Initialize(int halfProfiles, int extra, const std::string& folder);
  // The same from model data in memory (index by view; empty for a view not loaded).
  int InitializeFromData(const std::array<std::vector<uint8_t>, 3>& models);
  int Detect(const uint8_t* image, int width, int height, int minFace, int maxFace, int level);
  int StartCycle(const uint8_t* image, int width, int height, int minFace, int maxFace, int parts, int level);
  // Takes the working memory for frames up to width x height now, so that the first scan of
  // such a frame does not spend its time on fresh pages. False when it cannot be had.
  bool Reserve(int width, int height);
  int Step();
  int GetFaceCount() const { return static_cast<int>(faces_.size()); }
  // False when index is outside the face list.
  bool GetFace(int index, MV_FACE_RECORD& out) const;
  void ResetCycle() { partIndex_ = 0; }
  void Release();

  const std::vector<int>& Widths() const { return widths_; }
  const std::vector<std::vector<int>>& Parts() const { return parts_; }
  const std::vector<int>& VerifyWidths() const { return verifyWidths_; }
  CViewCascade* View(int index) { return views_[index].get(); }

  // The merging steps on a list of records, for an image of width x height.
  static void MergeAcrossViews(std::vector<MV_FACE_RECORD>& list, int width, int height);
  static void SuppressAcrossViews(std::vector<MV_FACE_RECORD>& list, int width, int height);
  // Appends records up to the combined list's 1024; returns how many were taken.
  static int AppendCapped(std::vector<MV_FACE_RECORD>& list, const std::vector<MV_FACE_RECORD>& more);
  // Side faces of list not confirmed on their crop are dropped.
  void VerifySideFaces(const uint8_t* image, int width, int height);

 private:
  static int NormaliseLevel(int level);
  bool Ready() const;
  bool Setup(int width, int height, int minFace, int maxFace, int level);
  void ProcessLevel(const uint8_t* image, int width, int height, int levelIndex);
  std::vector<MV_FACE_RECORD> Collect() const;
  bool ConfirmOnCrop(const MV_FACE_RECORD& face, const uint8_t* image, int width, int height);

  std::array<std::vector<uint8_t>, 3> models_;
  std::array<std::unique_ptr<CViewCascade>, 3> views_;
  bool ready_ = false;

  int width_ = 0, height_ = 0, minFace_ = 0, maxFace_ = 0, level_ = -1;
  int allocWidth_ = 0, allocHeight_ = 0;
  std::vector<int> widths_;
  std::vector<uint8_t> levelImage_;
  std::vector<uint16_t> planes_;
  std::vector<uint8_t> codes_;
  std::vector<MV_FACE_RECORD> faces_;

  // Step mode.
  std::vector<uint8_t> stored_;
  int requestedParts_ = 0;
  int partIndex_ = 0;
  std::vector<std::vector<int>> parts_;

  // Verification on a crop.
  int cropSize_ = 50;
  int verifyMinWidth_ = 20, verifyMaxWidth_ = 30;
  int verifyLevel_ = 101;
  int boundLow_ = 15, boundHigh_ = 35;
  int resultCapacity_ = 10;
  std::vector<int> verifyWidths_;
  std::vector<uint8_t> crop_, verifyImage_, verifyCodes_;
  std::vector<uint16_t> verifyPlanes_;
};
