/*
 * Finds faces from the front and, when their models are loaded, from the left and right sides, by
 * sliding a small window over scaled copies of an image. Initialisation parses the model bytes
 * into stages, and Setup then prepares the level widths, the buffers and the offset tables for one
 * frame size. ProcessLevel scales the image once and runs the loaded cascades over it, and their
 * hits are merged within a view, then across views, then thinned by overlap. Side faces must
 * finally be found again on a crop of the image. Detect does this in one call, while StartCycle
 * stores an image and Step scans one part of the levels at a time. Both ways share the hit lists,
 * the face list and the buffers, so a Detect in the middle of a cycle discards the hits gathered
 * so far.
 */
#include "MultiViewFaceDetector.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>

#include "DetectorImage.h"
#include <manager/UALog.h>

namespace mvfd {

namespace {

// Assembles the value byte by byte, low byte first, so neither the alignment of p nor the byte
// order of the machine matters. The bytes 01 02 00 00 give 1 + 2 * 256 = 513.
int32_t ReadI32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24));
}

}  // namespace

// Walks the stages in order, each a header of classifier count and threshold followed by that many
// fixed-size classifiers. The stages keep pointers into data instead of copies, so data must stay
// in place for as long as they are used. On failure the earlier stages may already be filled in,
// and the caller has to discard them all. Bytes after the last stage are ignored.
bool ParseModel(const uint8_t* data, size_t size, std::array<Stage, kStages>& stages) {
  size_t at = 0;
  for (int s = 0; s < kStages; ++s) {
    // The subtraction cannot wrap, because at only moves forward after the same number of bytes
    // has been checked against the rest.
    if (size - at < static_cast<size_t>(kStageHeaderBytes)) {
      UA_LOG(" model ends inside the header of stage %d (%zu bytes)\n", s, size);
      return false;
    }
    const int32_t count = ReadI32(data + at);
    const int32_t threshold = ReadI32(data + at + 4);
    at += kStageHeaderBytes;
    if (count < 0) {
      UA_LOG(" model stage %d declares %d classifiers\n", s, count);
      return false;
    }
    const size_t bytes = static_cast<size_t>(count) * kClassifierBytes;
    // Dividing back catches a product that wrapped where size_t is narrow; without it a huge count
    // could look small enough to fit.
    if (bytes / kClassifierBytes != static_cast<size_t>(count) || size - at < bytes) {
      UA_LOG(" model stage %d declares %d classifiers past the end of its %zu bytes\n", s, count, size);
      return false;
    }
    const uint8_t* c = data + at;
    // Checking the positions once here lets the scan index windows and offset tables without a
    // bounds test in its inner loops.
    for (int32_t i = 0; i < count; ++i) {
      for (int k = 0; k < 9; ++k) {
        const uint16_t pos = ClassifierPos(c + size_t(i) * kClassifierBytes, k);
        // plane 0..2, row and column 0..15
        if (pos >= kWindowSamples) {
          UA_LOG(" model stage %d classifier %d has sample index %u outside the window\n", s, i, pos);
          return false;
        }
      }
    }
    // A stage may have no classifiers. Its sum is then 0, so it passes only when its threshold is
    // 0 or less.
    stages[s] = {count, threshold, count > 0 ? c : nullptr};
    at += bytes;
  }
  return true;
}

}  // namespace mvfd

using namespace mvfd;

namespace {

int Width(const MV_FACE_RECORD& r) { return r.x2 - r.x1; }
int64_t Area(const MV_FACE_RECORD& r) { return int64_t{r.x2 - r.x1} * (r.y2 - r.y1); }

// Intersection area; 0 unless both extents are positive.
int64_t Intersection(const MV_FACE_RECORD& a, const MV_FACE_RECORD& b) {
  const int w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
  const int h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
  if (w <= 0 || h <= 0) {
    return 0;
  }
  return int64_t{w} * h;
}

// Boxes that only touch along an edge do not overlap: 0..10 and 10..20 share no column.
bool OverlapsOpen(int ax1, int ay1, int ax2, int ay2, const MV_FACE_RECORD& k) {
  return k.x1 < ax2 && k.x2 > ax1 && k.y1 < ay2 && k.y2 > ay1;
}

bool IsSide(const MV_FACE_RECORD& r) { return r.view == kViewLeft || r.view == kViewRight; }

// Stops at 65535 instead of wrapping, as 65000 + 1000 would otherwise become 464 and a strong face
// would fail the member limits.
uint16_t AddMembers(uint16_t a, uint16_t b) { return static_cast<uint16_t>(std::min(0xFFFF, int{a} + b)); }

// The front face keeps its place and becomes a square of the larger width, anchored at the
// corner on the side view's side.
void Reshape(MV_FACE_RECORD& front, const MV_FACE_RECORD& side, int width, int height) {
  // With a front face at x 100..140 and a side face 50 wide, e is 50: a left view gives 100..150,
  // any other view 90..140. The height follows from y1 in both cases.
  const int e = std::max(Width(front), Width(side));
  if (side.view == kViewLeft) {
    front.x2 = front.x1 + e;
  } else {
    front.x1 = front.x2 - e;
  }
  front.y2 = front.y1 + e;
  // Clamping comes after the square is formed, so a box at the image border may end up no longer
  // square.
  front.x2 = std::min(front.x2, width - 1);
  front.y2 = std::min(front.y2, height - 1);
  front.x1 = std::max(front.x1, 0);
}

constexpr int kCropSize = 100;
constexpr int kCropAnchorDivisor = 3;
// Stands in for missing classifiers in the groups of four in ScanLevel. It needs 256 entries
// because a code byte can take any of those values.
constexpr int8_t kZeroTable[256] = {};

}  // namespace

