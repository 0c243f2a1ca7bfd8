// The user table's rules and the adapters' guards, as tables of cases, and the table itself
// on a small scripted frame: creation at the border, duplicates, departures, votes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>

#include <inference/CostScheduler.h>
#include <inference/UserTable.h>

using namespace uausers;

namespace {

// A box leaves when its left edge is at 10 or less, when its right edge plus 9 reaches the frame
// width, or when its failures reach the limit of 9. Creation uses the same border limits but
// ignores failures, so the box with 9 failures may be created and still leaves. Both rules must
// agree at the border, or a user would be made in one step and dropped in the next.
TEST(UserRules, CreationAndDeparture) {
  struct Case {
    UABox box;
    int failures;
    bool create;
    bool leaves;
  } cases[] = {
      {{9, 50, 40, 40}, 0, false, true},
      {{10, 50, 40, 40}, 0, false, true},  // would leave at the next step: not created
      {{11, 50, 40, 40}, 0, true, false},
      {{200, 50, 40, 40}, 8, true, false},
      {{200, 50, 40, 40}, 9, true, true},
      {{815, 50, 40, 40}, 0, false, true},  // 815 + 40 + 9 = 864
      {{814, 50, 40, 40}, 0, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MayCreate(c.box, 864), c.create) << c.box.x;
    EXPECT_EQ(Leaves(c.box, c.failures, 9, 864), c.leaves) << c.box.x << " " << c.failures;
  }
}

TEST(UserRules, SearchAndBodyRegions) {
  // The region reaches two box sizes out on each side, five in all: 100 - 2 * 20 = 60 and 5 * 20 =
  // 100. It is then cut to the frame, so the second case runs from -30 to 70 across and keeps 0 to
  // 70.
  EXPECT_EQ(SearchRegion({100, 100, 20, 30}, 864, 486), (UABox{60, 40, 100, 150}));
  EXPECT_EQ(SearchRegion({10, 10, 20, 30}, 864, 486), (UABox{0, 0, 70, 100}));
  EXPECT_EQ(SearchRegion({800, 400, 40, 40}, 864, 486), (UABox{720, 320, 144, 166}));
  struct Case {
    UABox face;
    bool valid;
    UABox body;
  } cases[] = {
      // cx = (40 + 200 - 1) / 2 = 119, hw = 40, top = 100 + 20 + 39 = 159, bottom = 159 + 80
      {{100, 100, 40, 40}, true, {79, 159, 81, 81}},
      {{0, 100, 41, 40}, true, {0, 159, 61, 81}},
      {{100, 460, 40, 40}, true, {79, 485, 81, 1}},
      {{840, 100, 40, 40}, true, {819, 159, 45, 81}},
  };
  // The bounds include their last pixel, which is why 79 to 159 gives a width of 81. A face 41
  // wide still gets a reach of 40, so its body spans 0 to 60. A body that starts below the frame
  // is pulled to the last row, 485, and stays valid with a height of 1.
  for (const Case& c : cases) {
    UABox b;
    EXPECT_EQ(BodyRegion(c.face, 864, 486, &b), c.valid);
    EXPECT_EQ(b, c.body) << c.face.x << "," << c.face.y;
  }
}

TEST(UserRules, AppearanceDistanceAndMatch) {
  UAAppearance a, b;
  a.valid = b.valid = true;
  // A bin adds to the distance when one side is zero and the other is not. Here both are filled,
  // so even 5000 against 90000 adds nothing.
  a.bins[0] = b.bins[0] = 5000;  // both non-zero: not counted however far apart
  b.bins[0] = 90000;
  EXPECT_EQ(AppearanceDistance(a, b), 0u);
  // The weight of a bin grows in steps with its size, and the cases stand in pairs around each
  // step: 96 counts once and 97 twice, 389 twice and 390 three times, up to 25000, which counts
  // six times.
  struct Case {
    uint32_t bin;
    uint32_t distance;
  } cases[] = {{96, 96}, {97, 194}, {389, 778}, {390, 1170}, {1561, 4683}, {1562, 6248},
               {6249, 24996}, {6250, 31250}, {24999, 124995}, {25000, 150000}};
  for (const Case& c : cases) {
    UAAppearance x = a, y = a;
    y.bins[7] = c.bin;
    EXPECT_EQ(AppearanceDistance(x, y), c.distance) << c.bin;
    EXPECT_EQ(AppearanceDistance(y, x), c.distance);
  }
  // A match needs a distance below 1000 and a brightness difference below 30, both strict. Each
  // limit is tried just under it and exactly on it.
  UAAppearance y = a;
  y.bins[3] = 333;  // 666 < 1000
  y.meanLuma = a.meanLuma + 29.5f;
  EXPECT_TRUE(AppearanceMatch(a, y));
  y.meanLuma = a.meanLuma + 30.0f;
  EXPECT_FALSE(AppearanceMatch(a, y));
  y.meanLuma = a.meanLuma;
  y.bins[4] = 167;  // 666 + 334 = 1000
  EXPECT_FALSE(AppearanceMatch(a, y));
}

TEST(UserRules, AppearanceFromFrameTellsColoursApart) {
  UAFrame f;
  ASSERT_TRUE(UAFrameAllocate(f, 200, 200));
  std::fill(f.luma.begin(), f.luma.end(), 100);
  std::fill(f.u.begin(), f.u.end(), 40);
  std::fill(f.v.begin(), f.v.end(), 200);
  UAAppearance red, red2, blue;
  ASSERT_TRUE(BuildAppearance(f, {20, 20, 60, 60}, red));
  // The bins are scaled by the box area, so a smaller box of the same colour fills its bin
  // equally: 400 samples * 100000 / 1600 is 25000 again. That is why boxes of different sizes can
  // match.
  ASSERT_TRUE(BuildAppearance(f, {100, 100, 40, 40}, red2));
  EXPECT_EQ(red.bins[(40 >> 4) * 16 + (200 >> 4)], 25000u);  // 900 chroma samples * 100000 / 3600
  EXPECT_TRUE(AppearanceMatch(red, red2));
  // Swapping the two chroma values moves all samples from bin 44 to bin 194. Each of the two bins
  // is then empty on one side and counts 25000 six times, far beyond the limit of 1000.
  std::fill(f.u.begin(), f.u.end(), 200);
  std::fill(f.v.begin(), f.v.end(), 40);
  ASSERT_TRUE(BuildAppearance(f, {20, 20, 60, 60}, blue));
  EXPECT_FALSE(AppearanceMatch(red, blue));
  UAAppearance tiny;
  EXPECT_FALSE(BuildAppearance(f, {0, 0, 30, 30}, tiny));  // 900 pixels are too few
}

TEST(UserRules, VotesWeightsAndAgeCodes) {
  // The weight is one over the tangent of the two angles' absolute sum. At 0 it is held to 10000
  // instead of growing without end, 10 degrees gives 5.67, and 30 + 15 gives 1 at 45 degrees.
  EXPECT_NEAR(UAPoseWeight(0, 0), 10000.0f, 1.0f);
  EXPECT_NEAR(UAPoseWeight(10, 0), 5.67f, 0.01f);
  EXPECT_NEAR(UAPoseWeight(-30, 15), 1.0f, 0.001f);
  // Past 90 degrees the tangent turns negative: the weight stays at 0.
  EXPECT_EQ(UAPoseWeight(80, 20), 0.0f);
  EXPECT_EQ(UAPoseWeight(90, 0), 0.0f);
  // The angles add up to 230 degrees, where the tangent is positive again. Testing its sign would
  // not be enough here; the angle itself has to be limited.
  EXPECT_EQ(UAPoseWeight(170, 60), 0.0f);
  EXPECT_EQ(UAAgeCode(0), 3);
  EXPECT_EQ(UAAgeCode(1), 1);
  EXPECT_EQ(UAAgeCode(2), 2);
  EXPECT_EQ(UAAgeCode(3), 255);
  EXPECT_EQ(UAAgeCode(-1), 255);
  // The first two sums decide the gender and the last three the age, each by the largest value. A
  // tie for the largest gives 255. The age position goes through the age code, so a win for the
  // first age class is reported as 3.
  struct Case {
    std::array<float, 5> sum;
    uint8_t gender, age;
  } cases[] = {
      {{1, 2, 1, 5, 1}, 1, 1}, {{2, 1, 1, 1, 5}, 2, 2}, {{1, 1, 5, 1, 1}, 255, 3},
      {{1, 2, 3, 3, 1}, 1, 255}, {{1, 2, 1, 3, 3}, 1, 255}, {{0, 0, 0, 0, 0}, 255, 255},
  };
  for (const Case& c : cases) {
    std::array<std::array<float, 5>, kUAMaxEstimates> v{};
    // Split over three estimates; the sums decide.
    for (size_t k = 0; k < 5; ++k) {
      // Halves and quarters of these small numbers are exact in a float, so the ties in the cases
      // are still ties once the parts are added up.
      v[0][k] = c.sum[k] / 2;
      v[1][k] = c.sum[k] / 4;
      v[2][k] = c.sum[k] / 4;
    }
    // Both results start at 0, which is no expected value, so a Vote that leaves one unwritten
    // fails the check.
    uint8_t g = 0, a = 0;
    Vote(v, 3, g, a);
    EXPECT_EQ(g, c.gender);
    EXPECT_EQ(a, c.age);
  }
}

// Nose and eyes share one column, so their distance is exactly eyeDistance. It can be set apart
// from the box width, which lets the cases keep equal widths and still differ in size.
UAAudienceRecord Viewer(uint32_t id, int x, int width, int eyeDistance, int hold) {
  UAAudienceRecord r{};
  r.id = id;
  r.box[0] = x;
  r.box[2] = width;
  r.eyeCentre[0] = x + width / 2;
  r.eyeCentre[1] = 100;
  r.noseCentre[0] = x + width / 2;
  r.noseCentre[1] = 100 + eyeDistance;
  r.holdCounter = hold;
  return r;
}

TEST(UserRules, MainViewer) {
  // The flag is mostly set to the opposite of the expected result before a call, so a function
  // that leaves it alone is noticed.
  bool present = true;
  uint32_t id = 0;
  std::vector<UAAudienceRecord> none = {Viewer(1, 100, 90, 30, 0), Viewer(2, 400, 100, 40, 0)};
  MainViewer(none, 864, 100, 30, present, id);
  EXPECT_FALSE(present);  // no face wider than 100

  std::vector<UAAudienceRecord> one = {Viewer(1, 100, 90, 30, 0), Viewer(2, 400, 120, 40, 0)};
  present = false;
  MainViewer(one, 864, 100, 30, present, id);
  EXPECT_TRUE(present);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(one[1].holdCounter, 30);  // taken with a full hold
  EXPECT_EQ(one[0].holdCounter, 0);

  // Two near in size: the one nearer the centre (432) wins.
  std::vector<UAAudienceRecord> two = {Viewer(1, 100, 120, 42, 0), Viewer(2, 360, 120, 40, 0)};
  present = true;
  MainViewer(two, 864, 100, 30, present, id);
  EXPECT_TRUE(present);
  EXPECT_EQ(id, 2u);

  // Five pixels apart is not near: the larger face wins wherever it is.
  std::vector<UAAudienceRecord> apart = {Viewer(1, 100, 120, 45, 0), Viewer(2, 360, 120, 40, 0)};
  present = false;
  MainViewer(apart, 864, 100, 30, present, id);
  EXPECT_EQ(id, 1u);

  std::vector<UAAudienceRecord> empty;
  present = true;
  MainViewer(empty, 864, 100, 30, present, id);
  EXPECT_FALSE(present);
}

TEST(UserRules, CrossingOutOfTheRectangle) {
  // The rectangle is position and size, so it covers 100 to 500 across and 100 to 400 down.
  const std::array<int32_t, 4> rect{100, 100, 400, 300};
  struct Case {
    std::vector<UABox> path;
    int counts;
  } cases[] = {
      {{{200, 200, 40, 40}, {150, 200, 40, 40}, {99, 200, 40, 40}, {60, 200, 40, 40}}, 1},  // out on the left
      {{{200, 200, 40, 40}, {200, 361, 40, 40}}, 1},                                        // out at the bottom
      {{{200, 200, 40, 40}, {461, 200, 40, 40}}, 1},                                        // out on the right
      {{{200, 200, 40, 40}, {200, 99, 40, 40}}, 1},                                         // out at the top
      {{{200, 200, 40, 40}, {460, 360, 40, 40}}, 0},                                        // touches, still inside
      {{{99, 200, 40, 40}, {300, 200, 40, 40}, {50, 200, 40, 40}}, 0},                      // first seen on the border
  };
  // Each path gets a fresh state. A box counts once, at the moment it first passes an edge after
  // starting inside: 461 + 40 = 501 is out, 460 + 40 = 500 is not. The first path keeps moving
  // outward and must not count twice. A box that starts across an edge is ruled out for good, even
  // if it comes fully inside later.
  for (const Case& c : cases) {
    UACrossing s;
    int n = 0;
    for (const UABox& b : c.path) n += Crossing(s, b, rect) ? 1 : 0;
    EXPECT_EQ(n, c.counts) << c.path[0].x << "," << c.path.back().x;
  }
  UACrossing s;
  // A rectangle without width switches counting off, both for a box in its range and for one
  // beyond it.
  const std::array<int32_t, 4> flat{100, 100, 0, 300};
  EXPECT_FALSE(Crossing(s, {200, 200, 40, 40}, flat));
  EXPECT_FALSE(Crossing(s, {20, 200, 40, 40}, flat));
}

TEST(Adapters, BoxListsSizesAndShrink) {
  // Up to 30 faces are all kept, while 31 are cut to 29.
  for (const auto& [found, kept] : std::map<int, size_t>{{31, 29}, {30, 30}, {29, 29}, {0, 0}}) {
    std::vector<MV_FACE_RECORD> faces(static_cast<size_t>(found));
    for (int i = 0; i < found; ++i) faces[static_cast<size_t>(i)] = MV_FACE_RECORD{i, 10, i + 19, 33};
    std::vector<UABox> out;
    UAMultiViewAdapter::KeepFaces(faces, 5, 7, out);
    ASSERT_EQ(out.size(), kept) << found;
    if (kept > 0) {
      // The record holds corners with the last pixel included, so 1 to 20 is 20 wide and 10 to 33
      // is 24 high. The offsets 5 and 7 move the box from the searched region to the frame.
      EXPECT_EQ(out[1], (UABox{6, 17, 20, 24}));
    }
  }
  UAFrontalAdapter f;
  f.SetSizes(30, 200, 2);
  // Each value is judged on its own: the minimum of 12 and the mode 4 are refused and leave the
  // old ones, but the maximum of 300 is taken.
  f.SetSizes(12, 300, 4);
  EXPECT_EQ(f.Smallest(), 30);
  EXPECT_EQ(f.Largest(), 300);
  EXPECT_EQ(f.Mode(), 2);
  f.SetSizes(16, 300, 3);
  EXPECT_EQ(f.Smallest(), 16);
  EXPECT_EQ(f.Mode(), 3);

  const UABox face{200, 200, 42, 52};
  // The region is twice the face in both directions around the same centre: half of 42 is 21, so
  // it starts at 179.
  const UABox region = UAHeadPoseAdapter::Region(face, 864, 486);
  EXPECT_EQ(region, (UABox{179, 174, 84, 104}));
  int w = 0, h = 0;
  // 42 / 21 is a factor of 2, so the region of 84 x 104 is halved. When shrinking is off, or the
  // factor is under 1.5, the result is false and the full region size stands.
  EXPECT_TRUE(UAHeadPoseAdapter::ShrinkSize(face, region, true, w, h));
  EXPECT_EQ(w, 42);
  EXPECT_EQ(h, 52);
  EXPECT_FALSE(UAHeadPoseAdapter::ShrinkSize(face, region, false, w, h));
  EXPECT_EQ(w, 84);
  EXPECT_FALSE(UAHeadPoseAdapter::ShrinkSize({200, 200, 31, 52}, region, true, w, h));  // 31 / 21 < 1.5

  // One pixel either way keeps the box; two move it; a move that leaves little overlap is refused.
  UABox b{100, 100, 40, 40};
  EXPECT_TRUE(UATrackerAdapter::MoveBox(b, 119 + 1.5f, 119 - 1.2f, 864, 486, nullptr));
  EXPECT_EQ(b, (UABox{100, 100, 40, 40}));
  EXPECT_TRUE(UATrackerAdapter::MoveBox(b, 119 + 2.0f, 119 - 2.0f, 864, 486, nullptr));
  EXPECT_EQ(b, (UABox{102, 98, 40, 40}));
  UABox prev;
  // The shift of 31 would leave just 9 of the 40 columns shared with the old box. The move is
  // refused and the box has to stay as it was.
  EXPECT_FALSE(UATrackerAdapter::MoveBox(b, 121 + 31.0f, 117, 864, 486, &prev));
  EXPECT_EQ(b, (UABox{102, 98, 40, 40}));
  UABox edge{820, 100, 40, 40};
  EXPECT_TRUE(UATrackerAdapter::MoveBox(edge, 839 + 10.0f, 119, 864, 486, nullptr));
  EXPECT_EQ(edge.x, 824);  // stays inside the frame
}

// ---- the table on scripted services and detectors ----

class Services : public IUAJobServices {
 public:
  UAConfigValues cfg;
  std::vector<std::pair<int, int>> queued;
  std::vector<std::pair<int, int>> cancelled;
  // -1 matches no module, so nothing is refused until a test sets this.
  int refuseModule = -1;
  bool dual = false;
  // All zeros means a rectangle without width, so no passer-by is counted unless a test sets one.
  std::array<int32_t, 4> rect{};
  uint32_t counted = 0;
  bool QueueJob(int module, int key, bool) override {
    // A refused job is not recorded, so the queued list shows what was really accepted.
    if (module == refuseModule) return false;
    queued.emplace_back(module, key);
    return true;
  }
  bool CancelJobs(int module, int key) override {
    cancelled.emplace_back(module, key);
    return true;
  }
  void ReserveForNewAudience() override {}
  void RestoreNewAudience() override {}
  bool QueueGenderAge(int user) override { return QueueJob(UA_MOD_GENDER_AGE, user, true); }
  void ReleaseOnLeave(int) override {}
  void ClearReservation() override {}
  const UAConfigValues& Config() const override { return cfg; }
  bool DualMode() const override { return dual; }
  const UAFrame* HistoryFrame(int) const override { return nullptr; }
  std::array<int32_t, 4> TrafficRect() const override { return rect; }
  void SetCountedPassers(uint32_t n) override { counted = n; }
};

class ScriptedDetector : public IUADetectorAdapter {
 public:
  std::vector<UABox> faces;
  std::vector<UABox> boxes;
  bool Initialize(int, int) override { return true; }
  void RunStep(int, const uint8_t*, int, int) override {}
  bool SearchRegion(const UABox& rect, const uint8_t*, int, int) override {
    boxes.clear();
    for (const UABox& f : faces) {
      UABox c;
      // A face is found only if it lies wholly inside the searched rectangle: cutting it to the
      // rectangle must not change it. Faces are given in the coordinates of the image that is
      // searched, which matters when that image is a shrunken region.
      if (UAIntersectBox(f, rect, &c) && c == f) boxes.push_back(f);
    }
    return true;
  }
  void Reset() override {}
  int State() const override { return 8; }
  bool Completed() const override { return true; }
  const std::vector<UABox>& Boxes() const override { return boxes; }
};

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The head-pose model lies in AMData/ beside the programs.
    ASSERT_EQ(chdir(UA_BIN_DIR), 0);
    ASSERT_TRUE(UAFrameAllocate(frame, 864, 486));
    // The frame is one flat grey, so all users look the same and appearance cannot tell them
    // apart; the boxes have to decide.
    std::fill(frame.luma.begin(), frame.luma.end(), 90);
    std::fill(frame.u.begin(), frame.u.end(), 128);
    std::fill(frame.v.begin(), frame.v.end(), 128);
  }
  void Make(int maxUsers = 10) {
    services.cfg.NUM_MAX_USER = maxUsers;
    services.cfg.GAE_DB = "./AMData/GAE_DB/";
    UserTable::Engines e;
    auto f = std::make_unique<ScriptedDetector>();
    auto p = std::make_unique<ScriptedDetector>();
    // The raw pointers are taken before the adapters move into the table. They let a test change
    // the scripted faces later and are valid as long as the table lives.
    frontal = f.get();
    profile = p.get();
    e.frontal = std::move(f);
    e.profile = std::move(p);
    table = std::make_unique<UserTable>(std::move(e));
    ASSERT_TRUE(table->Initialize(&services, 864, 486));
    table->BeginStep(&finalAudience, &finalPedestrians);
  }
  // Closes one step and opens the next: the table fills the live lists, gets them back once
  // collected, and is given the final lists again. The order matters, since departures and
  // duplicates are settled in the table's EndStep. The live lists are emptied first so that they
  // hold this step's rows alone.
  void EndStep() {
    live.clear();
    livePed.clear();
    table->EndStep(864, live, livePed);
    table->AfterCollect(live, livePed);
    table->BeginStep(&finalAudience, &finalPedestrians);
  }
  Services services;
  UAFrame frame;
  ScriptedDetector* frontal = nullptr;
  ScriptedDetector* profile = nullptr;
  std::unique_ptr<UserTable> table;
  std::vector<UAAudienceRecord> finalAudience, live;
  std::vector<UAPedestrianRecord> finalPedestrians, livePed;
};

