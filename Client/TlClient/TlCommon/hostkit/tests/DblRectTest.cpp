/*
 * Checks the geometry of DblRect, a rectangle that can be turned about a centre, against values
 * worked out by hand. Rectangles are set up through SetRect, or points go to RotatePosition, and
 * the results are then read from public members of the same object: corners, centre, edge
 * equations, extent, crossings and hit point. Those members are overwritten by later calls, so
 * they are checked right after the call that fills them. Coordinates grow to the right and
 * downwards, and -1 or -50 marks a value that is not set.
 */
#include <hostkit/DblRect.h>

#include <gtest/gtest.h>

namespace {

// Turned corners go through sine and cosine in single precision, so 0 may come back as a tiny
// fraction. Exact comparison would fail on those.
constexpr float kTol = 1e-3f;

// One SetRect call and its expected result. The corners are listed from the unturned left-top one,
// clockwise, and keep their index when turned. A cx, cy of -1, -1 turns about the rectangle's own
// middle. With 90 degrees about 0, 0 a point (x, y) goes to (-y, x), so corner 2 at (100, 50)
// lands on (-50, 100) and the middle (50, 25) on (-25, 50).
struct CornerCase {
  const char* what;
  float left, top, right, bottom;
  int degrees;
  float cx, cy;
  DblPoint corners[4];
  DblPoint center;
};

TEST(DblRectTest, SetRectCornersAndCentre) {
  const CornerCase cases[] = {
      {"unturned", 0, 0, 100, 50, 0, -1, -1, {{0, 0}, {100, 0}, {100, 50}, {0, 50}}, {50, 25}},
      {"quarter turn about the middle", 0, 0, 100, 100, 90, -1, -1,
       {{100, 0}, {100, 100}, {0, 100}, {0, 0}}, {50, 50}},
      {"half turn", 10, 20, 30, 60, 180, -1, -1, {{30, 60}, {10, 60}, {10, 20}, {30, 20}},
       {20, 40}},
      {"quarter turn about a given centre", 0, 0, 100, 50, 90, 0, 0,
       {{0, 0}, {0, 100}, {-50, 100}, {-50, 0}}, {-25, 50}},
  };
  for (const CornerCase& c : cases) {
    DblRect r;
    r.SetRect(c.left, c.top, c.right, c.bottom, c.degrees, c.cx, c.cy);
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(r.m_ptCorner[k].x, c.corners[k].x, kTol) << c.what << " corner " << k;
      EXPECT_NEAR(r.m_ptCorner[k].y, c.corners[k].y, kTol) << c.what << " corner " << k;
    }
    EXPECT_NEAR(r.m_ptCenter.x, c.center.x, kTol) << c.what;
    EXPECT_NEAR(r.m_ptCenter.y, c.center.y, kTol) << c.what;
    // Degrees go in, radians are kept: 90 is stored as about 1.5708.
    EXPECT_FLOAT_EQ(r.m_fAngle, static_cast<float>(c.degrees) * 0.017453292f) << c.what;
  }
  DblRect r;
  r.SetRect(0, 0, 100, 50, 0, -1, -1);
  // Edge 1->2 is vertical, edge 0->1 the line y = 0.
  EXPECT_FLOAT_EQ(r.m_eqEdge[1].a, -1);
  // An edge is kept as a*x + b*y + c = 0. Edge 1 reads -x + 100 = 0, which is x = 100, and edge 0
  // reads -y = 0.
  EXPECT_FLOAT_EQ(r.m_eqEdge[1].b, 0);
  EXPECT_FLOAT_EQ(r.m_eqEdge[1].c, 100);
  EXPECT_FLOAT_EQ(r.m_eqEdge[0].a, 0);
  EXPECT_FLOAT_EQ(r.m_eqEdge[0].b, -1);
  EXPECT_FLOAT_EQ(r.m_eqEdge[0].c, 0);
  // The degree constant is the single-precision value.
  EXPECT_EQ(static_cast<double>(DblRect::kDegree), 0.01745329238474369);
}

// GetEquation gives the line through two points as a*x + b*y + c = 0, with b = -1 for a sloped
// line and a = -1, b = 0 for a vertical one. For (2, 5) and (4, 9) the slope is 4 / 2 = 2 and the
// intercept 5 - 2 * 2 = 1, hence 2, -1, 1.
TEST(DblRectTest, Equations) {
  struct Case {
    DblPoint p1, p2;
    bool ok;
    float a, b, c;
  };
  const Case cases[] = {
      {{5, 5}, {5, 5}, false, 0, 0, 0},        // equal points
      {{7, 1}, {7, 9}, true, -1, 0, 7},        // vertical
      {{0, 3}, {10, 23}, true, 2, -1, 3},      // p1 on the y axis
      {{2, 5}, {4, 9}, true, 2, -1, 1},        // intercept from both points
      {{10, 0}, {0, 10}, true, -1, -1, 10},    // p2 on the y axis
  };
  for (const Case& c : cases) {
    // Seeded with a value no row expects, so the equal-points row proves that a refused call still
    // sets its outputs to 0.
    float a = 9, b = 9, cc = 9;
    EXPECT_EQ(DblRect::GetEquation(a, b, cc, c.p1, c.p2), c.ok);
    EXPECT_NEAR(a, c.a, kTol);
    EXPECT_NEAR(b, c.b, kTol);
    EXPECT_NEAR(cc, c.c, kTol);
  }
}

// Two rectangles and the extent that the first one must hold after being compared with the second.
struct OverlapCase {
  const char* what;
  float a[4];
  int aDeg;
  float b[4];
  int bDeg;
  bool overlap;
  float ext[4];  // left, top, right, bottom
};