// ---- view cascade ----

void CViewCascade::Configure(int viewIndex, int coarse, int members, int score) {
  // Must run after ParseModel has filled stages, since the flattened lists below are built from
  // them. It also has to come before BuildTables, which reads codeStages.
  view = viewIndex;
  codeStages = viewIndex == kViewFront ? 9 : 7;
  coarseStages = std::clamp(coarse, 5, 12);
  stepX = stepY = 2;
  minMembers = members;
  minScore = score;
  hits.clear();
  hits.reserve(kMaxRecords);
  codeTables.clear();
  windowClassifiers.clear();
  // Flattens the stages into one list, with stageFirst[s] to stageFirst[s + 1] as the range of
  // stage s. For stage sizes 3, 5 and 4 the first entries are 0, 3, 8 and 12.
  for (int s = 0; s < kStages; ++s) {
    stageFirst[s] = static_cast<int>(windowClassifiers.size());
    for (int c = 0; c < stages[s].count; ++c) {
      const uint8_t* bytes = stages[s].classifiers + size_t(c) * kClassifierBytes;
      WindowClassifier wc;
      for (int k = 0; k < 9; ++k) {
        wc.pos[k] = ClassifierPos(bytes, k);
      }
      // The signed score table follows the nine two-byte sample positions, hence the offset 18.
      // The pointer leads into the model bytes, which the detector has to keep.
      wc.table = reinterpret_cast<const int8_t*>(bytes + 18);
      windowClassifiers.push_back(wc);
      // The code stages come first, so one index k fits windowClassifiers, codeTables and the
      // codeOffsets of a level alike. Changing the order in one of them would pair tables with the
      // wrong positions.
      if (s < codeStages) {
        codeTables.push_back(wc.table);
      }
    }
  }
  stageFirst[kStages] = static_cast<int>(windowClassifiers.size());
}

// Precomputes, for each level width, how far a window sample lies from the window's top left
// corner in the level's planes. The offsets depend on w and h, so they must be rebuilt whenever
// the widths or the image size change.
void CViewCascade::BuildTables(const std::vector<int>& widths, int width, int height,
                               std::vector<LevelTables>& out) const {
  out.assign(widths.size(), LevelTables{});
  for (size_t i = 0; i < widths.size(); ++i) {
    const int w = widths[i];
    const int h = LevelHeight(width, height, w);
    LevelTables& t = out[i];
    for (int s = 0; s < kWindowSamples; ++s) {
      // A sample index packs plane, row and column. Index 291 is 1 * 256 + 2 * 16 + 3, so it is
      // plane 1, row 2, column 3, at offset w * h + 2 * w + 3.
      const int plane = s >> 8, row = (s >> 4) & 15, col = s & 15;
      t.sampleOffset[s] = plane * w * h + row * w + col;
    }
    for (int s = 0; s < codeStages; ++s) {
      for (int c = 0; c < stages[s].count; ++c) {
        // Only the first position, the centre, is needed: the code stages read one ready code byte
        // there instead of comparing nine samples.
        t.codeOffsets.push_back(t.sampleOffset[ClassifierPos(stages[s].classifiers + size_t(c) * kClassifierBytes, 0)]);
      }
    }
  }
}

// Once the list is full, a new hit replaces the last one, so the list never grows past kMaxRecords
// and the earlier hits are kept.
void CViewCascade::AddHit(const MV_FACE_RECORD& r) {
  if (hits.size() < static_cast<size_t>(kMaxRecords)) {
    hits.push_back(r);
  } else {
    hits.back() = r;
  }
}

// Copies the three planes of one window into a compact block, so that a classifier's packed sample
// index addresses it directly whatever the level size. The caller ensures that the window lies
// inside the level.
void CViewCascade::FillWindow(const uint16_t* planes, int w, int h, int x, int y) {
  const size_t n = size_t(w) * h;
  uint16_t* out = window.data();
  for (int p = 0; p < 3; ++p) {
    const uint16_t* src = planes + p * n + size_t(y) * w + x;
    for (int r = 0; r < kWindow; ++r, src += w, out += kWindow) {
      std::memcpy(out, src, kWindow * sizeof(uint16_t));
    }
  }
}

