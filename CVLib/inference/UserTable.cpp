/*
 * Keeps the table of people in view, from a detection that starts an entry to the final record
 * written when the person leaves. The free functions in uausers hold the geometry, appearance,
 * voting and viewer rules and take their state as arguments; UserTable applies them to its
 * entries, whose index names the user in queued jobs. After a successful Initialize, a step starts
 * with BeginStep, which fixes the time and the lists for final records. Track, Pose and GenderAge
 * then work on single entries, and a passer-by may turn into a viewer in place. EndStep removes,
 * times and copies out the entries, and AfterCollect takes those copies to count passers, choose
 * the main viewer and write the hold counters back.
 */
#include "UserTable.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <manager/UALog.h>

#include "CostScheduler.h"

namespace uausers {

// The exact opposite of the border tests in Leaves, so change the two together. In a frame 640
// wide, a box 100 wide may start at x = 530 (639 < 640) but not at 531.
bool MayCreate(const UABox& box, int frameWidth) {
  // x must be above 10: a face at 10 would leave at the very next step.
  return box.x > 10 && box.x + box.width + 9 < frameWidth;
}

// Besides the two borders, a run of failed searches ends a user: Redetect adds to failures, and a
// found or confirmed face sets it back to 0.
bool Leaves(const UABox& box, int failures, int maxFailures, int frameWidth) {
  return failures >= maxFailures || box.x <= 10 || box.x + box.width + 9 >= frameWidth;
}

// Two box sizes are added on each side and the result is cut to the frame: a 40 x 40 box at (100,
// 100) gives 200 x 200 at (20, 20). Near a border the region is no longer centred on the box. A
// box too far outside gives an empty region, which callers test by its width and height.
UABox SearchRegion(const UABox& box, int width, int height) {
  const UABox wide{box.x - 2 * box.width, box.y - 2 * box.height, 5 * box.width, 5 * box.height};
  UABox out;
  if (!UAIntersectBox(wide, UABox{0, 0, width, height}, &out)) return UABox{};
  return out;
}

// The region starts about half a box below the face and is about two boxes wide and high. A 40 x
// 40 box at (100, 50) in a large frame gives centre 119, columns 79 to 159 and rows 109 to 189, so
// 81 x 81 at (79, 109). The edges are inclusive, hence the + 1 on the sizes. On false, out is an
// empty box.
bool BodyRegion(const UABox& box, int width, int height, UABox* out) {
  const int cx = (box.width + 2 * box.x - 1) / 2;
  const int hw = (box.width / 2) * 2;
  const int left = std::max(0, cx - hw);
  const int right = std::min(cx + hw, width - 1);
  const int top = std::min(box.y + box.height / 2 + box.height - 1, height - 1);
  const int bottom = std::min(top + 4 * (box.height / 2), height - 1);
  *out = UABox{};
  if (left > right || top > bottom || top < 0) return false;
  *out = UABox{left, top, right - left + 1, bottom - top + 1};
  return true;
}

// Reduces the region to a chroma histogram and a mean brightness. Regions of 900 pixels or fewer
// are refused. On failure out.valid stays false, but out.region is already set.
bool BuildAppearance(const UAFrame& frame, const UABox& region, UAAppearance& out) {
  out = UAAppearance{};
  out.region = region;
  if (region.width <= 0 || region.height <= 0 || static_cast<int64_t>(region.width) * region.height <= 900) return false;
  if (frame.u.size() < static_cast<size_t>(frame.width / 2) * static_cast<size_t>(frame.height / 2)) return false;
  uint8_t luma[60 * 60];
  UABox got;
  if (!UAResizeNearest(frame.luma.data(), frame.width, frame.height, region, luma, 60, 60, false, &got)) return false;
  const int cw = frame.width / 2, ch = frame.height / 2;
  // The chroma planes have half the frame's width and height, so the region is halved too; max
  // keeps a side of one pixel from becoming 0.
  const UABox chromaBox{region.x / 2, region.y / 2, std::max(1, region.width / 2), std::max(1, region.height / 2)};
  UABox clipped;
  if (!UAIntersectBox(chromaBox, UABox{0, 0, cw, ch}, &clipped)) return false;
  uint8_t u[30 * 30], v[30 * 30];
  if (!UAResizeNearest(frame.u.data(), cw, ch, clipped, u, 30, 30, false, &got) ||
      !UAResizeNearest(frame.v.data(), cw, ch, clipped, v, 30, 30, false, &got)) {
    return false;
  }
  std::array<uint32_t, 256> counts{};
  // The top four bits of u and v choose one of 16 x 16 bins: u = 130 and v = 120 give 8 * 16 + 7 =
  // 135.
  for (int i = 0; i < 900; ++i) ++counts[static_cast<size_t>((u[i] >> 4) * 16 + (v[i] >> 4))];
  // A sample weighs about 27.8, so 10 samples in a bin store 277 and the 900 samples together come
  // to about 25000. The limits in AppearanceDistance and AppearanceMatch are on this scale and
  // must change with it.
  for (size_t i = 0; i < 256; ++i) out.bins[i] = static_cast<uint32_t>(counts[i] * (100000.0 / 3600.0));
  uint64_t sum = 0;
  for (uint8_t p : luma) sum += p;
  out.meanLuma = static_cast<float>(sum) / 3600.0f;
  out.valid = true;
  return true;
}

// Counts just the bins filled on one side and empty on the other; a bin filled on both sides adds
// nothing, however different the counts. Larger differences weigh more: 3 samples (83) add 83,
// while 10 samples (277) add 277 * 2 = 554.
uint32_t AppearanceDistance(const UAAppearance& a, const UAAppearance& b) {
  uint64_t d = 0;
  for (size_t i = 0; i < 256; ++i) {
    const uint32_t x = a.bins[i], y = b.bins[i];
    if ((x == 0) == (y == 0)) continue;
    const uint32_t diff = x > y ? x - y : y - x;
    const uint32_t w = diff < 97 ? 1 : diff < 390 ? 2 : diff < 1562 ? 3 : diff < 6250 ? 4 : diff < 25000 ? 5 : 6;
    d += static_cast<uint64_t>(diff) * w;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(d, UINT32_MAX));
}

// The histogram holds chroma alone, so the brightness test is what separates dark from light grey
// clothes. One bin of 10 unshared samples (554) still matches, two such bins (1108) do not. The
// valid flags are not read here, and two empty histograms have distance 0, so the caller must
// check validity first.
bool AppearanceMatch(const UAAppearance& a, const UAAppearance& b) {
  return AppearanceDistance(a, b) < 1000 && std::fabs(a.meanLuma - b.meanLuma) < 30.0f;
}

// Adds up the scores of the estimates, so a clear estimate outweighs several doubtful ones. Ties
// for the top give 255, and so does a count of 0. The result is never 0, which lets Pose read 0 as
// not decided yet.
void Vote(const std::array<std::array<float, 5>, kUAMaxEstimates>& votes, int count, uint8_t& gender,
          uint8_t& ageClass) {
  double s[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < std::min(count, kUAMaxEstimates); ++i) {
    for (int k = 0; k < 5; ++k) s[k] += votes[static_cast<size_t>(i)][static_cast<size_t>(k)];
  }
  gender = s[1] > s[0] ? 1 : s[1] < s[0] ? 2 : 255;
  const double a0 = s[2], a1 = s[3], a2 = s[4];
  if (a1 > a0 && a1 > a2) {
    ageClass = 1;
  } else if (a2 > a1 && a2 > a0) {
    ageClass = 2;
  } else if (a0 > a1 && a0 > a2) {
    // The first age score maps to 3 and the other two to 1 and 2, the same coding as UAAgeCode.
    ageClass = 3;
  } else {
    ageClass = 255;
  }
}

namespace {
// Descending order by the exchange procedure the viewer choice is defined by.
std::vector<int> Order(const std::vector<int>& value) {
  const int n = static_cast<int>(value.size());
  std::vector<int> idx(value.size());
  std::vector<int> val = value;
  for (int i = 0; i < n; ++i) idx[static_cast<size_t>(i)] = i;
  // The order of equal values depends on these exact swaps: the values 3, 3, 5 come out as indices
  // 2, 1, 0, where a stable sort would give 2, 0, 1. Another sort could therefore change which of
  // two equal viewers is chosen.
  for (int i = 1; i < n; ++i) {
    for (int j = 0; j < n - 1; ++j) {
      if (val[static_cast<size_t>(j)] < val[static_cast<size_t>(i)]) {
        std::swap(val[static_cast<size_t>(i)], val[static_cast<size_t>(j)]);
        std::swap(idx[static_cast<size_t>(i)], idx[static_cast<size_t>(j)]);
      }
    }
  }
  return idx;
}
}  // namespace

// Chooses the main viewer from the live records and edits their hold counters, which slow down the
// change from one viewer to another. present and id carry the last step's answer in and the new
// one out. With no records, or when the largest face is not wider than faceSize, present becomes
// false and id keeps its old value.
void MainViewer(std::vector<UAAudienceRecord>& r, int frameWidth, int faceSize, int changeCount, bool& present,
                uint32_t& id) {
  const int n = static_cast<int>(r.size());
  std::vector<int> size(r.size()), hold(r.size());
  for (int i = 0; i < n; ++i) {
    const UAAudienceRecord& a = r[static_cast<size_t>(i)];
    const double dx = static_cast<double>(a.eyeCentre[0]) - a.noseCentre[0];
    const double dy = static_cast<double>(a.eyeCentre[1]) - a.noseCentre[1];
    // Face size is measured as the distance from eye centre to nose centre, not by the box; the
    // box width serves just for the faceSize test.
    size[static_cast<size_t>(i)] = static_cast<int>(std::sqrt(dx * dx + dy * dy));
    hold[static_cast<size_t>(i)] = a.holdCounter;
  }
  if (n == 0) {
    present = false;
    return;
  }
  const std::vector<int> bySize = Order(size);
  const std::vector<int> byHold = Order(hold);
  auto H = [&](int i) -> int32_t& { return r[static_cast<size_t>(i)].holdCounter; };
  // Leaves one counter standing, the highest, so the holder of the last step is the one that
  // competes below.
  for (int i = 0; i < n; ++i) {
    if (i != byHold[0]) H(i) = -1;
  }
  const int first = bySize[0];
  const int second = n > 1 ? bySize[1] : -1;
  const bool big1 = r[static_cast<size_t>(first)].box[2] > faceSize;
  // With no main viewer in the last step there is nobody to hold on to, so the largest face starts
  // with a full counter.
  if (!present && big1) H(first) = changeCount;
  bool near = false, big2 = false;
  if (n > 1) {
    big2 = r[static_cast<size_t>(second)].box[2] > faceSize;
    // Two large faces whose sizes differ by at most 4 pixels count as equally close, and the one
    // nearer the middle of the frame is preferred. A tie goes to the second.
    near = big1 && big2 && size[static_cast<size_t>(first)] - size[static_cast<size_t>(second)] <= 4;
  }
  int sel = -1;
  if (big1 && near) {
    auto cx = [&](int i) {
      const UAAudienceRecord& a = r[static_cast<size_t>(i)];
      return (a.eyeCentre[0] + a.noseCentre[0]) / 2;
    };
    const int mid = frameWidth / 2;
    sel = std::abs(cx(first) - mid) < std::abs(cx(second) - mid) ? first : second;
  } else if (big1) {
    sel = first;
  }
  if (sel < 0) {
    present = false;
    return;
  }
  present = true;
  id = r[static_cast<size_t>(sel)].id;
  // Without a second large face there is no contest, and the counters stay as they are.
  if (!big2) return;
  if (H(sel) == 0) {
    if (sel == first) {
      if (H(second) == 0) {
        H(first) = changeCount;
        H(second) = -1;
      } else {
        H(first) = -1;
        H(second) = changeCount;
        sel = second;
      }
    } else {
      H(first) = changeCount;
      H(second) = -1;
      sel = first;
    }
    id = r[static_cast<size_t>(sel)].id;
  }
  const int h = H(sel);
  if (h == changeCount) {
    if (H(first) != changeCount) {
      H(first) = -1;
    } else {
      H(second) = -1;
    }
  } else if (h == -1) {
    // The preferred viewer does not hold the place yet. If that is the second while the first
    // holds it with a counter of 3, the counter goes 2, 1, 0 and the first is still reported for
    // three steps; on the fourth it falls below 0 and the second takes over with a full counter.
    int most = 0;
    for (int i = 1; i < n; ++i) {
      if (H(i) > H(most)) most = i;
    }
    id = r[static_cast<size_t>(most)].id;
    H(first) -= 1;
    if (H(first) < 0) {
      H(first) = -1;
      id = r[static_cast<size_t>(second)].id;
      H(second) = changeCount;
    }
  } else {
    // The holder was preferred again while its counter was running down, so the count starts
    // afresh.
    H(sel) = changeCount;
  }
}

// Returns true at most once for each state. The first call decides for good whether the person
// started wholly inside the rectangle; someone who did not is never counted. With a rectangle of
// 200 x 200 at (100, 100), a 40 x 40 box first seen at (150, 150) counts when its x reaches 270,
// as 310 > 300.
bool Crossing(UACrossing& s, const UABox& box, const std::array<int32_t, 4>& rect) {
  const UABox t{rect[0], rect[1], rect[2], rect[3]};
  if (!s.evaluated) {
    UABox common;
    s.decided = UAIntersectBox(box, t, &common) && common == box;
    s.evaluated = 1;
  }
  if (!s.decided || s.counted) return false;
  const bool out = box.y + box.height > t.y + t.height || box.y < t.y || box.x < t.x || box.x + box.width > t.x + t.width;
  if (out) s.counted = 1;
  return out;
}

}  // namespace uausers