TEST_F(TableTest, BorderFacesMakeNoPhantomRows) {
  Make();
  const std::vector<UABox> dets{{9, 100, 40, 40}, {10, 200, 40, 40}, {300, 100, 40, 40}};
  std::vector<int> m;
  // The table is empty, so all three faces are unmatched and go on to creation. There the boxes at
  // 9 and 10 are turned down as too close to the border.
  EXPECT_EQ(table->Match(dets, true, m), 3);
  EXPECT_EQ(table->CreateAudience(dets, m, frame, 1), 1);
  EXPECT_EQ(table->AudienceCount(), 1);
  EndStep();
  EXPECT_TRUE(finalAudience.empty());
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].box[0], 300);
  // Tracking and pose jobs for the new user, with its entry as the key.
  EXPECT_EQ(services.queued.size(), 2u);
  EXPECT_EQ(services.queued[0], std::make_pair(int{UA_MOD_FACE_TRACKER}, 0));
  EXPECT_EQ(services.queued[1], std::make_pair(int{UA_MOD_HEAD_POSE}, 0));
}

TEST_F(TableTest, OneEntryTableHoldsNobody) {
  // A maximum of 1 leaves no room for a user, so neither kind can be created.
  Make(1);
  std::vector<int> m{-1};
  EXPECT_EQ(table->CreateAudience({{300, 100, 40, 40}}, m, frame, 1), 0);
  EXPECT_EQ(table->CreatePedestrians({{300, 100, 40, 40}}, frame, 1), 0);
}