// Evaluates stages from..to - 1 on the window last loaded by FillWindow. Each stage's own sum is
// tested against its threshold, and score grows only by stages that passed. On a false return
// score may already hold part of the sums, so a caller that needs the old value must pass a copy.
bool CViewCascade::WindowStages(int from, int to, int& score) const {
  const uint16_t* win = window.data();
  for (int s = from; s < to; ++s) {
    int sum = 0;
    for (int i = stageFirst[s], end = stageFirst[s + 1]; i < end; ++i) {
      const WindowClassifier& c = windowClassifiers[i];
      const uint16_t centre = win[c.pos[0]];
      // Bit k - 1 is set when sample k is larger than the centre. If only samples 1 and 4 are
      // larger, the code is 1 + 8 = 9.
      const int code = (centre < win[c.pos[1]]) | ((centre < win[c.pos[2]]) << 1) |
                       ((centre < win[c.pos[3]]) << 2) | ((centre < win[c.pos[4]]) << 3) |
                       ((centre < win[c.pos[5]]) << 4) | ((centre < win[c.pos[6]]) << 5) |
                       ((centre < win[c.pos[7]]) << 6) | ((centre < win[c.pos[8]]) << 7);
      sum += c.table[code];
    }
    if (sum < stages[s].threshold) {
      return false;
    }
    score += sum;
  }
  return true;
}

// Scans one level in three steps of rising cost: code look-ups over whole rows, window stages at
// the surviving positions, then the remaining stages at the four positions around each survivor.
// The tables must have been built for this same w and h. Results go to the hit list in image
// coordinates.
void CViewCascade::ScanLevel(const uint16_t* planes, const uint8_t* codes, int w, int h, int scaleBack,
                             const LevelTables& tables) {
  const int code = std::min(codeStages, kStages);
  // The window stages start where the code stages end, so coarse may not lie below code. A front
  // view has max(9, 12) = 12, a side view max(7, 8) = 8.
  const int coarse = std::max(code, coarseStages);
  // scaleBack is the image width over the level width in Q15. For an image of 640 and a level of
  // 320 it is 65536, so a 16-sample window becomes 32 pixels and position 10 becomes 20.
  const int side = static_cast<int>((int64_t{kWindow} * scaleBack) >> 15);
  auto record = [&](int px, int py, int score) {
    MV_FACE_RECORD r;
    // The 64-bit product is needed because scaleBack times a position can exceed 32 bits. The
    // horizontal ratio also serves for y.
    r.x1 = static_cast<int32_t>((int64_t{scaleBack} * px) >> 15);
    r.y1 = static_cast<int32_t>((int64_t{scaleBack} * py) >> 15);
    r.x2 = r.x1 + side;
    r.y2 = r.y1 + side;
    r.score = score;
    r.members = 1;
    r.view = static_cast<uint8_t>(view);
    AddHit(r);
  };
  const int8_t* const* tableOf = codeTables.data();
  const int* offsets = tables.codeOffsets.data();
  int thresholds[kStages];
  for (int s = 0; s < kStages; ++s) {
    thresholds[s] = stages[s].threshold;
  }
  const int firstEnd = code > 0 ? stageFirst[1] : 0;
  // One slot per scanned position plus some slack. The filter below writes to the slot after the
  // last survivor even for a position that fails, so the buffers must never be cut down to the
  // number of survivors.
  rowX_.resize(static_cast<size_t>(std::max(w, 0) / std::max(stepX, 1) + 2));
  rowScore_.resize(rowX_.size());
  rowSum_.resize(rowX_.size());
  // Positions start at 1 and move by the step of two. The finer stages below also try the next
  // column and row, which covers the positions skipped here.
  for (int y = 1; y < h - kWindow; y += stepY) {
    // The first stage over the whole row, keeping the positions that pass without a branch
    // per position; most positions end here.
    const uint8_t* rowCodes = codes + size_t(y) * w;
    int survivors = 0;
    if (code > 0) {
      int count = 0;
      for (int x = 1; x < w - kWindow; x += stepX) {
        rowSum_[count++] = 0;
      }
      // Four classifiers at a time, so the row's sums are read and written once per four.
      for (int k = 0; k < firstEnd; k += 4) {
        const int8_t* t[4];
        const uint8_t* a[4];
        for (int q = 0; q < 4; ++q) {
          // Past the stage's last classifier a zero table adds nothing.
          t[q] = k + q < firstEnd ? tableOf[k + q] : kZeroTable;
          // The spare entries of the last group point at the row itself, so the read stays valid
          // while the zero table makes its result 0.
          a[q] = rowCodes + (k + q < firstEnd ? offsets[k + q] : 0);
        }
        int i = 0;
        for (int x = 1; x < w - kWindow; x += stepX) {
          rowSum_[i++] += t[0][a[0][x]] + t[1][a[1][x]] + t[2][a[2][x]] + t[3][a[3][x]];
        }
      }
      int i = 0;
      for (int x = 1; x < w - kWindow; x += stepX, ++i) {
        // The position is written first and kept only if survivors then advances; otherwise the
        // next one overwrites it. With passes at x = 3 and 7 only, rowX_ starts with 3 and 7 and
        // survivors is 2.
        rowX_[survivors] = x;
        rowScore_[survivors] = rowSum_[i];
        survivors += rowSum_[i] >= thresholds[0];
      }
    } else {
      for (int x = 1; x < w - kWindow; x += stepX) {
        rowX_[survivors] = x;
        rowScore_[survivors++] = 0;
      }
    }
    for (int n = 0; n < survivors; ++n) {
      const int x = rowX_[n];
      const uint8_t* at = rowCodes + x;
      int codeScore = rowScore_[n];
      bool pass = true;
      // codeScore is not reset between stages: each threshold here is compared with the running
      // total since stage 0. WindowStages, in contrast, starts every stage from 0, so moving a
      // stage from one kind to the other changes its meaning.
      for (int s = 1, k = firstEnd; s < code; ++s) {
        for (const int end = stageFirst[s + 1]; k < end; ++k) {
          codeScore += tableOf[k][at[offsets[k]]];
        }
        if (codeScore < thresholds[s]) {
          pass = false;
          break;
        }
      }
      if (!pass) {
        continue;
      }
      int score = codeScore;
      // The window is copied only now, after the cheap look-ups have rejected what they can.
      FillWindow(planes, w, h, x, y);
      if (!WindowStages(code, coarse, score)) {
        continue;
      }
      // With no stages left to refine, the coarse position itself is the hit.
      if (coarse >= kStages) {
        record(x, y, score);
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
          if (x + j + kWindow > w || y + i + kWindow > h) {
            continue;
          }
          // The first cell is the coarse position, whose window is still loaded from above. This
          // relies on i = 0, j = 0 being visited first.
          if (i != 0 || j != 0) {
            FillWindow(planes, w, h, x + j, y + i);
          }
          // Each cell starts from the coarse score in its own copy, so a failed cell leaves
          // nothing behind for the next. One survivor can yield up to four hits.
          int cellScore = score;
          if (WindowStages(coarse, kStages, cellScore)) {
            record(x + j, y + i, cellScore);
          }
        }
      }
    }
  }
}