using namespace uausers;

UserTable::UserTable() = default;
// Adapters handed in here are kept; Initialize creates the ones that are absent.
UserTable::UserTable(Engines engines) : engines_(std::move(engines)) {}
UserTable::~UserTable() = default;

// The services pointer is kept and used by later calls, so it must outlive the table's use. On
// false the table is not ready for a step.
bool UserTable::Initialize(IUAJobServices* services, int width, int height) {
  services_ = services;
  if (services_ == nullptr || width <= 0 || height <= 0) return false;
  cfg_ = services_->Config();
  if (cfg_.NUM_MAX_USER < 1) return false;
  width_ = width;
  height_ = height;
  users_.assign(static_cast<size_t>(cfg_.NUM_MAX_USER), User{});
  if (!engines_.frontal) engines_.frontal = std::make_unique<UAFrontalAdapter>();
  if (!engines_.profile) engines_.profile = std::make_unique<UAMultiViewAdapter>();
  if (!engines_.tracker) engines_.tracker = std::make_unique<UATrackerAdapter>();
  if (!engines_.headPose) engines_.headPose = std::make_unique<UAHeadPoseAdapter>();
  if (!engines_.genderAge) engines_.genderAge = std::make_unique<UAGenderAgeAdapter>();
  // UseConfig comes before Initialize so that the multi-view adapter has its database folder when
  // it starts.
  engines_.frontal->UseConfig(cfg_);
  engines_.profile->UseConfig(cfg_);
  if (!engines_.frontal->Initialize(width, height) || !engines_.profile->Initialize(width, height)) {
    UA_LOG("face re-detector cannot be initialised !!!\n");
    return false;
  }
  if (!engines_.headPose->Initialize(width, height)) {
    UA_LOG("head-pose estimator cannot be initialised !!!\n");
    return false;
  }
  engines_.genderAge->Initialize(cfg_.GAE_DB);
  Reset();
  return true;
}

