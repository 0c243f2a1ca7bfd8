/*
 * Finds faces in a grey frame by sliding a 22 x 24 window over a pyramid of census-coded levels
 * and summing table values stage by stage. Nearby hits are grouped into clusters; those with
 * enough members become faces, and overlapping faces are thinned out. Weaker clusters get a second
 * look on a rescaled crop. The core class does this work, while the handle owns the core, the
 * result list and the stored frame. Detect handles a frame in one call; StartCycle followed by
 * Step calls spreads it out. Initialize must succeed first.
 */
#include "FrontalFaceDetector.h"

#include <algorithm>
#include <new>

#include "DetectorImage.h"
#include "FrontalModel.h"
#include <manager/UALog.h>

namespace {

using namespace frontal_model;

// Scale sizes of step mode (type 10) and of the crop verification.
constexpr int kStepSizes[] = {45, 60, 80, 100, 105, 112, 122, 136, 154, 177, 212,
                              254, 305, 366, 407, 451, 501, 564, 634, 700, 800};
// On the 110-pixel crop these sizes look for faces from 62 pixels wide (at 39) down to 49 (at 49).
constexpr int kVerifySizes[] = {39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49};
constexpr int kVerifyCrop = 110;
constexpr int kVerifyAnchorDivisor = 5;
// 22 in Q15: the window width against which face sizes become scale sizes.
constexpr int64_t kWindowQ15 = 720896;
// Members a cluster needs beyond these counts to become a face.
constexpr int kAcceptFull = 7;
constexpr int kAcceptStep = 4;
constexpr int kAcceptVerify = 5;
constexpr int kDefaultCapacity = 3;
constexpr int kMaxCapacity = 30;

int BoxWidth(const FACE_BOX& b) { return b.x2 - b.x1; }

}  // namespace

void CFrontalCascadeCore::SetLevel(int level) {
  if (level == 100) {
    level_ = 100;
  } else {
    level_ = std::clamp(level, 0, 3);
  }
}

// Q15 ratio between neighbouring levels: 0.6 at level 0, about 0.84 at level 3 and 0.85 at level
// 100. A larger ratio gives more levels, so a finer but slower scan.
int CFrontalCascadeCore::ScaleStep() const { return level_ == 100 ? 27853 : 19660 + 2621 * level_; }

// Lists the longer-side lengths of the pyramid levels, largest first; at the right level a face
// shrinks to 22 pixels wide. For 640 x 480, faces from 44 to 220 and ratio 0.6, the limits are 320
// and 63 and the list is 320, 191, 114, 68, 40.
std::vector<int> CFrontalCascadeCore::BuildScaleList(int width, int height, int minFace, int maxFace) const {
  std::vector<int> sizes;
  const int l = std::max(width, height);
  const int s = std::min(width, height);
  if (maxFace < minFace) {
    maxFace = minFace;
  }
  // Narrower faces would need an enlarged level. The floor also keeps the division by minFace
  // defined.
  if (minFace < 22) {
    minFace = 22;
  }
  if (maxFace > s) {
    maxFace = l;
  }
  if (maxFace <= 0 || l <= 0) {
    return sizes;
  }
  const int64_t smax = ((kWindowQ15 / minFace) * l) >> 15;
  const int64_t smin = ((kWindowQ15 / maxFace) * l) >> 15;
  const int64_t g = ScaleStep();
  int64_t size = smax;
  sizes.push_back(static_cast<int>(size));
  while (true) {
    const int64_t next = (g * size) >> 15;
    // One place is held back for the extra level after the loop, so level indices stay below
    // kMaxLevels.
    if (next >= smin && sizes.size() < kMaxLevels - 1) {
      sizes.push_back(static_cast<int>(next));
      size = next;
      continue;
    }
    // Adds one level past smin, such as the 40 in the example, if it is still longer than the
    // window is wide.
    if (next > 22) {
      sizes.push_back(static_cast<int>(next));
    }
    break;
  }
  return sizes;
}