// Groups overlapping hits of one view around the strongest. The survivor keeps its own box and
// score and takes over the members of the hits it absorbs; nothing is averaged. It works on a
// copy, so hits itself stays as scanned.
std::vector<MV_FACE_RECORD> CViewCascade::MergeHits() const {
  const size_t n = hits.size();
  std::vector<MV_FACE_RECORD> list = hits;
  std::vector<uint8_t> absorbed(n, 0);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n && !absorbed[i]; ++j) {
      if (j == i || absorbed[j]) {
        continue;
      }
      MV_FACE_RECORD& a = list[i];
      MV_FACE_RECORD& b = list[j];
      const int64_t inter = Intersection(a, b);
      // Two hits belong together when they share at least half of the smaller one. For areas of
      // 1600 and 2500 that is 800 or more.
      if (inter == 0 || inter < (std::min(Area(a), Area(b)) >> 1)) {
        continue;
      }
      // On equal scores b wins. When i itself is absorbed, the loop condition ends its search, as
      // its members have already moved on.
      if (a.score > b.score) {
        a.members = AddMembers(a.members, b.members);
        absorbed[j] = 1;
      } else {
        b.members = AddMembers(b.members, a.members);
        absorbed[i] = 1;
      }
    }
  }
  std::vector<MV_FACE_RECORD> out;
  for (size_t i = 0; i < n; ++i) {
    // The limits apply after merging, so members counts the whole group while score is that of its
    // best hit alone. A front face needs 2 members, a side face 3.
    if (!absorbed[i] && list[i].score >= minScore && list[i].members >= minMembers) {
      out.push_back(list[i]);
    }
  }
  return out;
}

// ---- detector ----

CMultiViewFaceDetector::CMultiViewFaceDetector() = default;
CMultiViewFaceDetector::~CMultiViewFaceDetector() = default;

// Reads the front model, or all three when halfProfiles is 1, and hands the bytes to
// InitializeFromData. Returns 1 on success. Any unreadable file fails the whole call with 0 and
// also releases a set-up that worked before.
int CMultiViewFaceDetector::Initialize(int halfProfiles, int extra, const std::string& folder) {
  (void)extra;  // selects no further model in this system
  std::array<std::vector<uint8_t>, 3> models;
  const int count = halfProfiles == 1 ? 3 : 1;
  for (int v = 0; v < count; ++v) {
    // The two strings are joined as they are, so a separator has to be part of one of them.
    const std::string path = folder + kModelFiles[v];
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      UA_LOG(" cannot open the face model %s\n", path.c_str());
      Release();
      return 0;
    }
    // A file far beyond any cascade of this form is refused before it is read into memory.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // tellg gives -1 on failure, and that must be caught before the value is turned into a buffer
    // size.
    if (size < 0 || !in) {
      UA_LOG(" cannot read the face model %s\n", path.c_str());
      Release();
      return 0;
    }
    if (size > kMaxModelBytes) {
      UA_LOG(" the face model %s is %lld bytes, more than the %lld a model may have\n", path.c_str(),
             static_cast<long long>(size), static_cast<long long>(kMaxModelBytes));
      Release();
      return 0;
    }
    models[v].resize(static_cast<size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(models[v].data()), size)) {
      UA_LOG(" cannot read the face model %s\n", path.c_str());
      Release();
      return 0;
    }
    if (models[v].empty()) {
      // An empty file parses as no stages at all, which is no model.
      UA_LOG(" the face model %s is empty\n", path.c_str());
      Release();
      return 0;
    }
  }
  return InitializeFromData(models);
}