void UserTable::Reset() {
  for (User& u : users_) u = User{};
  activeCount_ = audienceCount_ = pedestrianCount_ = 0;
  // Makes FreeEntry begin at entry 0.
  lastCreated_ = static_cast<int>(users_.size()) - 1;
  nextAudienceId_ = nextPedestrianId_ = 0;
  // Crossing states are indexed by pedestrian id, so they must go when the ids restart at 0.
  crossings_.clear();
  counted_ = 0;
  mainPresent_ = false;
  mainId_ = 0;
  havePreviousStep_ = false;
}

// now_ is read once so that the times taken from it agree within the step. The two lists must live
// until EndStep is done, since leaving users are appended to them; a null list drops those
// records. stepCounter_ lets Pose recognise a re-detection made in the same step.
void UserTable::BeginStep(std::vector<UAAudienceRecord>* finalAudience,
                          std::vector<UAPedestrianRecord>* finalPedestrians) {
  finalAudience_ = finalAudience;
  finalPedestrians_ = finalPedestrians;
  now_ = UATimeNow();
  ++stepCounter_;
}

std::vector<UABox> UserTable::AudienceBoxes() const {
  std::vector<UABox> out;
  for (const User& u : users_) {
    // Kind 1 is a viewer and kind 0 a passer-by throughout the table.
    if (u.active && u.kind == 1 && u.hasBox) out.push_back(u.box);
  }
  return out;
}

std::vector<UABox> UserTable::PedestrianBoxes() const {
  std::vector<UABox> out;
  for (const User& u : users_) {
    if (u.active && u.kind == 0 && u.hasBox) out.push_back(u.box);
  }
  return out;
}