// The longer side becomes size and the shorter follows the aspect ratio, rounded down: 640 x 480
// at 320 gives 320 x 240.
void CFrontalCascadeCore::LevelSize(int width, int height, int size, int& levelWidth, int& levelHeight) {
  const int l = std::max(width, height);
  const int s = std::min(width, height);
  const int64_t aspect = (static_cast<int64_t>(s) << 15) / l;
  const int shorter = static_cast<int>((aspect * size) >> 15);
  if (width >= height) {
    levelWidth = size;
    levelHeight = shorter;
  } else {
    levelWidth = shorter;
    levelHeight = size;
  }
}

// Spreads the pyramid sizes over parts so that successive steps cost roughly the same, counted in
// level pixels. A frame under 45 pixels has no sizes but still gets five empty parts, so a cycle
// can run through.
int CFrontalCascadeCore::PlanCycle(int width, int height, int parts, int type) {
  stepMode_ = type == CFrontalFaceDetector::kModelType;
  parts_.clear();
  const int l = std::max(width, height);
  std::vector<int> sizes;
  for (int size : kStepSizes) {
    if (size <= l) {
      sizes.push_back(size);
    }
  }
  const int n = static_cast<int>(sizes.size());
  // A plan has 5 to 10 parts; fewer would divide the cost by zero or leave levels unplanned.
  int count = n <= 10 ? 5 : std::clamp(parts, 5, 10);
  auto cost = [&](int size) {
    int w = 0, h = 0;
    LevelSize(width, height, size, w, h);
    return w * h;
  };
  int64_t total = 0;
  for (int size : sizes) {
    total += cost(size);
  }
  const int64_t d = total / count;
  std::sort(sizes.begin(), sizes.end(), std::greater<int>());
  parts_.resize(count);
  size_t next = 0;
  // The largest sizes are dealt out first, one to a part, so part 0 gets the most expensive level.
  for (int j = 0; j < count && next < sizes.size(); ++j, ++next) {
    parts_[j].sizes.push_back(sizes[next]);
    parts_[j].cost = cost(sizes[next]);
  }
  // The smaller sizes left over top up the parts from the last one backwards, until a part reaches
  // the average d or the next size would bring it to 1.1 times d.
  for (int j = count - 1; j >= 0; --j) {
    Part& part = parts_[j];
    while (part.cost < d && next < sizes.size()) {
      const int c = cost(sizes[next]);
      if (part.cost + c < d * 11 / 10) {
        part.sizes.push_back(sizes[next]);
        part.cost += c;
        ++next;
      } else {
        break;
      }
    }
  }
  return count;
}

// Compares the cores left after taking two fifths of the width off all four sides. Boxes 100 wide
// at x 0 and 15 have cores 40 to 60 and 55 to 75 and match; at x 25 the core starts at 65 and they
// do not.
bool CFrontalCascadeCore::OverlapsShrunk(const FACE_BOX& a, const FACE_BOX& b) {
  const int da = 2 * BoxWidth(a) / 5;
  const int db = 2 * BoxWidth(b) / 5;
  const int left = std::max(a.x1 + da, b.x1 + db);
  const int right = std::min(a.x2 - da, b.x2 - db);
  const int top = std::max(a.y1 + da, b.y1 + db);
  const int bottom = std::min(a.y2 - da, b.y2 - db);
  return right >= left && bottom >= top;
}

// One centre inside the other box is enough, so a small face within a large one is caught in
// either argument order. A centre exactly on the border does not count.
bool CFrontalCascadeCore::CentreInside(const FACE_BOX& a, const FACE_BOX& b) {
  auto inside = [](const FACE_BOX& p, const FACE_BOX& q) {
    const int cx = (p.x1 + p.x2) / 2;
    const int cy = (p.y1 + p.y2) / 2;
    return cx > q.x1 && cx < q.x2 && cy > q.y1 && cy < q.y2;
  };
  return inside(a, b) || inside(b, a);
}