TEST_F(TableTest, RefusedJobCreatesNobody) {
  Make();
  // The pose job is asked for after the tracking job, so the refusal comes when one job is already
  // queued. That one must be cancelled again, or it would run for a user who does not exist.
  services.refuseModule = UA_MOD_HEAD_POSE;
  std::vector<int> m{-1};
  EXPECT_EQ(table->CreateAudience({{300, 100, 40, 40}}, m, frame, 1), 0);
  ASSERT_EQ(services.cancelled.size(), 1u);
  EXPECT_EQ(services.cancelled[0].first, UA_MOD_FACE_TRACKER);
}

TEST_F(TableTest, DuplicateInsideLeavesAndFailuresEndAUser) {
  Make();
  std::vector<int> m{-1};
  ASSERT_EQ(table->CreateAudience({{300, 100, 80, 80}}, m, frame, 1), 1);
  EndStep();
  ASSERT_EQ(table->CreatePedestrians({{320, 120, 40, 40}}, frame, 2), 1);  // inside the first, later
  EndStep();
  ASSERT_EQ(finalPedestrians.size(), 1u);
  // The later box lies wholly inside the earlier one and is taken as a duplicate. It leaves with a
  // final record while the first user stays.
  EXPECT_EQ(finalPedestrians[0].finalRecord, 1);
  EXPECT_EQ(table->ActiveCount(), 1);

  // Re-detections that find nothing alternate frontal and multi-view and end the user at 9.
  for (int k = 0; k < 8; ++k) {
    // Neither detector has any faces, so each call adds a failure. After eight the user is still
    // there, and the ninth reaches the limit.
    const bool frontalTurn = table->At(0).failures % 2 == 0;
    EXPECT_FALSE(table->Redetect(0, frontalTurn, frame));
    EndStep();
    EXPECT_EQ(table->ActiveCount(), 1) << k;
  }
  EXPECT_FALSE(table->Redetect(0, false, frame));
  EndStep();
  EXPECT_EQ(table->ActiveCount(), 0);
  ASSERT_EQ(finalAudience.size(), 1u);
  EXPECT_EQ(finalAudience[0].finalRecord, 1);
}