// Rebuilds the detector from model bytes; an empty entry means that view is not used. The front
// view is required, the side views are optional. After a failure the detector is released and
// Ready stays false.
int CMultiViewFaceDetector::InitializeFromData(const std::array<std::vector<uint8_t>, 3>& models) {
  Release();
  static constexpr int kCoarse[3] = {12, 8, 8};
  static constexpr int kMembers[3] = {2, 3, 3};
  for (int v = 0; v < 3; ++v) {
    if (models[v].empty()) {
      continue;
    }
    // The bytes are copied first and the copy is parsed, because stages and classifiers point into
    // models_[v] from then on. That vector must not change while the view exists.
    models_[v] = models[v];
    auto view = std::make_unique<CViewCascade>();
    if (!ParseModel(models_[v].data(), models_[v].size(), view->stages)) {
      UA_LOG(" the %s model is refused\n", kModelFiles[v]);
      Release();
      return 0;
    }
    view->Configure(v, kCoarse[v], kMembers[v], 128);
    views_[v] = std::move(view);
  }
  if (!views_[kViewFront]) {
    UA_LOG(" no front face model\n");
    Release();
    return 0;
  }
  cropSize_ = kCropSize;
  verifyMinWidth_ = 40;
  verifyMaxWidth_ = 60;
  verifyLevel_ = 101;
  boundLow_ = 30;
  boundHigh_ = 70;
  resultCapacity_ = 10;
  // The crop size is fixed, so the verification widths and tables are built once here and kept
  // apart from the frame's own tables.
  verifyWidths_ = BuildWidthList(cropSize_, verifyMinWidth_, verifyMaxWidth_, verifyLevel_);
  for (auto& view : views_) {
    if (view) {
      view->BuildTables(verifyWidths_, cropSize_, cropSize_, view->verifyLevels);
    }
  }
  // Room for one level as large as the crop, with three planes each for the samples and the codes.
  const size_t cropPixels = size_t(cropSize_) * cropSize_;
  crop_.assign(cropPixels, 0);
  verifyImage_.assign(cropPixels, 0);
  verifyPlanes_.assign(3 * cropPixels, 0);
  verifyCodes_.assign(3 * cropPixels, 0);
  faces_.reserve(kMaxRecords);
  ready_ = true;
  return 1;
}

// Drops the views before the model bytes they point into, and returns the detector to a state
// where Ready is false. It can be called repeatedly.
void CMultiViewFaceDetector::Release() {
  for (auto& v : views_) {
    v.reset();
  }
  for (auto& m : models_) {
    m.clear();
    m.shrink_to_fit();
  }
  ready_ = false;
  width_ = height_ = minFace_ = maxFace_ = 0;
  // NormaliseLevel yields only 0 to 3, so -1 never matches and the next Setup cannot take its
  // early return.
  level_ = -1;
  allocWidth_ = allocHeight_ = 0;
  widths_.clear();
  levelImage_ = {};
  planes_ = {};
  codes_ = {};
  faces_.clear();
  stored_ = {};
  requestedParts_ = partIndex_ = 0;
  parts_.clear();
  crop_ = {};
  verifyImage_ = {};
  verifyCodes_ = {};
  verifyPlanes_ = {};
  verifyWidths_.clear();
}

bool CMultiViewFaceDetector::Ready() const { return ready_ && views_[kViewFront]; }

// Values outside 1 to 3 become 0, so Setup and StartCycle compare like with like: 4 and -1 count
// as the same level.
int CMultiViewFaceDetector::NormaliseLevel(int level) { return (level >= 1 && level <= 3) ? level : 0; }

// Prepares everything that depends on the frame size, face range and level. Unchanged parameters
// return at once and leave a running step cycle intact; a change drops its plan and image.
bool CMultiViewFaceDetector::Setup(int width, int height, int minFace, int maxFace, int level) {
  if (width == width_ && height == height_ && minFace == minFace_ && maxFace == maxFace_ && level == level_) {
    return true;
  }
  // Both sides must fit, not just the area. With room for 640x480, a 320x600 frame reallocates to
  // exactly that shape, and a later 640x480 frame reallocates again.
  if (!(width <= allocWidth_ && height <= allocHeight_)) {
    const size_t n = size_t(width) * height;
    levelImage_.assign(n, 0);
    planes_.assign(3 * n, 0);
    codes_.assign(3 * n, 0);
    allocWidth_ = width;
    allocHeight_ = height;
  }
  widths_ = BuildWidthList(width, minFace, maxFace, level);
  for (auto& view : views_) {
    if (view) {
      view->BuildTables(widths_, width, height, view->levels);
    }
  }
  // Levels of this set-up use the buffers' first width x height per plane at most; the rest
  // may be held for larger frames.
  const size_t used = std::min(planes_.size(), 3 * size_t(width) * height);
  std::fill(planes_.begin(), planes_.begin() + static_cast<std::ptrdiff_t>(used), 0);
  std::fill(codes_.begin(), codes_.begin() + static_cast<std::ptrdiff_t>(std::min(codes_.size(), used)), 0);
  // A plan and a stored image belong to the set-up they were made for: a full detection with
  // other parameters leaves step mode waiting for the next StartCycle.
  parts_.clear();
  partIndex_ = 0;
  stored_.clear();
  width_ = width;
  height_ = height;
  minFace_ = minFace;
  maxFace_ = maxFace;
  level_ = level;
  return true;
}