void CFrontalCascadeCore::ResetLists() {
  for (auto& slot : hits_) {
    for (auto& level : slot) {
      level.clear();
      level.reserve(kMaxHits);
    }
  }
  clusters_.clear();
  clusters_.reserve(kMaxClusters);
  accepted_.clear();
  output_.clear();
}

// Maps passing windows back to frame pixels with f, the shrink factor in Q15. For w0 640 and w
// 320, f is 65536, and a hit at wx 10 becomes a box at x1 20, 44 wide and 48 high.
void CFrontalCascadeCore::ScanLevel(const uint16_t* codes, int w, int h, int w0, int levelIndex, int slot) {
  const int64_t f = (static_cast<int64_t>(w0) << 15) / w;
  // Up to a shrink factor of 3 (98304 in Q15) alternate rows are skipped; above that one level row
  // already spans more than three frame rows.
  const int rowStep = f <= 98304 ? 2 : 1;
  const int boxW = static_cast<int>((22 * f) >> 15);
  const int boxH = static_cast<int>((24 * f) >> 15);
  int offsets[kWeakCount];
  for (int i = 0; i < kWeakCount; ++i) {
    // The offsets depend on the row stride, so they hold for this level width alone.
    offsets[i] = x[i] + w * y[i];
  }
  const int s1 = kStageSizes[0];
  bool skip = false;
  // The bounds keep the window inside the level; 23 x 25 is the smallest level with a position to
  // test.
  for (int wy = 0; wy < h - 24; wy += rowStep) {
    const uint16_t* row = codes + static_cast<int64_t>(wy) * w;
    for (int wx = 0; wx <= w - 23; ++wx) {
      if (skip) {
        // A window that failed the first stage skips its right neighbour.
        skip = false;
        continue;
      }
      const uint16_t* p = row + wx;
      int sum = 0;
      for (int i = 0; i < s1; ++i) {
        sum += lut[i][p[offsets[i]]];
      }
      // Low sums speak for a face, so a window passes by staying at or below the threshold.
      if (sum > kStageThresholds[0]) {
        skip = true;
        continue;
      }
      int k = s1;
      bool face = true;
      for (int stage = 1; stage < kStageCount && face; ++stage) {
        sum = 0;
        const int end = k + kStageSizes[stage];
        // The running sum is tested after ten features at a time, so a window can fail before its
        // stage is complete. Later stage sizes must be multiples of ten, or the inner loop would
        // run into the next stage.
        for (; k < end; k += 10) {
          for (int i = k; i < k + 10; ++i) {
            sum += lut[i][p[offsets[i]]];
          }
          if (sum > kStageThresholds[stage]) {
            face = false;
            break;
          }
        }
      }
      if (!face) {
        continue;
      }
      FACE_BOX box;
      box.x1 = static_cast<int>((wx * f) >> 15);
      box.y1 = static_cast<int>((wy * f) >> 15);
      box.x2 = box.x1 + boxW;
      box.y2 = box.y1 + boxH;
      // sum restarts with the stages, so the score is half the total of the last one, and lower is
      // stronger.
      AddHit(box, sum / 2, levelIndex, slot);
    }
  }
}

// Slots from 0 up collect hits for a later merge; a negative slot clusters them at once, as step
// mode does. Hits beyond kMaxHits or with an index out of range are dropped.
void CFrontalCascadeCore::AddHit(const FACE_BOX& box, int score, int levelIndex, int slot) {
  if (slot >= 0) {
    if (slot >= kWorkerSlots || levelIndex < 0 || levelIndex >= kMaxLevels) {
      return;
    }
    auto& list = hits_[slot][levelIndex];
    if (list.size() < static_cast<size_t>(kMaxHits)) {
      list.push_back({box, 1, score, 1});
    }
    return;
  }
  ClusterHit(box, 1, score, false);
}