// False means that the two frames cannot be compared, not that the box stayed in place.
bool UserTable::TrackProbe(UABox& box, const UAFrame& from, const UAFrame& to) {
  if (from.width != to.width || from.height != to.height || from.luma.empty() || to.luma.empty()) return false;
  if (&from == &to) return true;
  // A failed step or a refused move leaves the box where it was, as for a user.
  engines_.tracker->Track(from.luma.data(), to.luma.data(), to.width, to.height, box);
  return true;
}

bool UserTable::Intersects(const UABox& a, const UABox& b) const {
  UABox c;
  return UAIntersectBox(a, b, &c);
}

// Gives each detection the index of a user it touches, or -1, and returns how many have none. When
// several users touch it the last one wins, which is why Redetect and ConfirmFace also test the
// user's own box. With predicted set, a held user also claims faces in its wider search region, as
// its own box may be out of date.
int UserTable::Match(const std::vector<UABox>& detections, bool predicted, std::vector<int>& matches) {
  matches.assign(detections.size(), -1);
  for (size_t d = 0; d < detections.size(); ++d) {
    for (int i = 0; i < Size(); ++i) {
      const User& u = At(i);
      if (!u.active) continue;
      if (Intersects(detections[d], u.box) ||
          (predicted && u.held && Intersects(detections[d], SearchRegion(u.box, width_, height_)))) {
        matches[d] = i;
      }
    }
  }
  return static_cast<int>(std::count(matches.begin(), matches.end(), -1));
}

int UserTable::FreeEntry() const {
  const int n = Size();
  for (int k = 1; k < n; ++k) {
    // Probing starts behind the entry created last, so a slot just given up tends to rest before
    // it is used again. With 5 entries and lastCreated_ at 2 the order is 3, 4, 0, 1.
    const int i = (lastCreated_ + k) % n;
    if (!At(i).active) return i;
  }
  return -1;
}

// Spreads the costly re-detections over the steps by picking the countdown value that the fewest
// users have. Ties go to the highest value: with a limit of 4 and users at 3 and 4, the counts 0,
// 0, 0, 1, 1 give 2, and an empty table gives 4.
int UserTable::LeastUsedPhase() const {
  const int k = std::max(0, cfg_.AIE_INIT_COUNTER_COMPENSATE_MEERROR);
  std::vector<int> counts(static_cast<size_t>(k) + 1, 0);
  for (const User& u : users_) {
    if (u.active && u.hasBox && u.countdown >= 0 && u.countdown <= k) ++counts[static_cast<size_t>(u.countdown)];
  }
  int best = 0;
  for (int i = 0; i <= k; ++i) {
    if (counts[static_cast<size_t>(i)] <= counts[static_cast<size_t>(best)]) best = i;
  }
  return best;
}

// Blanks the entry and nothing else. Jobs and the active counts are the caller's business, and
// anything still needed must be copied out first.
void UserTable::ResetEntry(int user) { At(user) = User{}; }

void UserTable::BuildStored(int user, const UAFrame& frame) {
  User& u = At(user);
  UABox region;
  bool ok = BodyRegion(u.box, width_, height_, &region);
  for (int i = 0; ok && i < Size(); ++i) {
    const User& o = At(i);
    // The user's own face is tested as well: near the bottom of the frame the body region is
    // pushed up and can land on it.
    if (o.active && o.hasBox && Intersects(o.box, region)) ok = false;
  }
  UAAppearance a;
  if (ok) ok = BuildAppearance(frame, region, a);
  if (!ok) a.valid = false;
  // An invalid result is stored too; appearanceValid then stays false and AppearanceCheck tries
  // again at a later track.
  u.stored = a;
  u.latest = a;
  u.appearanceValid = a.valid;
}

// A detection on a viewer is skipped, one on a passer-by converts that entry, and one on nobody
// takes a free entry. Both the tracker and the pose job must be queued before the entry becomes
// active, and ids are given out after that, so a refused job uses up no id.
int UserTable::CreateAudience(const std::vector<UABox>& detections, const std::vector<int>& matches, UAFrame& frame,
                              int frameNumber) {
  int created = 0;
  for (size_t d = 0; d < detections.size(); ++d) {
    const UABox& det = detections[d];
    const int m = d < matches.size() ? matches[d] : -1;
    const bool convert = m >= 0 && m < Size() && At(m).active && At(m).kind == 0;
    if (m >= 0 && m < Size() && At(m).active && At(m).kind == 1) continue;
    if (audienceCount_ >= cfg_.NUM_MAX_AUDIENCE) break;
    // Must come before the conversion, or a passer-by would be ended for a box that cannot become
    // a viewer.
    if (!MayCreate(det, width_)) continue;
    int entry = -1;
    if (convert) {
      LeavePedestrian(m, true);
      entry = m;
    } else {
      entry = FreeEntry();
      if (entry < 0) break;
    }
    ResetEntry(entry);
    services_->ReserveForNewAudience();
    if (!services_->QueueJob(UA_MOD_FACE_TRACKER, entry, true)) {
      services_->RestoreNewAudience();
      break;
    }
    if (!services_->QueueJob(UA_MOD_HEAD_POSE, entry, true)) {
      // Undoes the tracker job, which would otherwise stay queued for an entry that holds nobody.
      services_->CancelJobs(UA_MOD_FACE_TRACKER, entry);
      services_->RestoreNewAudience();
      break;
    }
    User& u = At(entry);
    u.kind = 1;
    u.audienceId = nextAudienceId_++;
    u.audience.id = u.audienceId;
    u.firstSeen = UATimeNow();
    u.audience.firstSeen = static_cast<uint32_t>(UATimeMs(u.firstSeen));
    u.tracked = true;
    u.lastTracked = u.firstSeen;
    u.hasBox = true;
    // The entry is not active yet, so its blank countdown does not enter the count.
    u.countdown = LeastUsedPhase();
    u.lastFrameNumber = frameNumber;
    u.box = det;
    u.active = true;
    BuildStored(entry, frame);
    ++activeCount_;
    ++audienceCount_;
    lastCreated_ = entry;
    ++created;
  }
  return created;
}