// Scans one entry of widths_ with all loaded views, adding to their hit lists without clearing
// them. The planes and codes are computed once and shared by the views. levelIndex must belong to
// the current Setup, as it selects both the width and the tables.
void CMultiViewFaceDetector::ProcessLevel(const uint8_t* image, int width, int height, int levelIndex) {
  const int w = widths_[levelIndex];
  const int h = LevelHeight(width, height, w);
  // A level the window does not fit is skipped; the buffers hold levels up to the image size.
  if (w <= kWindow || h <= kWindow || w > allocWidth_ || int64_t{w} * h > int64_t{allocWidth_} * allocHeight_) {
    return;
  }
  ResizeNearest(image, width, height, levelImage_.data(), w, h);
  ComputePlanes(levelImage_.data(), w, h, planes_.data());
  ComputeCodes(planes_.data(), w, h, codes_.data());
  const int scaleBack = static_cast<int>((int64_t{width} << 15) / w);
  for (auto& view : views_) {
    if (view) {
      view->ScanLevel(planes_.data(), codes_.data(), w, h, scaleBack, view->levels[levelIndex]);
    }
  }
}

// Merges the hits of each view separately and joins the results in view order. When the list is
// full, the results of later views are the ones left out.
std::vector<MV_FACE_RECORD> CMultiViewFaceDetector::Collect() const {
  std::vector<MV_FACE_RECORD> list;
  list.reserve(kMaxRecords);
  for (const auto& view : views_) {
    if (view) {
      AppendCapped(list, view->MergeHits());
    }
  }
  return list;
}

int CMultiViewFaceDetector::AppendCapped(std::vector<MV_FACE_RECORD>& list, const std::vector<MV_FACE_RECORD>& more) {
  int taken = 0;
  for (const auto& r : more) {
    if (list.size() >= static_cast<size_t>(kMaxRecords)) {
      break;
    }
    list.push_back(r);
    ++taken;
  }
  return taken;
}

// Reduces overlapping faces of different views to one. A front face wins over a side face whatever
// the scores, and takes on the larger width; otherwise the higher score wins.
void CMultiViewFaceDetector::MergeAcrossViews(std::vector<MV_FACE_RECORD>& list, int width, int height) {
  const size_t n = list.size();
  std::vector<uint8_t> removed(n, 0);
  for (size_t i = 0; i < n; ++i) {
    // j starts at 0, not i + 1: Reshape may have changed a box since a pair was first compared, so
    // earlier entries are tested again.
    for (size_t j = 0; j < n && !removed[i]; ++j) {
      if (j == i || removed[j]) {
        continue;
      }
      MV_FACE_RECORD& a = list[i];
      MV_FACE_RECORD& b = list[j];
      const int64_t inter = Intersection(a, b);
      // The limit is two fifths of the smaller area, in integers. For areas of 1600 and 2500 an
      // intersection of 640 is enough, as 640 * 5 = 2 * 1600.
      if (inter == 0 || inter * 5 < 2 * std::min(Area(a), Area(b))) {
        continue;
      }
      if (a.view == kViewFront && IsSide(b)) {
        a.members = AddMembers(a.members, b.members);
        Reshape(a, b, width, height);
        removed[j] = 1;
      } else if (IsSide(a) && b.view == kViewFront) {
        b.members = AddMembers(b.members, a.members);
        Reshape(b, a, width, height);
        removed[i] = 1;
      } else if (a.score > b.score) {
        a.members = AddMembers(a.members, b.members);
        removed[j] = 1;
      } else {
        b.members = AddMembers(b.members, a.members);
        removed[i] = 1;
      }
    }
  }
  std::vector<MV_FACE_RECORD> kept;
  for (size_t i = 0; i < n; ++i) {
    if (!removed[i]) {
      kept.push_back(list[i]);
    }
  }
  list.swap(kept);
}

