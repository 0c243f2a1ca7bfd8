// The frontal face detector: a four-stage boosted cascade over census codes scanned on an
// image pyramid, either whole (Detect) or spread over the parts of a cycle (StartCycle/Step).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

struct FACE_BOX {
  int x1 = 0;
  int y1 = 0;
  int x2 = 0;
  int y2 = 0;
};

// The detection workspace: cascade scan, clusters, accepted and output lists.
class CFrontalCascadeCore {
 public:
  static constexpr int kMaxLevels = 30;
  static constexpr int kWorkerSlots = 8;
  static constexpr int kMaxHits = 200;
  static constexpr int kMaxClusters = 30;
  static constexpr int kMaxParts = 30;
  static constexpr int kMaxFaces = 30;
  // Largest census image the workspace holds (1920 x 1080 codes).
  static constexpr int64_t kMaxCensusCodes = 1920 * 1080;

  struct Hit {
    FACE_BOX box;
    int members = 0;
    int score = 0;
    int valid = 0;
  };
  struct Cluster {
    FACE_BOX box;
    int members = 0;
    int score = 0;
    bool active = false;
    bool weak = false;
    // Score-weighted sums of the members merged after the first; 64-bit so that many large
    // boxes cannot overflow them.
    int64_t sumX1 = 0, sumY1 = 0, sumX2 = 0, sumY2 = 0, sumWeight = 0;
  };
  struct Accepted {
    FACE_BOX box;
    int valid = 0;
    int score = 0;
    int rotation = 0;
    int side = 0;
    int members = 0;
  };
  struct Output {
    FACE_BOX box;
    int rotation = 0;
    int side = 0;
    int score = 0;
  };
  struct Candidate {
    int x = 0, y = 0, w = 0, h = 0;
    int score = 0;
  };
  struct Part {
    int cost = 0;
    std::vector<int> sizes;  // scale sizes in scan order
  };

  void SetLevel(int level);
  int Level() const { return level_; }
  // Q15 scale step of full detection for the current level.
  int ScaleStep() const;

  // Sizes of full detection for an image and face range, at most 30.
  std::vector<int> BuildScaleList(int width, int height, int minFace, int maxFace) const;
  // Level width and height for a scale size (the longer side becomes the size).
  static void LevelSize(int width, int height, int size, int& levelWidth, int& levelHeight);

  // Plans the step-mode parts for an image; returns the number of parts.
  int PlanCycle(int width, int height, int parts, int type);
  const std::vector<Part>& Parts() const { return parts_; }

  // Full detection; returns the number of output faces or -1.
  int DetectFull(const uint8_t* image, int width, int height, int minFace, int maxFace);
  // Scans part k of the plan on the image; at the last part the faces are formed.
  // Returns the number of output faces (0 before the last part) or -1.
  int DetectPart(const uint8_t* image, int width, int height, int part);
  // Detection on a 110 x 110 crop at the verification sizes; returns the output count.
  int DetectVerify(const uint8_t* crop, int size);
  // Re-examines the weak clusters on the image; returns the confirmed ones in order.
  std::vector<Candidate> VerifyCandidates(const uint8_t* image, int width, int height);
  std::vector<Candidate> GetWeakCandidates() const;
  // Boxes and scores of the output list.
  int CopyResults(std::vector<Output>& out) const;

  const std::vector<Cluster>& Clusters() const { return clusters_; }

  static bool OverlapsShrunk(const FACE_BOX& a, const FACE_BOX& b);
  static bool CentreInside(const FACE_BOX& a, const FACE_BOX& b);

  // One pyramid level; slot < 0 clusters every hit at once.
  void ScanLevel(const uint16_t* codes, int w, int h, int w0, int levelIndex, int slot);

 private:
  void ResetLists();
  void AddHit(const FACE_BOX& box, int score, int levelIndex, int slot);
  void ClusterHit(const FACE_BOX& box, int members, int score, bool merging);
  void TidyClusters();
  void MergeWorkerHits();
  void Accept(int threshold, bool markWeak);
  void SuppressOverlaps();
  bool CodeLevel(const uint8_t* image, int width, int height, int levelWidth, int levelHeight, bool alwaysResize);

  int level_ = 0;
  int workerCount_ = 1;
  std::vector<Part> parts_;
  std::array<std::array<std::vector<Hit>, kMaxLevels>, kWorkerSlots> hits_;
  std::vector<Cluster> clusters_;
  std::vector<Accepted> accepted_;
  std::vector<Output> output_;
  bool stepMode_ = false;
  std::vector<uint8_t> levelImage_;
  std::vector<uint16_t> codes_;
};

// The handle's result list.
struct FACE_LIST_STRUCT {
  struct Entry {
    int x = 0, y = 0, w = 0, h = 0;
    int score = 0;
    int reserved = 0;
  };
  int capacity = 0;
  int modelType = 10;
  int count = 0;
  std::vector<Entry> entries;
};

class CFrontalFaceDetector {
 public:
  static constexpr int kModelType = 10;

  int Initialize(int capacity);
  int Detect(const uint8_t* image, int width, int height, int processWidth, int minFace, int maxFace,
             int level);
  int StartCycle(const uint8_t* image, int width, int height, int parts, int type);
  int Step();
  int GetFaceCount() const;
  // Box of entry index; false when index is outside the list.
  bool GetFace(int index, int& x, int& y, int& w, int& h) const;
  int Release();

  CFrontalCascadeCore* Core() { return core_.get(); }

 private:
  // Detect past its checks; a failed allocation throws out of it.
  int DetectScaled(const uint8_t* image, int width, int height, int processWidth, int minFace, int maxFace);
  void ClearList();
  void AppendOutputs();
  void AddConfirmed(const CFrontalCascadeCore::Candidate& c, bool skipCentred);

  std::unique_ptr<CFrontalCascadeCore> core_;
  bool initialised_ = false;
  std::unique_ptr<FACE_LIST_STRUCT> list_;
  int parts_ = 0;
  int counter_ = 0;
  int storedWidth_ = 0;
  int storedHeight_ = 0;
  std::vector<uint8_t> stored_;
};