// Matches are not consulted, so a detection of someone already in the table would create a second
// entry; the caller passes new people.
int UserTable::CreatePedestrians(const std::vector<UABox>& detections, UAFrame& frame, int frameNumber) {
  int created = 0;
  for (const UABox& det : detections) {
    if (pedestrianCount_ >= cfg_.NUM_MAX_PEDESTRIAN) break;
    if (!MayCreate(det, width_)) continue;
    const int entry = FreeEntry();
    if (entry < 0) break;
    ResetEntry(entry);
    if (!services_->QueueJob(UA_MOD_PEOPLE_TRACKER, entry, true)) break;
    User& u = At(entry);
    u.kind = 0;
    u.pedestrianId = nextPedestrianId_++;
    u.pedestrian.id = u.pedestrianId;
    u.firstSeen = UATimeNow();
    u.pedestrian.firstSeen = static_cast<uint32_t>(UATimeMs(u.firstSeen));
    u.tracked = true;
    u.lastTracked = u.firstSeen;
    u.hasBox = true;
    u.countdown = LeastUsedPhase();
    u.lastFrameNumber = frameNumber;
    u.box = det;
    u.active = true;
    BuildStored(entry, frame);
    if (crossings_.size() <= u.pedestrianId) crossings_.resize(static_cast<size_t>(u.pedestrianId) + 1);
    ++activeCount_;
    ++pedestrianCount_;
    lastCreated_ = entry;
    ++created;
  }
  return created;
}

bool UserTable::Active(int user) const { return user >= 0 && user < Size() && At(user).active; }

// A queued job carries just an index. After a passer-by becomes a viewer in the same entry, this
// keeps the old kind of job from running on the new user.
bool UserTable::Serves(int module, int user) const {
  if (!Active(user)) return false;
  const bool pedestrianJob = module == UA_MOD_PEOPLE_TRACKER;
  return pedestrianJob ? At(user).kind == 0 : At(user).kind == 1;
}

// Widens the box by 40 percent on each side (a width of 100 becomes 180) and looks for other users
// there. Their last body region is joined to the face box, so clothes count as well as faces.
bool UserTable::AreaFree(int user) const {
  const User& u = At(user);
  const int mx = static_cast<int>(0.4 * u.box.width), my = static_cast<int>(0.4 * u.box.height);
  UABox around;
  if (!UAIntersectBox(UABox{u.box.x - mx, u.box.y - my, u.box.width + 2 * mx, u.box.height + 2 * my},
                      UABox{0, 0, width_, height_}, &around)) {
    return true;
  }
  for (int i = 0; i < Size(); ++i) {
    const User& o = At(i);
    if (i == user || !o.active || !o.hasBox) continue;
    UABox other = o.box;
    if (o.appearanceValid && o.latest.valid) other = UAUnionBox(o.box, o.latest.region);
    if (Intersects(around, other)) return false;
  }
  return true;
}

void UserTable::AppearanceCheck(int user, const UAFrame& frame) {
  User& u = At(user);
  if (!u.appearanceValid) {
    BuildStored(user, frame);
    return;
  }
  UABox region;
  const bool haveRegion = BodyRegion(u.box, width_, height_, &region);
  int overlapper = -1;
  for (int i = 0; haveRegion && i < Size(); ++i) {
    const User& o = At(i);
    if (i == user || !o.active) continue;
    if ((o.hasBox && Intersects(o.box, region)) || (o.appearanceValid && o.latest.valid && Intersects(o.latest.region, region))) {
      overlapper = i;
    }
  }
  const bool overlap = overlapper >= 0;
  UAAppearance latest;
  const bool built = haveRegion && BuildAppearance(frame, region, latest);
  u.latest = latest;
  // Set again because a failed build may leave the region empty, while other users' checks read
  // it.
  u.latest.region = region;
  const bool matched = built && AppearanceMatch(u.stored, latest);
  if (overlap) {
    User& o = At(overlapper);
    // This user still looks like itself while the overlapping one does not, so the other is taken
    // to be behind and is held: Track then leaves its box in place during the overlap.
    if (matched && !u.held && o.mismatched && o.overlapping && !o.held) o.held = true;
  }
  u.held = u.held && overlap;
  u.overlapping = overlap;
  u.mismatched = !matched;
}