// Thins faces lying close to one another. An entry is weighed only against those after it, so the
// result depends on the caller's sort order: Detect passes the widest first, Step the highest
// score first.
void CMultiViewFaceDetector::SuppressAcrossViews(std::vector<MV_FACE_RECORD>& list, int width, int height) {
  if (list.size() > static_cast<size_t>(kMaxRecords)) {
    list.resize(kMaxRecords);
  }
  const size_t n = list.size();
  std::vector<uint8_t> removed(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (removed[i]) {
      continue;
    }
    const MV_FACE_RECORD& a = list[i];
    const int d = Width(a);
    if (IsSide(a)) {
      int x1 = a.x1, x2 = a.x2;
      // A side face claims more than its box: one width more beyond x2 for a left view or before
      // x1 for a right view, and half a width above and below. A left view at 100..140 both ways
      // claims x 100..180 and y 80..160, if the image is large enough.
      if (a.view == kViewLeft) {
        x2 = std::min(a.x2 + d, width - 1);
        x1 = std::max(x1, 0);
      } else {
        x1 = std::max(a.x1 - d, 0);
        x2 = std::min(x2, width - 1);
      }
      const int y1 = std::max(a.y1 - d / 2, 0);
      const int y2 = std::min(a.y2 + d / 2, height - 1);
      for (size_t k = i + 1; k < n; ++k) {
        if (removed[k] || !OverlapsOpen(x1, y1, x2, y2, list[k])) {
          continue;
        }
        const MV_FACE_RECORD& b = list[k];
        // 9830 is about 0.3 in Q15, so b counts as similar in size when it is wider than about 70
        // percent of a. With d = 100 a width of 71 is similar and the member counts decide, a tie
        // keeping a; a width of 70 is not, and b stays only with 16 or more members.
        if ((int64_t{d - Width(b)} << 15) < int64_t{d} * 9830) {
          if (list[i].members < b.members) {
            removed[i] = 1;
          } else {
            removed[k] = 1;
          }
        } else if (b.members < 16) {
          removed[k] = 1;
        }
      }
    } else if (a.view == kViewFront) {
      const int x1 = std::max(a.x1, 0), y1 = std::max(a.y1, 0);
      const int x2 = std::min(a.x2, width - 1), y2 = std::min(a.y2, height - 1);
      for (size_t k = i + 1; k < n; ++k) {
        // A front face removes only overlapping faces less than half as wide: with d = 100 a width
        // of 49 goes and 50 stays.
        if (!removed[k] && 2 * Width(list[k]) < d && OverlapsOpen(x1, y1, x2, y2, list[k])) {
          removed[k] = 1;
        }
      }
    }
  }
  std::vector<MV_FACE_RECORD> kept;
  for (size_t i = 0; i < n; ++i) {
    if (!removed[i]) {
      kept.push_back(list[i]);
    }
  }
  list.swap(kept);
}

// Searches a crop around the face with both side cascades and accepts if one result is centred and
// of plausible size; the view found need not be that of the face. It reuses the hit lists of the
// side views, so the hits of the frame must have been collected before.
bool CMultiViewFaceDetector::ConfirmOnCrop(const MV_FACE_RECORD& face, const uint8_t* image, int width, int height) {
  CropSegment segment{face.x1, face.y1, face.x2, face.y1};
  CropAligned(image, width, height, segment, crop_.data(), cropSize_, kCropAnchorDivisor);
  CViewCascade* sides[2] = {views_[kViewLeft].get(), views_[kViewRight].get()};
  for (CViewCascade* v : sides) {
    if (v) {
      v->hits.clear();
    }
  }
  for (size_t i = 0; i < verifyWidths_.size(); ++i) {
    const int w = verifyWidths_[i];
    const int h = LevelHeight(cropSize_, cropSize_, w);
    if (w <= kWindow || h <= kWindow) {
      continue;
    }
    ResizeNearest(crop_.data(), cropSize_, cropSize_, verifyImage_.data(), w, h);
    ComputePlanes(verifyImage_.data(), w, h, verifyPlanes_.data());
    ComputeCodes(verifyPlanes_.data(), w, h, verifyCodes_.data());
    const int scaleBack = static_cast<int>((int64_t{cropSize_} << 15) / w);
    for (CViewCascade* v : sides) {
      if (v) {
        v->ScanLevel(verifyPlanes_.data(), verifyCodes_.data(), w, h, scaleBack, v->verifyLevels[i]);
      }
    }
  }
  std::vector<MV_FACE_RECORD> results;
  for (CViewCascade* v : sides) {
    if (!v) {
      continue;
    }
    for (const auto& r : v->MergeHits()) {
      // The result buffer holds 10 records; further ones are not kept.
      if (results.size() < static_cast<size_t>(resultCapacity_)) {
        results.push_back(r);
      }
    }
  }
  MergeAcrossViews(results, cropSize_, cropSize_);
  for (const auto& r : results) {
    const int64_t share = (int64_t{r.x2 - r.x1} << 15) / cropSize_;
    const int cx = (r.x1 + r.x2) >> 1;
    const int cy = (r.y1 + r.y2) >> 1;
    // 9831 and 22937 are about 0.3 and 0.7 in Q15. In a crop of 100 a width of 30 gives 9830 and
    // fails, while 31 to 70 pass. Both centre coordinates must lie from 31 to 69.
    if (share >= 9831 && share <= 22937 && cx > boundLow_ && cx < boundHigh_ && cy > boundLow_ && cy < boundHigh_) {
      return true;
    }
  }
  return false;
}

// Front faces pass unchecked; a side face stays only if ConfirmOnCrop finds it again. The order of
// the list is kept, so the earlier sorting still holds.
void CMultiViewFaceDetector::VerifySideFaces(const uint8_t* image, int width, int height) {
  std::vector<MV_FACE_RECORD> kept;
  for (const auto& f : faces_) {
    if (!IsSide(f) || ConfirmOnCrop(f, image, width, height)) {
      kept.push_back(f);
    }
  }
  faces_.swap(kept);
}