TEST(DblRectTest, OverlapExtent) {
  const OverlapCase cases[] = {
      {"two squares", {0, 0, 100, 100}, 0, {50, 50, 150, 150}, 0, true, {50, 50, 100, 100}},
      {"apart: extent is the own box", {0, 0, 100, 100}, 0, {200, 200, 300, 300}, 0, false,
       {0, 0, 100, 100}},
      {"other inside", {0, 0, 100, 100}, 0, {20, 30, 40, 60}, 0, true, {20, 30, 40, 60}},
      {"own inside the other", {20, 30, 40, 60}, 0, {0, 0, 100, 100}, 0, true, {20, 30, 40, 60}},
      {"screen over two monitors", {0, 0, 1920, 1080}, 0, {1000, 100, 3000, 900}, 0, true,
       {1000, 100, 1920, 900}},
      {"turned screen over a monitor", {0, 0, 100, 100}, 0, {50, 50, 150, 150}, 90, true,
       {50, 50, 100, 100}},
  };
  for (const OverlapCase& c : cases) {
    DblRect a, b;
    a.SetRect(c.a[0], c.a[1], c.a[2], c.a[3], c.aDeg, -1, -1);
    b.SetRect(c.b[0], c.b[1], c.b[2], c.b[3], c.bDeg, -1, -1);
    // The extent is written to a, the object the call is made on. When the boxes are apart it is
    // a's own box rather than an empty one, so the return value must be looked at first.
    EXPECT_EQ(a.GetExtRectangle(b), c.overlap) << c.what;
    EXPECT_NEAR(a.m_fExtLeft, c.ext[0], kTol) << c.what;
    EXPECT_NEAR(a.m_fExtTop, c.ext[1], kTol) << c.what;
    EXPECT_NEAR(a.m_fExtRight, c.ext[2], kTol) << c.what;
    EXPECT_NEAR(a.m_fExtBottom, c.ext[3], kTol) << c.what;
  }
}

TEST(DblRectTest, InsideCornersAndNegativeCrossings) {
  DblRect a, b;
  a.SetRect(0, 0, 100, 100, 0, -1, -1);
  b.SetRect(50, 50, 150, 150, 0, -1, -1);
  ASSERT_TRUE(a.GetExtRectangle(b));
  // B's left-top corner lies in A; A's right-bottom corner lies in B.
  EXPECT_FLOAT_EQ(a.m_ptInside[0].x, 50);
  // Slots follow the corner index of the other rectangle. B's corner 2 at (150, 150) is outside A,
  // so slot 2 of A stays at -1. The same call also fills B's slots, which is why b is read without
  // a call of its own.
  EXPECT_FLOAT_EQ(a.m_ptInside[0].y, 50);
  EXPECT_FLOAT_EQ(a.m_ptInside[2].x, -1);
  EXPECT_FLOAT_EQ(b.m_ptInside[2].x, 100);
  EXPECT_FLOAT_EQ(b.m_ptInside[2].y, 100);
  // A crossing at a negative coordinate is dropped.
  DblRect c, d;
  // Half the diagonal is about 70.7, so the turned corners reach 50 - 70.7 = -20.7 on both axes.
  c.SetRect(0, 0, 100, 100, 45, -1, -1);   // corners stick out above and left
  d.SetRect(0, 0, 100, 100, 0, -1, -1);
  c.GetExtRectangle(d);
  for (const DblPoint& p : c.m_ptCross) {
    EXPECT_TRUE((p.x >= 0 && p.y >= 0) || (p.x == -1 && p.y == -1)) << p.x << "," << p.y;
  }
  // Clear returns everything to the cleared values.
  c.Clear();
  EXPECT_EQ(c.m_fExtLeft, -1);
  EXPECT_EQ(c.m_ptCross[5].x, -1);
  EXPECT_EQ(c.m_ptHit.x, -50);
  EXPECT_EQ(c.m_ptCenter.x, 0);
}

TEST(DblRectTest, HitTest) {
  DblRect r;
  r.SetRect(0, 0, 100, 50, 90, -1, -1);  // turned: spans x 25..75, y -25..75
  EXPECT_TRUE(r.HitTest({50, 70}));
  // The point is 45 below the centre (50, 25). Turning it back by 90 degrees puts it 45 to the
  // right, at (95, 25).
  EXPECT_NEAR(r.m_ptHit.x, 95, kTol);  // turned back into the unturned frame
  EXPECT_NEAR(r.m_ptHit.y, 25, kTol);
  EXPECT_FALSE(r.HitTest({90, 25}));
  // A miss overwrites the earlier hit with the same -50 that Clear sets.
  EXPECT_EQ(r.m_ptHit.x, -50);
  EXPECT_EQ(r.m_ptHit.y, -50);
}

TEST(DblRectTest, RotatePositionKeepsEdges) {
  DblRect r;
  // Clear gives m_fLeft the -1 that is checked at the end.
  r.Clear();
  std::array<DblPoint, 4> pts{{{0, 0}, {10, 0}, {10, 20}, {0, 20}}};
  // The angle is in radians here, unlike SetRect. A half turn about the middle (5, 10) swaps
  // opposite corners, so (0, 0) becomes (10, 20).
  r.RotatePosition(pts, 3.14159265f, -1, -1);
  EXPECT_NEAR(r.m_ptCorner[0].x, 10, kTol);
  EXPECT_NEAR(r.m_ptCorner[0].y, 20, kTol);
  EXPECT_NEAR(r.m_ptCenter.x, 5, kTol);
  EXPECT_NEAR(r.m_ptCenter.y, 10, kTol);
  EXPECT_EQ(r.m_fLeft, -1);  // the edge members are left as they were
  EXPECT_FLOAT_EQ(r.m_fAngle, 3.14159265f);
}

}  // namespace