// Gives the hit to the first active cluster whose core overlaps it, or opens a new one while there
// is room. The outcome therefore depends on the order of hits.
void CFrontalCascadeCore::ClusterHit(const FACE_BOX& box, int members, int score, bool merging) {
  for (Cluster& c : clusters_) {
    if (!c.active || !OverlapsShrunk(c.box, box)) {
      continue;
    }
    c.members += 1;
    // Joined boxes are averaged with their scores as weights; subtracting in both sums cancels the
    // sign. Scores -10 at x1 100 and -30 at x1 120 give 4600 / 40 = 115.
    c.sumX1 -= int64_t{score} * box.x1;
    c.sumY1 -= int64_t{score} * box.y1;
    c.sumX2 -= int64_t{score} * box.x2;
    c.sumY2 -= int64_t{score} * box.y2;
    c.sumWeight -= score;
    if (c.sumWeight != 0) {
      c.box.x1 = static_cast<int>(c.sumX1 / c.sumWeight);
      c.box.y1 = static_cast<int>(c.sumY1 / c.sumWeight);
      c.box.x2 = static_cast<int>(c.sumX2 / c.sumWeight);
      c.box.y2 = static_cast<int>(c.sumY2 / c.sumWeight);
    } else {
      // Only zero-score members so far: no weighted mean to take.
      c.box = box;
    }
    // While merging, the latest score replaces the old one; otherwise the lowest is kept, and 0
    // counts as not set.
    if (merging || score < c.score || c.score == 0) {
      c.score = score;
    }
    // The box has just moved and may now overlap another cluster.
    TidyClusters();
    return;
  }
  if (clusters_.size() < static_cast<size_t>(kMaxClusters)) {
    Cluster c;
    c.box = box;
    c.members = members;
    c.score = score;
    c.active = true;
    clusters_.push_back(c);
  }
  TidyClusters();
}

// Joins active clusters whose cores overlap. The lower score survives and takes over the other's
// members, while its box and sums stay as they are. The loser remains in the vector as inactive
// and still counts towards kMaxClusters.
void CFrontalCascadeCore::TidyClusters() {
  const size_t n = clusters_.size();
  for (size_t i = 0; i < n; ++i) {
    if (!clusters_[i].active) {
      continue;
    }
    for (size_t j = i + 1; j < n; ++j) {
      Cluster& a = clusters_[i];
      Cluster& b = clusters_[j];
      if (!b.active || !OverlapsShrunk(a.box, b.box)) {
        continue;
      }
      if (a.score > b.score) {
        b.members += a.members;
        a.active = false;
      } else {
        a.members += b.members;
        b.active = false;
      }
    }
  }
}

// Replays the hits level by level and, within a level, slot by slot. Clustering depends on order,
// so this fixed sequence keeps the result the same however the slots were filled.
void CFrontalCascadeCore::MergeWorkerHits() {
  for (int level = 0; level < kMaxLevels; ++level) {
    for (int slot = 0; slot < workerCount_ && slot < kWorkerSlots; ++slot) {
      for (const Hit& hit : hits_[slot][level]) {
        ClusterHit(hit.box, hit.members, hit.score, true);
      }
    }
  }
}

// Clusters above the threshold are accepted up to kMaxFaces. With markWeak the smaller ones are
// flagged for the crop check; a strong cluster that finds the list full is not flagged.
void CFrontalCascadeCore::Accept(int threshold, bool markWeak) {
  accepted_.clear();
  for (Cluster& c : clusters_) {
    if (!c.active) {
      continue;
    }
    if (c.members > threshold) {
      if (accepted_.size() < static_cast<size_t>(kMaxFaces)) {
        Accepted a;
        a.box = c.box;
        a.valid = 1;
        a.score = c.score;
        a.members = c.members;
        accepted_.push_back(a);
      }
    } else if (markWeak && c.members >= 1) {
      c.weak = true;
    }
  }
}