// Returns the number of faces, which GetFace then reads. The list is emptied before any check, so
// a refused call leaves no faces of an earlier frame behind.
int CMultiViewFaceDetector::Detect(const uint8_t* image, int width, int height, int minFace, int maxFace, int level) {
  faces_.clear();
  if (!Ready()) {
    return 0;
  }
  if (!image || width < 3 || height < 3) {
    UA_LOG(" refused frame %dx%d\n", width, height);
    return 0;
  }
  Setup(width, height, minFace, maxFace, NormaliseLevel(level));
  for (auto& view : views_) {
    if (view) {
      view->hits.clear();
    }
  }
  for (size_t i = 0; i < widths_.size(); ++i) {
    ProcessLevel(image, width, height, static_cast<int>(i));
  }
  faces_ = Collect();
  MergeAcrossViews(faces_, width, height);
  // Widest first: each position takes the widest of the entries from there on.
  for (size_t i = 0; i < faces_.size(); ++i) {
    for (size_t j = i + 1; j < faces_.size(); ++j) {
      if (Width(faces_[j]) > Width(faces_[i])) {
        std::swap(faces_[i], faces_[j]);
      }
    }
  }
  SuppressAcrossViews(faces_, width, height);
  VerifySideFaces(image, width, height);
  return static_cast<int>(faces_.size());
}

// Takes the buffers for a largest frame in advance, so that Setup need not allocate for frames
// that fit. Returns false instead of throwing when memory runs out.
bool CMultiViewFaceDetector::Reserve(int width, int height) {
  if (width < 3 || height < 3 || (width <= allocWidth_ && height <= allocHeight_)) {
    return true;  // nothing more to take
  }
  try {
    const size_t n = size_t(width) * height;
    levelImage_.assign(n, 0);
    planes_.assign(3 * n, 0);
    codes_.assign(3 * n, 0);
  } catch (const std::bad_alloc&) {
    UA_LOG(" no memory for frames of %dx%d\n", width, height);
    levelImage_ = {};
    planes_ = {};
    codes_ = {};
    // Zero sizes make the next Setup allocate afresh. Clearing width_ and height_ as well keeps it
    // from returning early for the former frame size with empty buffers.
    allocWidth_ = allocHeight_ = 0;
    width_ = height_ = 0;
    return false;
  }
  allocWidth_ = width;
  allocHeight_ = height;
  return true;
}

// Stores a copy of the image for Step, so the caller's buffer is not needed afterwards, and
// returns the number of parts. With unchanged settings only the image is replaced: the plan and
// partIndex_ stay, and a cycle already begun goes on with the new image.
int CMultiViewFaceDetector::StartCycle(const uint8_t* image, int width, int height, int minFace, int maxFace,
                                       int parts, int level) {
  if (!Ready()) {
    return 0;
  }
  if (!image || width < 3 || height < 3) {
    UA_LOG(" refused frame %dx%d\n", width, height);
    stored_.clear();
    return 0;
  }
  level = NormaliseLevel(level);
  // An empty plan counts as a change, because Detect with other parameters clears it through
  // Setup.
  const bool changed = width != width_ || height != height_ || minFace != minFace_ || maxFace != maxFace_ ||
                       level != level_ || parts != requestedParts_ || parts_.empty();
  if (changed) {
    Setup(width, height, minFace, maxFace, level);
    requestedParts_ = parts;
    parts_ = PlanParts(widths_, width, height, parts);
    partIndex_ = 0;
  }
  stored_.assign(image, image + size_t(width) * height);
  return static_cast<int>(parts_.size());
}

// Scans the next part of the plan and returns the face count at the last part, 0 before it. With
// three parts the calls give 0, 0 and the count, and the fourth begins a new cycle on the stored
// image.
int CMultiViewFaceDetector::Step() {
  if (!Ready() || parts_.empty() || stored_.size() != size_t(width_) * height_ || stored_.empty()) {
    return 0;
  }
  if (partIndex_ >= static_cast<int>(parts_.size())) {
    partIndex_ = 0;
  }
  if (partIndex_ == 0) {
    // Hits build up over the parts, so they are cleared only at the first one. The faces of the
    // previous cycle can be read until then.
    faces_.clear();
    for (auto& view : views_) {
      if (view) {
        view->hits.clear();
      }
    }
  }
  for (int level : parts_[partIndex_]) {
    ProcessLevel(stored_.data(), width_, height_, level);
  }
  int result = 0;
  const bool last = partIndex_ == static_cast<int>(parts_.size()) - 1;
  if (last) {
    faces_ = Collect();
    MergeAcrossViews(faces_, width_, height_);
    // Highest score first.
    for (size_t i = 0; i < faces_.size(); ++i) {
      for (size_t j = i + 1; j < faces_.size(); ++j) {
        if (faces_[j].score > faces_[i].score) {
          std::swap(faces_[i], faces_[j]);
        }
      }
    }
    SuppressAcrossViews(faces_, width_, height_);
    VerifySideFaces(stored_.data(), width_, height_);
    result = static_cast<int>(faces_.size());
  }
  partIndex_ = last ? 0 : partIndex_ + 1;
  return result;
}

// Copies the entry out, so it stays valid when a later Detect or Step changes the list. An index
// outside the list returns false and leaves out untouched.
bool CMultiViewFaceDetector::GetFace(int index, MV_FACE_RECORD& out) const {
  if (index < 0 || index >= static_cast<int>(faces_.size())) {
    return false;
  }
  out = faces_[index];
  return true;
}