// Looks for the user's face around the last box and moves the box to the best find. Each way of
// failing adds one to failures, which makes Track use the other detector next time and brings the
// user closer to the limit in Leaves.
bool UserTable::Redetect(int user, bool frontal, const UAFrame& frame) {
  User& u = At(user);
  IUADetectorAdapter& det = frontal ? *engines_.frontal : *engines_.profile;
  if (frontal) {
    u.frontalRedetect = now_;
    u.frontalRedetectStep = stepCounter_;
  } else {
    u.profileRedetect = now_;
  }
  const UABox region = SearchRegion(u.box, width_, height_);
  if (region.width <= 0 || region.height <= 0) {
    ++u.failures;
    return false;
  }
  // The same size limits that the two adapters start with.
  const int lowest = frontal ? 24 : 20, highest = frontal ? 500 : 330;
  int smallest = std::max(u.box.width, u.box.height) / 2;
  int largest = 2 * std::min(u.box.width, u.box.height);
  std::vector<UABox> found;
  if (u.box.width > 64 && u.box.height > 64) {
    // Shrinks a large face to about 32 pixels to make the search cheaper. For a 130 x 130 box the
    // factor is 4: a full region of 650 becomes 162, the scale is 650 / 162 = 4.01, and the sizes
    // searched are 24 to 64.
    const int fx = u.box.width / 32, fy = u.box.height / 32;
    const int rw = std::max(1, region.width / fx), rh = std::max(1, region.height / fy);
    redetectBuffer_.resize(static_cast<size_t>(rw) * static_cast<size_t>(rh));
    UABox got;
    if (!UAResizeNearest(frame.luma.data(), frame.width, frame.height, region, redetectBuffer_.data(), rw, rh, false,
                         &got)) {
      ++u.failures;
      return false;
    }
    // The resize keeps one ratio, the larger of the two (the rest of the buffer repeats the
    // last row or column): boxes and sizes go back by that ratio, or with factors that differ
    // (93 x 105 gives 2 and 3) a found face lands two thirds of the way to the region's corner.
    const double scale = std::max(static_cast<double>(region.width) / rw, static_cast<double>(region.height) / rh);
    smallest = static_cast<int>(smallest / scale);
    largest = static_cast<int>(largest / scale);
    det.SetSizes(std::max(smallest, lowest), std::min(largest, highest), 3);
    det.SearchRegion(UABox{0, 0, rw, rh}, redetectBuffer_.data(), rw, rh);
    for (const UABox& b : det.Boxes()) {
      found.push_back(UABox{static_cast<int>(b.x * scale) + region.x, static_cast<int>(b.y * scale) + region.y,
                            static_cast<int>(b.width * scale), static_cast<int>(b.height * scale)});
    }
  } else {
    det.SetSizes(std::max(smallest, lowest), std::min(largest, highest), 3);
    det.SearchRegion(region, frame.luma.data(), frame.width, frame.height);
    found = det.Boxes();
  }
  if (found.empty()) {
    ++u.failures;
    return false;
  }
  std::vector<int> matches;
  Match(found, false, matches);
  int best = -1;
  int64_t bestArea = 0;
  int bestDist = 10000;
  const int ucx = u.box.x + u.box.width / 2, ucy = u.box.y + u.box.height / 2;
  for (size_t i = 0; i < found.size(); ++i) {
    UABox c;
    const bool hit = UAIntersectBox(found[i], u.box, &c);
    // A face on this user's box stays a candidate when a later user's box touches it too (a
    // small box at the chin took the viewer's own face away until he left).
    if (matches[i] != -1 && matches[i] != user && !hit) continue;
    const int64_t area = hit ? static_cast<int64_t>(c.width) * c.height : 0;
    const int dist = std::abs(found[i].x + found[i].width / 2 - ucx) + std::abs(found[i].y + found[i].height / 2 - ucy);
    // The largest overlap with the old box wins, and the nearer centre decides between equal
    // overlaps. Distance alone counts while no candidate overlaps, so a face 30 pixels off that
    // touches the box beats one 10 pixels off that does not.
    const bool take = best < 0 || area > bestArea || (hit && area == bestArea && dist < bestDist) ||
                      (bestArea == 0 && dist < bestDist);
    if (take) {
      best = static_cast<int>(i);
      bestArea = area;
      bestDist = dist;
    }
  }
  if (best < 0) {
    ++u.failures;
    return false;
  }
  u.previousBox = u.box;
  u.box = found[static_cast<size_t>(best)];
  u.failures = 0;
  return true;
}

// Checks with the frontal detector that a face is still there, without moving the box. Success
// also picks a new countdown and so puts off the next re-detection.
bool UserTable::ConfirmFace(int user, const UAFrame& frame) {
  User& u = At(user);
  const UABox region = SearchRegion(u.box, width_, height_);
  if (region.width <= 0 || region.height <= 0) return false;
  const int m = std::max(u.box.width, u.box.height);
  // From a longer side of 96 the search starts at half of it (48); below that it starts at 24.
  const int smallest = m / 2 > 47 ? m / 2 : 24;
  const int largest = std::min(2 * std::min(u.box.width, u.box.height), 500);
  // The detector is shared by all users and keeps its sizes, so they are set before each search.
  engines_.frontal->SetSizes(smallest, largest, 3);
  engines_.frontal->SearchRegion(region, frame.luma.data(), frame.width, frame.height);
  const std::vector<UABox> found = engines_.frontal->Boxes();
  if (found.empty()) return false;
  std::vector<int> matches;
  Match(found, false, matches);
  for (size_t i = 0; i < found.size(); ++i) {
    // As in the re-detection, a face on this user's box is its own even when another box touches it.
    if (matches[i] == -1 || matches[i] == user || Intersects(found[i], u.box)) {
      u.failures = 0;
      u.countdown = LeastUsedPhase();
      return true;
    }
  }
  return false;
}

void UserTable::Track(int user, int step, UAFrame& frame, int frameNumber) {
  // Done before the check, so the step advances even when the user has gone.
  engines_.tracker->SetState(step + 1);
  if (!Active(user)) return;
  User& u = At(user);
  bool overlap = false;
  for (int i = 0; i < Size(); ++i) {
    const User& o = At(i);
    if (i != user && o.active && o.tracked && o.hasBox && Intersects(u.box, o.box)) overlap = true;
  }
  // A held user who is overlapped keeps the old box, since the tracker would follow the person in
  // front.
  if (!(overlap && u.held && u.appearanceValid)) {
    // The box's last frame must still be in the history; a frame that left it is gone.
    const UAFrame* from = services_->HistoryFrame(u.lastFrameNumber);
    if (from != nullptr && from != &frame && from->width == frame.width && from->height == frame.height) {
      engines_.tracker->Track(from->luma.data(), frame.luma.data(), frame.width, frame.height, u.box, &u.previousBox);
    }
  }
  u.lastFrameNumber = frameNumber;
  u.lastTracked = now_;
  if (!u.active || !u.hasBox) return;
  if (!(u.held && u.appearanceValid)) AppearanceCheck(user, frame);
  if (--u.countdown <= 0) {
    // An even number of failures selects the frontal detector and an odd one the multi-view
    // detector, so failed tries alternate and a success returns to frontal.
    const bool frontal = u.failures % 2 == 0;
    const bool found = Redetect(user, frontal, frame);
    u.countdown = cfg_.AIE_INIT_COUNTER_COMPENSATE_MEERROR;
    if (u.kind == 0 && frontal && found && u.failures == 0 && services_->DualMode()) {
      // A face turned to the screen: the passer-by becomes a viewer in the same entry.
      const std::vector<UABox> dets{u.box};
      // Naming this entry sends CreateAudience down its conversion path. The box was copied into
      // dets because the entry is blanked on the way, and u no longer describes the passer-by
      // afterwards.
      const std::vector<int> matches{user};
      CreateAudience(dets, matches, frame, frameNumber);
      return;
    }
  }
  // The reference look is renewed just while nobody is near, so that another person's clothes do
  // not become part of it.
  if (u.kind == 1 && !u.overlapping && AreaFree(user)) u.stored = u.latest;
}