// Of two faces that cover each other's centre, the one with more members stays: 12 beats 9. Equal
// counts go to the lower score, and a full tie keeps the earlier one. Survivors become output_.
void CFrontalCascadeCore::SuppressOverlaps() {
  const size_t n = accepted_.size();
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n && accepted_[i].valid; ++j) {
      Accepted& a = accepted_[i];
      Accepted& b = accepted_[j];
      if (!b.valid || !CentreInside(a.box, b.box)) {
        continue;
      }
      bool dropI;
      if (a.members != b.members) {
        dropI = a.members < b.members;
      } else {
        dropI = a.score > b.score;
      }
      (dropI ? a : b).valid = 0;
    }
  }
  output_.clear();
  for (const Accepted& a : accepted_) {
    if (a.valid) {
      output_.push_back({a.box, a.rotation, a.side, a.score});
    }
  }
}

// Leaves the codes of one level in codes_, replacing those of the level before, so a level must be
// scanned before the next is coded. Without alwaysResize, a level of the frame's own size is coded
// straight from the image.
bool CFrontalCascadeCore::CodeLevel(const uint8_t* image, int width, int height, int levelWidth,
                                    int levelHeight, bool alwaysResize) {
  const int64_t pixels = int64_t{levelWidth} * levelHeight;
  if (pixels > kMaxCensusCodes) {
    UA_LOG(" level %dx%d exceeds the census buffer\n", levelWidth, levelHeight);
    return false;
  }
  codes_.resize(pixels);
  const uint8_t* src = image;
  if (alwaysResize || levelWidth != width || levelHeight != height) {
    levelImage_.resize(pixels);
    ResizeNearest(image, width, height, levelImage_.data(), levelWidth, levelHeight);
    src = levelImage_.data();
  }
  ComputeCensusCodes(src, levelWidth, levelHeight, codes_.data());
  return true;
}

// Hits are buffered per level in slot 0 and clustered once all levels are done. Returns the number
// of faces, or -1 when a level is too large for the census buffer.
int CFrontalCascadeCore::DetectFull(const uint8_t* image, int width, int height, int minFace, int maxFace) {
  ResetLists();
  workerCount_ = 1;
  const int l = std::max(width, height);
  const std::vector<int> sizes = BuildScaleList(width, height, minFace, maxFace);
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] > l) {
      continue;
    }
    int lw = 0, lh = 0;
    LevelSize(width, height, sizes[i], lw, lh);
    // Such a level has no room for a single window position.
    if (lw <= 22 || lh <= 24) {
      continue;
    }
    if (!CodeLevel(image, width, height, lw, lh, false)) {
      return -1;
    }
    ScanLevel(codes_.data(), lw, lh, width, static_cast<int>(i), 0);
  }
  MergeWorkerHits();
  Accept(kAcceptFull, true);
  SuppressOverlaps();
  return static_cast<int>(output_.size());
}

// Parts must run in order from 0 on the same frame, because clusters grow across calls and faces
// are decided after the last part. Earlier parts return 0.
int CFrontalCascadeCore::DetectPart(const uint8_t* image, int width, int height, int part) {
  if (part < 0 || part >= static_cast<int>(parts_.size())) {
    return -1;
  }
  // Clearing at a later part would lose the hits gathered so far.
  if (part == 0) {
    ResetLists();
  }
  const int l = std::max(width, height);
  for (int size : parts_[part].sizes) {
    if (size > l) {
      break;
    }
    int lw = 0, lh = 0;
    LevelSize(width, height, size, lw, lh);
    if (lw <= 22 || lh <= 24) {
      continue;
    }
    if (!CodeLevel(image, width, height, lw, lh, true)) {
      return -1;
    }
    ScanLevel(codes_.data(), lw, lh, width, 0, -1);
  }
  if (part != static_cast<int>(parts_.size()) - 1) {
    return 0;
  }
  Accept(kAcceptStep, true);
  SuppressOverlaps();
  return static_cast<int>(output_.size());
}

// Looks for a face of the expected size in a square crop. It wipes the clusters and output of the
// scan before it, so whatever is still needed must be copied out first.
int CFrontalCascadeCore::DetectVerify(const uint8_t* crop, int size) {
  ResetLists();
  workerCount_ = 1;
  int index = 0;
  for (int s : kVerifySizes) {
    if (s > size) {
      continue;
    }
    if (!CodeLevel(crop, size, size, s, s, true)) {
      return -1;
    }
    ScanLevel(codes_.data(), s, s, size, index++, 0);
  }
  MergeWorkerHits();
  Accept(kAcceptVerify, false);
  SuppressOverlaps();
  return static_cast<int>(output_.size());
}