TEST_F(TableTest, RedetectionPicksTheOverlappingFace) {
  Make();
  std::vector<int> m{-1};
  ASSERT_EQ(table->CreateAudience({{300, 200, 40, 40}}, m, frame, 1), 1);
  // All three faces lie in the search region. The first does not touch the user's box at all. The
  // second shares 34 * 36 = 1224 pixels with it and the third 30 * 40 = 1200, so the second wins
  // by a small margin.
  frontal->faces = {{230, 200, 40, 40}, {306, 204, 40, 40}, {310, 200, 40, 40}};
  EXPECT_TRUE(table->Redetect(0, true, frame));
  EXPECT_EQ(table->At(0).box, (UABox{306, 204, 40, 40}));
  EXPECT_EQ(table->At(0).failures, 0);
}

TEST_F(TableTest, DownscaledRedetectionPutsTheFaceBackWhereItWas) {
  Make();
  std::vector<int> m{-1};
  // 93 x 105: the width gives a factor of 2, the height 3; the region is searched at 1/3.
  const UABox face{300, 150, 93, 105};
  ASSERT_EQ(table->CreateAudience({face}, m, frame, 1), 1);
  const UABox region = uausers::SearchRegion(face, 864, 486);
  // The region is 465 x 465. Width at half size gives 465 / 232, about 2.004, and height at a
  // third gives 465 / 155 = 3, so the larger ratio of 3 applies to both. The face then appears at
  // 62, 50 with a size of 31 x 35.
  const double r = std::max(region.width / double(region.width / 2), region.height / double(region.height / 3));
  frontal->faces = {{static_cast<int>((face.x - region.x) / r), static_cast<int>((face.y - region.y) / r),
                     static_cast<int>(face.width / r), static_cast<int>(face.height / r)}};
  ASSERT_TRUE(table->Redetect(0, true, frame));
  const UABox got = table->At(0).box;
  // One pixel in the shrunken image stands for three in the frame, hence the tolerance of 3.
  EXPECT_NEAR(got.x, face.x, 3);
  EXPECT_NEAR(got.y, face.y, 3);
  EXPECT_NEAR(got.width, face.width, 3);
  EXPECT_NEAR(got.height, face.height, 3);
}