void UserTable::Pose(int user, int step, UAFrame& frame) {
  UAHeadPoseAdapter& hp = *engines_.headPose;
  hp.SetState(step + 1);
  if (!Active(user)) return;
  User& u = At(user);
  u.pose.user = user;
  u.posePending = false;
  bool confirmed = false;
  // A frontal face found in this same step is proof enough and saves a second search.
  if (u.frontalRedetectStep == stepCounter_ && u.failures == 0) {
    confirmed = true;
  } else if (!ConfirmFace(user, frame)) {
    ++u.pose.failures;
    // 90 degrees stands for turned away: UAPoseWeight gives 0 there.
    u.pose.yaw = 90.0f;
    return;
  } else {
    confirmed = true;
  }
  bool done = false;
  // Tells the pose step whether gender and age still need estimates, which bears on how far the
  // face is shrunk.
  const bool complete = u.ga.estimates >= cfg_.AIE_NUM_GA_REDUNDANT_DETECTION;
  hp.Run(done, step, frame, u.box, u.pose, complete);
  if (!done) return;
  u.pose.last = now_;
  // Age and gender are both 0 until Vote has run. The queued flag keeps Prepare from overwriting
  // the face buffer while a job still has to read it.
  if (services_->GenderAgeOn() && u.audience.ageClass == 0 && u.audience.gender == 0 && u.pose.valid &&
      std::fabs(u.pose.yaw) <= static_cast<float>(cfg_.GAD_FRONT_FACE_ANGLE) && u.box.width > 28 && !u.ga.queued &&
      u.ga.estimates < cfg_.AIE_NUM_GA_REDUNDANT_DETECTION && confirmed) {
    // The face is cut out now, while frame and landmarks belong together; GenderAge works from the
    // buffer and ignores its frame.
    if (!engines_.genderAge->Prepare(u.ga, frame, u.pose)) return;
    if (services_->QueueGenderAge(user)) u.ga.queued = true;
  }
}

// True means that one more estimate was counted. A failed one clears queued without being counted,
// so a later pose can queue another.
bool UserTable::GenderAge(int user, int step, UAFrame&) {
  UAGenderAgeAdapter& ga = *engines_.genderAge;
  if (!Active(user)) {
    ga.SetState(step + 1);
    return false;
  }
  User& u = At(user);
  bool done = false;
  const bool ok = ga.Run(done, step, u.ga, u.pose);
  if (!done) return false;
  u.ga.queued = false;
  u.ga.last = now_;
  if (!ok) {
    UA_LOG("gender/age estimate of user %d failed; not counted\n", user);
    return false;
  }
  if (u.ga.estimates >= kUAMaxEstimates) return false;
  const auto& g = ga.GenderScores();
  const auto& a = ga.AgeScores();
  // Two gender scores, then three age scores: the layout Vote reads.
  u.ga.votes[static_cast<size_t>(u.ga.estimates)] = {g[0], g[1], a[0], a[1], a[2]};
  ++u.ga.estimates;
  // Equality makes the vote run once, at the estimate that completes the set.
  if (u.ga.estimates == cfg_.AIE_NUM_GA_REDUNDANT_DETECTION) {
    Vote(u.ga.votes, u.ga.estimates, u.audience.gender, u.audience.ageClass);
  }
  return true;
}

void UserTable::LeavePedestrian(int user, bool becameAudience) {
  User& u = At(user);
  services_->CancelJobs(UA_MOD_PEOPLE_TRACKER, user);
  UAPedestrianRecord r = u.pedestrian;
  r.becameAudience = becameAudience ? 1 : 0;
  r.finalRecord = 1;
  r.writtenAt = static_cast<uint32_t>(UATimeMs(now_));
  std::memset(r.box, 0, sizeof(r.box));
  if (finalPedestrians_ != nullptr) finalPedestrians_->push_back(r);
  // Comes after the record is copied and appended, since it wipes the entry that u refers to.
  ResetEntry(user);
  --activeCount_;
  --pedestrianCount_;
}

void UserTable::LeaveAudience(int user) {
  User& u = At(user);
  services_->CancelJobs(UA_MOD_FACE_TRACKER, user);
  services_->CancelJobs(UA_MOD_HEAD_POSE, user);
  services_->CancelJobs(UA_MOD_GENDER_AGE, user);
  // Must precede ResetEntry, which would set the number of estimates back to zero.
  services_->ReleaseOnLeave(u.ga.estimates);
  UAAudienceRecord r = u.audience;
  r.finalRecord = 1;
  r.lastSeen = static_cast<uint32_t>(UATimeMs(now_));
  if (finalAudience_ != nullptr) finalAudience_->push_back(r);
  ResetEntry(user);
  --activeCount_;
  --audienceCount_;
  if (audienceCount_ == 0) services_->ClearReservation();
}

void UserTable::Leave(int user) {
  if (!Active(user)) return;
  if (At(user).kind == 1) {
    LeaveAudience(user);
  } else {
    LeavePedestrian(user, false);
  }
}

void UserTable::Departures(int frameWidth) {
  for (int i = 0; i < Size(); ++i) {
    const User& u = At(i);
    if (u.active && Leaves(u.box, u.failures, cfg_.AIE_NUM_FDFAIL_FRAME_FOR_DEACTIVATION, frameWidth)) Leave(i);
  }
}