std::vector<CFrontalCascadeCore::Candidate> CFrontalCascadeCore::GetWeakCandidates() const {
  std::vector<Candidate> weak;
  for (const Cluster& c : clusters_) {
    if (c.weak && weak.size() < static_cast<size_t>(kMaxClusters)) {
      weak.push_back({c.box.x1, c.box.y1, c.box.x2 - c.box.x1, c.box.y2 - c.box.y1, c.score});
    }
  }
  return weak;
}

// Returns the weak clusters that a second scan confirms, with their original boxes rather than
// those found in the crop. The output of the main scan is gone afterwards if there was a weak
// cluster to check.
std::vector<CFrontalCascadeCore::Candidate> CFrontalCascadeCore::VerifyCandidates(const uint8_t* image, int width,
                                                                                  int height) {
  // Copied before the loop, since DetectVerify empties clusters_.
  const std::vector<Candidate> weak = GetWeakCandidates();
  std::vector<Candidate> confirmed;
  std::vector<uint8_t> crop(kVerifyCrop * kVerifyCrop);
  for (const Candidate& c : weak) {
    // Both ends share one y, so the crop is not rotated. The box's top-left corner lands near
    // column 27 and row 22, and its width becomes about 55 pixels.
    CropSegment segment{c.x, c.y, c.x + c.w, c.y};
    CropAligned(image, width, height, segment, crop.data(), kVerifyCrop, kVerifyAnchorDivisor);
    if (DetectVerify(crop.data(), kVerifyCrop) <= 0) {
      continue;
    }
    for (const Output& o : output_) {
      const int64_t ratio = (int64_t{o.box.x2 - o.box.x1} << 15) / kVerifyCrop;
      const int cx = (o.box.x1 + o.box.x2) / 2;
      const int cy = (o.box.y1 + o.box.y2) / 2;
      // The found face must take up 0.4 to 0.6 of the crop (Q15) and sit near its middle. A width
      // of 55 gives 16384 and passes, as do widths from 45 to 66.
      if (ratio >= 13108 && ratio <= 19660 && cx >= 45 && cx <= 65 && cy >= 45 && cy <= 65) {
        confirmed.push_back(c);
        break;
      }
    }
  }
  return confirmed;
}

int CFrontalCascadeCore::CopyResults(std::vector<Output>& out) const {
  out = output_;
  return static_cast<int>(out.size());
}

// ---- handle ----

int CFrontalFaceDetector::Initialize(int capacity) {
  // Calling it again starts afresh and drops earlier results and any stored frame.
  Release();
  try {
    list_ = std::make_unique<FACE_LIST_STRUCT>();
    list_->capacity = capacity <= 0 ? kDefaultCapacity : std::min(capacity, kMaxCapacity);
    list_->modelType = kModelType;
    // Writers stop at the capacity, so the entry past it stays zero.
    list_->entries.assign(list_->capacity + 1, FACE_LIST_STRUCT::Entry{});
    core_ = std::make_unique<CFrontalCascadeCore>();
  } catch (const std::bad_alloc&) {
    UA_LOG(" out of memory setting up the frontal detector\n");
    Release();
    return -1;
  }
  // Set last, so a failed setup leaves a handle that refuses to work.
  initialised_ = true;
  return 1;
}

// Can be called repeatedly. Afterwards Detect and Step return -1 until Initialize succeeds again.
int CFrontalFaceDetector::Release() {
  core_.reset();
  list_.reset();
  stored_.clear();
  stored_.shrink_to_fit();
  storedWidth_ = storedHeight_ = 0;
  parts_ = counter_ = 0;
  initialised_ = false;
  return 1;
}