TEST_F(TableTest, RedetectionKeepsTheOwnFaceThatAnotherBoxTouches) {
  Make();
  std::vector<int> m{-1};
  ASSERT_EQ(table->CreateAudience({{580, 134, 60, 60}}, m, frame, 1), 1);
  ASSERT_EQ(table->CreatePedestrians({{591, 190, 21, 21}}, frame, 1), 1);  // a later entry at the chin
  // This face touches the other user's box in 21 * 6 pixels but shares 58 * 58 with its own, so
  // the contact must not cost the user his face.
  frontal->faces = {{582, 136, 60, 60}};
  EXPECT_TRUE(table->Redetect(0, true, frame));
  EXPECT_EQ(table->At(0).box, (UABox{582, 136, 60, 60}));
  EXPECT_EQ(table->At(0).failures, 0);
  // A face that only the other user's box holds is still not taken.
  frontal->faces = {{585, 200, 30, 30}};
  table->At(0).box = UABox{580, 134, 60, 60};
  EXPECT_FALSE(table->Redetect(0, true, frame));
}

TEST_F(TableTest, DualModeTurnsAPasserByIntoAViewer) {
  services.dual = true;
  Make();
  ASSERT_EQ(table->CreatePedestrians({{300, 200, 40, 40}}, frame, 1), 1);
  frontal->faces = {{302, 200, 40, 40}};
  // Makes the re-detection due in the very next Track call, without waiting through the normal
  // interval.
  table->At(0).countdown = 1;
  table->Track(0, 1, frame, 2);
  EXPECT_EQ(table->AudienceCount(), 1);
  EXPECT_EQ(table->PedestrianCount(), 0);
  ASSERT_EQ(finalPedestrians.size(), 1u);
  EXPECT_EQ(finalPedestrians[0].becameAudience, 1);
  // The user keeps entry 0 but changes kind, so jobs still queued for the old kind under that key
  // must no longer be served.
  EXPECT_FALSE(table->Serves(UA_MOD_PEOPLE_TRACKER, 0));
  EXPECT_TRUE(table->Serves(UA_MOD_FACE_TRACKER, 0));
}

TEST_F(TableTest, PassersByCountedOnceWhenTheyLeaveTheRectangle) {
  services.rect = {100, 100, 600, 300};
  Make();
  // The second box starts at 90, across the rectangle's left edge at 100, but far enough from the
  // frame border to be created. The step that follows records where both were first seen.
  ASSERT_EQ(table->CreatePedestrians({{300, 200, 40, 40}, {90, 300, 40, 40}}, frame, 1), 2);
  EndStep();
  EXPECT_EQ(services.counted, 0u);
  table->At(0).box.x = 690;  // right edge past 700
  table->At(1).box.x = 40;
  EndStep();
  // The first user is still outside in this second step and may not be counted again. The one that
  // started on the edge does not count at all, which leaves a total of 1.
  EndStep();
  EXPECT_EQ(services.counted, 1u);
}

}  // namespace