void UserTable::Duplicates() {
  for (int i = 0; i < Size(); ++i) {
    for (int j = i + 1; j < Size(); ++j) {
      const User& a = At(i);
      const User& b = At(j);
      if (!a.active || !a.hasBox || !b.active || !b.hasBox) continue;
      UABox c;
      // The common part equals one of the boxes when that box lies wholly inside the other;
      // partial overlaps are left alone.
      if (!UAIntersectBox(a.box, b.box, &c) || !(c == a.box || c == b.box)) continue;
      // Entry i goes when j has the earlier tracking time or the earlier first sighting; otherwise
      // j goes, also when both times are equal.
      const bool dropI = UATimeMs(b.lastTracked) < UATimeMs(a.lastTracked) || UATimeMs(b.firstSeen) < UATimeMs(a.firstSeen);
      Leave(dropI ? i : j);
      if (dropI) break;
    }
  }
}

void UserTable::AccountTimes() {
  const int32_t nowMs = UATimeMs(now_);
  for (User& u : users_) {
    if (!u.active || u.kind != 1) continue;
    UAAudienceRecord& r = u.audience;
    const UATimeValue dwell = UATimeDiff(now_, u.firstSeen);
    // A viewer created after BeginStep has a firstSeen later than now_, so a negative difference
    // is skipped rather than stored in an unsigned field.
    if (dwell.sec >= 0 && dwell.usec >= 0) r.dwellTime = static_cast<uint32_t>(UATimeMs(dwell));
    const bool attentive = u.pose.valid && std::fabs(u.pose.yaw) <= static_cast<float>(cfg_.AI_ATTENTION_ANGLE);
    if (u.posePending) {
      // Until the first pose job has run, the whole stay counts as attention.
      r.attentionTime = r.dwellTime;
    } else if (attentive && havePreviousStep_) {
      const UATimeValue d = UATimeDiff(now_, previousStep_);
      // Attention grows by the full time between two steps, judged by the pose known now.
      if (d.sec >= 0 && d.usec >= 0) r.attentionTime += static_cast<uint32_t>(UATimeMs(d));
    }
    r.lastSeen = static_cast<uint32_t>(nowMs);
    r.firstFrame = r.lastSeen == r.firstSeen ? 1 : 0;
    if (u.pose.valid) {
      r.poseDone = 1;
      r.pitch = u.pose.pitch;
      r.roll = u.pose.roll;
      r.yaw = u.pose.yaw;
    }
    if (u.hasBox) {
      // Relies on UABox being x, y, width and height in that order; MainViewer reads box[2] as the
      // width.
      std::memcpy(r.box, &u.box, sizeof(r.box));
      const auto& l = u.pose.landmarks;
      // Midpoint of two landmark points, cut to whole pixels: x values of 100 and 141 give 120.
      r.eyeCentre[0] = static_cast<int32_t>((l[0] + l[2]) / 2.0f);
      r.eyeCentre[1] = static_cast<int32_t>((l[1] + l[3]) / 2.0f);
      r.noseCentre[0] = static_cast<int32_t>((l[4] + l[6]) / 2.0f);
      r.noseCentre[1] = static_cast<int32_t>((l[5] + l[7]) / 2.0f);
    }
  }
}

void UserTable::EndStep(int frameWidth, std::vector<UAAudienceRecord>& liveAudience,
                        std::vector<UAPedestrianRecord>& livePedestrians) {
  // Removal comes first so that people who left get no more time and do not appear in the live
  // lists. The lists are appended to, not cleared.
  Departures(frameWidth);
  Duplicates();
  AccountTimes();
  // Must follow AccountTimes, which needs the time of the step before.
  previousStep_ = now_;
  havePreviousStep_ = true;
  for (const User& u : users_) {
    if (!u.active) continue;
    if (u.kind == 1) {
      liveAudience.push_back(u.audience);
    } else {
      UAPedestrianRecord r = u.pedestrian;
      std::memcpy(r.box, &u.box, sizeof(r.box));
      livePedestrians.push_back(r);
    }
  }
}

// Expects the live lists that EndStep filled in the same step, because box positions and hold
// counters are read from them.
void UserTable::AfterCollect(std::vector<UAAudienceRecord>& liveAudience,
                             std::vector<UAPedestrianRecord>& livePedestrians) {
  const std::array<int32_t, 4> rect = services_->TrafficRect();
  for (const UAPedestrianRecord& p : livePedestrians) {
    if (p.id >= crossings_.size()) continue;
    const UABox box{p.box[0], p.box[1], p.box[2], p.box[3]};
    if (Crossing(crossings_[p.id], box, rect)) ++counted_;
  }
  services_->SetCountedPassers(counted_);
  MainViewer(liveAudience, width_, cfg_.MAIN_USER_GAE_FACESIZE, cfg_.MAIN_USER_CHANGE_COUNT, mainPresent_, mainId_);
  services_->SetMainViewer(mainPresent_, mainId_);
  int from = 0;
  for (const UAAudienceRecord& r : liveAudience) {
    for (int k = 0; k < Size(); ++k) {
      const int i = (from + k) % Size();
      User& u = At(i);
      if (u.active && u.kind == 1 && u.audienceId == r.id) {
        // MainViewer edited the copies, so the counters go back into the table or the next step
        // would start from the old ones.
        u.audience.holdCounter = r.holdCounter;
        // The live list follows the table's order, so the next record is normally found a little
        // further on.
        from = i + 1;
        break;
      }
    }
  }
}

UAInferenceParts UAMakeEngineParts() {
  UAInferenceParts p;
  // These scanners are separate from the detectors UserTable creates for itself, so the sizes set
  // for a user's search do not disturb a frame scan in progress.
  p.frontalScanner = std::make_unique<UAFrontalAdapter>();
  p.profileScanner = std::make_unique<UAMultiViewAdapter>();
  p.users = std::make_unique<UserTable>();
  return p;
}