// Dereferences list_, so callers check it first.
void CFrontalFaceDetector::ClearList() {
  list_->count = 0;
  std::fill(list_->entries.begin(), list_->entries.end(), FACE_LIST_STRUCT::Entry{});
}

int CFrontalFaceDetector::GetFaceCount() const { return list_ ? list_->count : 0; }

// Leaves the outputs untouched when it returns false.
bool CFrontalFaceDetector::GetFace(int index, int& x, int& y, int& w, int& h) const {
  if (!list_ || index < 0 || index >= list_->count) {
    return false;
  }
  const auto& e = list_->entries[index];
  x = e.x;
  y = e.y;
  w = e.w;
  h = e.h;
  return true;
}

// Has to run before VerifyCandidates, which replaces the core's output. Faces past the list's
// capacity are dropped.
void CFrontalFaceDetector::AppendOutputs() {
  std::vector<CFrontalCascadeCore::Output> out;
  core_->CopyResults(out);
  for (const auto& o : out) {
    if (list_->count >= list_->capacity) {
      break;
    }
    auto& e = list_->entries[list_->count++];
    e = {o.box.x1, o.box.y1, o.box.x2 - o.box.x1, o.box.y2 - o.box.y1, o.score, 0};
  }
}

// The new face takes the place of the last narrower entry, which moves to the end: widths 80, 50,
// 30 plus 60 become 80, 50, 60, 30. With skipCentred, a candidate that shares a centre with a
// listed face is left out.
void CFrontalFaceDetector::AddConfirmed(const CFrontalCascadeCore::Candidate& c, bool skipCentred) {
  const int count = list_->count;
  if (count >= list_->capacity) {
    return;
  }
  if (skipCentred) {
    const FACE_BOX cb{c.x, c.y, c.x + c.w, c.y + c.h};
    for (int i = 0; i < count; ++i) {
      const auto& e = list_->entries[i];
      if (CFrontalCascadeCore::CentreInside(cb, FACE_BOX{e.x, e.y, e.x + e.w, e.y + e.h})) {
        return;
      }
    }
  }
  const FACE_LIST_STRUCT::Entry entry{c.x, c.y, c.w, c.h, c.score, 0};
  int narrower = -1;
  for (int i = 0; i < count; ++i) {
    if (list_->entries[i].w < c.w) {
      narrower = i;
    }
  }
  if (narrower >= 0) {
    list_->entries[count] = list_->entries[narrower];
    list_->entries[narrower] = entry;
  } else {
    list_->entries[count] = entry;
  }
  list_->count = count + 1;
}

// The list is cleared before the frame is checked, so a refused frame leaves no old faces behind.
// Running out of memory during the scan also ends as -1 with an empty list.
int CFrontalFaceDetector::Detect(const uint8_t* image, int width, int height, int processWidth, int minFace,
                                 int maxFace, int level) {
  if (!initialised_ || !core_ || !list_) {
    return -1;
  }
  core_->SetLevel(level);
  ClearList();
  if (!image || width < 3 || height < 3) {
    UA_LOG(" refused frame %dx%d\n", width, height);
    return -1;
  }
  if (int64_t{width} * height > CFrontalCascadeCore::kMaxCensusCodes) {
    UA_LOG(" refused frame %dx%d: larger than 1920x1080\n", width, height);
    return -1;
  }
  if (processWidth <= 0) {
    processWidth = width;
  }
  try {
    return DetectScaled(image, width, height, processWidth, minFace, maxFace);
  } catch (const std::bad_alloc&) {
    UA_LOG(" out of memory scanning a %dx%d frame\n", width, height);
    ClearList();
    return -1;
  }
}

// The face limits apply to the processed image, not the original. For 1280 x 720 at processWidth
// 640, ph is 360 and back is 2 in Q20, so x 100 returns as 200. The result is 1 even when no face
// is found.
int CFrontalFaceDetector::DetectScaled(const uint8_t* image, int width, int height, int processWidth, int minFace,
                                       int maxFace) {
  const uint8_t* img = image;
  int pw = width;
  int ph = height;
  int64_t back = int64_t{1} << 20;
  std::vector<uint8_t> processed;
  if (processWidth != width) {
    const int64_t scale = (int64_t{processWidth} << 20) / width;
    pw = processWidth;
    ph = static_cast<int>((int64_t{height} * scale) >> 20);
    back = (int64_t{width} << 20) / processWidth;
    if (ph < 3 || int64_t{pw} * ph > CFrontalCascadeCore::kMaxCensusCodes) {
      UA_LOG(" refused processing size %dx%d\n", pw, ph);
      return -1;
    }
    processed.resize(int64_t{pw} * ph);
    ResizeNearest(image, width, height, processed.data(), pw, ph);
    img = processed.data();
  }
  if (core_->DetectFull(img, pw, ph, std::max(minFace, 22), std::min(maxFace, pw)) < 0) {
    ClearList();
    return -1;
  }
  AppendOutputs();
  for (const auto& c : core_->VerifyCandidates(img, pw, ph)) {
    AddConfirmed(c, false);
  }
  // Runs once both detected and confirmed faces are in the list, so they are all scaled back a
  // single time.
  for (int i = 0; i < list_->count; ++i) {
    auto& e = list_->entries[i];
    e.x = static_cast<int>((e.x * back) >> 20);
    e.y = static_cast<int>((e.y * back) >> 20);
    e.w = static_cast<int>((e.w * back) >> 20);
    e.h = static_cast<int>((e.h * back) >> 20);
  }
  return 1;
}

// Keeps a copy of the frame, so the caller may reuse its buffer between steps. A refused frame
// returns 0 and drops the former frame and plan, which makes Step fail instead of scanning old
// pixels.
int CFrontalFaceDetector::StartCycle(const uint8_t* image, int width, int height, int parts, int type) {
  if (!initialised_ || !core_) {
    return 0;
  }
  if (!image || width < 3 || height < 3 || int64_t{width} * height > CFrontalCascadeCore::kMaxCensusCodes) {
    UA_LOG(" refused frame %dx%d: step mode takes frames up to 1920x1080\n", width, height);
    stored_.clear();
    storedWidth_ = storedHeight_ = 0;
    parts_ = counter_ = 0;
    return 0;
  }
  try {
    stored_.assign(image, image + int64_t{width} * height);
  } catch (const std::bad_alloc&) {
    UA_LOG(" out of memory storing a %dx%d frame\n", width, height);
    stored_.clear();
    storedWidth_ = storedHeight_ = 0;
    parts_ = counter_ = 0;
    return 0;
  }
  storedWidth_ = width;
  storedHeight_ = height;
  counter_ = 0;
  parts_ = core_->PlanCycle(width, height, parts, type);
  return parts_;
}

// Runs the next part and returns its index, or -1. The list stays empty until the last part fills
// it. The counter wraps round, so further calls scan the same stored frame again until StartCycle
// supplies another.
int CFrontalFaceDetector::Step() {
  if (!initialised_ || !core_ || !list_ || stored_.empty() || storedWidth_ <= 0 || storedHeight_ <= 0 ||
      parts_ <= 0) {
    return -1;
  }
  const int part = counter_ % parts_;
  if (part == 0) {
    ClearList();
  }
  list_->count = 0;
  try {
    const int n = core_->DetectPart(stored_.data(), storedWidth_, storedHeight_, part);
    if (n < 0) {
      ClearList();
      return -1;
    }
    if (part == parts_ - 1) {
      AppendOutputs();
      for (const auto& c : core_->VerifyCandidates(stored_.data(), storedWidth_, storedHeight_)) {
        AddConfirmed(c, true);
      }
    }
  } catch (const std::bad_alloc&) {
    UA_LOG(" out of memory scanning part %d of a %dx%d frame\n", part, storedWidth_, storedHeight_);
    ClearList();
    return -1;
  }
  // Not reached on failure, so the next call tries the same part again.
  ++counter_;
  return part;
}
