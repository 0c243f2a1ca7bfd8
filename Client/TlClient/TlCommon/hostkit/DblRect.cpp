/*
 * Keeps a rectangle turned about a point as four corners plus the line equation of each edge, and
 * from these works out overlaps with another rectangle and point hits. SetRect and RotatePosition
 * fill the corners, then UpdateEdgesAndCenter derives edges and centre; the overlap and hit
 * queries read those, so one of the two must run first. Negative values serve as "nothing here"
 * marks, -1 for corners and crossings and -50 for the hit point, so crossings at negative
 * coordinates are not reported.
 */
#include <hostkit/DblRect.h>

#include <algorithm>
#include <cmath>

namespace {

// Start values of the running minimum and maximum of an extent.
constexpr float kExtNone = 100000.0f;
constexpr float kHitNone = 1000000.0f;
constexpr DblPoint kMissing{-1.0f, -1.0f};

// Starts inverted, minimum high and maximum at -1, so that the first point added sets both ends.
// Bounds are inclusive.
struct Box {
  float minX, minY, maxX, maxY;
  explicit Box(float start = kExtNone) : minX(start), minY(start), maxX(-1.0f), maxY(-1.0f) {}
  void Add(float x, float y) {
    minX = std::min(minX, x);
    minY = std::min(minY, y);
    maxX = std::max(maxX, x);
    maxY = std::max(maxY, y);
  }
  bool Holds(float x, float y) const { return x >= minX && x <= maxX && y >= minY && y <= maxY; }
};

Box BoxOf(const std::array<DblPoint, 4>& p, float start) {
  Box b(start);
  // The exact float comparison works because callers pass the constant itself. With kHitNone the
  // maxima start at 0 and cannot end below it.
  b.maxX = b.maxY = (start == kHitNone) ? 0.0f : -1.0f;
  for (const DblPoint& q : p) b.Add(q.x, q.y);
  return b;
}

float Mid(float lo, float hi) { return lo + (hi - lo) * 0.5f; }

}  // namespace

void DblRect::Clear() {
  m_fTop = m_fBottom = m_fLeft = m_fRight = -1.0f;
  m_fAngle = 0.0f;
  m_ptCorner.fill(kMissing);
  m_ptCenter = DblPoint{0.0f, 0.0f};
  m_eqEdge.fill(DblEquation{});
  m_ptCross.fill(kMissing);
  m_ptInside.fill(kMissing);
  m_fExtLeft = m_fExtTop = m_fExtRight = m_fExtBottom = -1.0f;
  m_ptHit = DblPoint{-50.0f, -50.0f};
}

void DblRect::SetRect(float left, float top, float right, float bottom, int angleDegrees,
                      float cx, float cy) {
  // Drops crossings and inside points of an earlier comparison, which UpdatePosition leaves alone.
  Clear();
  m_fLeft = left;
  m_fTop = top;
  m_fRight = right;
  m_fBottom = bottom;
  m_fAngle = static_cast<float>(angleDegrees) * kDegree;
  UpdatePosition(cx, cy);
}

// Turns the upright sides afresh by m_fAngle, so repeated calls do not accumulate rotation. A -1
// in either centre coordinate selects the rectangle's own middle.
void DblRect::UpdatePosition(float cx, float cy) {
  if (cx == -1.0f || cy == -1.0f) {
    cx = Mid(m_fLeft, m_fRight);
    cy = Mid(m_fTop, m_fBottom);
  }
  // Corners go round the outline from left-top, so edge k joins corner k to (k + 1) % 4; the edge
  // and crossing code relies on that order.
  const float xs[4] = {m_fLeft, m_fRight, m_fRight, m_fLeft};
  const float ys[4] = {m_fTop, m_fTop, m_fBottom, m_fBottom};
  for (int k = 0; k < 4; ++k)
    RotatePoint(m_ptCorner[k].x, m_ptCorner[k].y, xs[k], ys[k], cx, cy, m_fAngle);
  UpdateEdgesAndCenter();
}

// Takes corners directly and leaves m_fLeft, m_fTop, m_fRight and m_fBottom as they were.
void DblRect::RotatePosition(const std::array<DblPoint, 4>& points, float angle, float cx,
                             float cy) {
  if (cx == -1.0f || cy == -1.0f) {
    Box b = BoxOf(points, kExtNone);
    cx = Mid(b.minX, b.maxX);
    cy = Mid(b.minY, b.maxY);
  }
  for (int k = 0; k < 4; ++k)
    RotatePoint(m_ptCorner[k].x, m_ptCorner[k].y, points[k].x, points[k].y, cx, cy, angle);
  UpdateEdgesAndCenter();
  m_fAngle = angle;
}

void DblRect::UpdateEdgesAndCenter() {
  for (int k = 0; k < 4; ++k)
    GetEquation(m_eqEdge[k].a, m_eqEdge[k].b, m_eqEdge[k].c, m_ptCorner[k],
                m_ptCorner[(k + 1) % 4]);
  Box b = BoxOf(m_ptCorner, kExtNone);
  m_ptCenter = DblPoint{Mid(b.minX, b.maxX), Mid(b.minY, b.maxY)};
}

// Angle in radians. (10, 0) turned a quarter about the origin lands at about (0, 10), clockwise
// where y grows downwards.
void DblRect::RotatePoint(float& outX, float& outY, float x, float y, float cx, float cy,
                          float angle) {
  const float dx = x - cx;
  const float dy = y - cy;
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  outX = cx + (c * dx - s * dy);
  outY = cy + (s * dx + c * dy);
}

// Fills a*x + b*y + c = 0. A vertical edge gets b = 0, others b = -1 with slope a and intercept c:
// (2, 3) to (4, 7) gives k = (12 - 14) / 2 = -1 and m = 2. Coinciding points leave zeros and
// return false.
bool DblRect::GetEquation(float& a, float& b, float& c, const DblPoint& p1, const DblPoint& p2) {
  a = b = c = 0.0f;
  if (p1.x == p2.x && p1.y == p2.y) return false;
  if (p1.x == p2.x) {
    a = -1.0f;
    c = p1.x;
    return true;
  }
  float k;
  if (p1.x == 0.0f)
    k = p1.y;
  else if (p2.x != 0.0f)
    k = (p2.x * p1.y - p1.x * p2.y) / (p2.x - p1.x);
  else
    k = p2.y;
  const float m = (p1.x != 0.0f) ? (p1.y - k) / p1.x : (p2.y - k) / p2.x;
  a = m;
  b = -1.0f;
  c = k;
  return true;
}

// Expects a point already on the line and checks only the segment's span, ends included. A miss
// overwrites x and y with -1.
bool DblRect::CheckPointInLine(float& x, float& y, const DblPoint& p1, const DblPoint& p2) {
  const bool inX = x >= std::min(p1.x, p2.x) && x <= std::max(p1.x, p2.x);
  const bool inY = y >= std::min(p1.y, p2.y) && y <= std::max(p1.y, p2.y);
  if (inX && inY) return true;
  x = y = -1.0f;
  return false;
}

// Slot 4 * i + j holds the crossing of own edge i with the other's edge j.
bool DblRect::GetCrossPoint(const std::array<DblEquation, 4>& edges,
                            const std::array<DblPoint, 4>& corners) {
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      const float a1 = m_eqEdge[i].a, b1 = m_eqEdge[i].b, c1 = m_eqEdge[i].c;
      const float a2 = edges[j].a, b2 = edges[j].b, c2 = edges[j].c;
      DblPoint& out = m_ptCross[4 * i + j];
      out = kMissing;
      float x, y;
      if (b1 == 0.0f) {
        if (b2 == 0.0f || a1 == 0.0f) continue;
        x = -c1 / a1;
        y = -c2 / b2 - (a2 / b2) * x;
      } else if (b2 == 0.0f) {
        if (a2 == 0.0f) continue;
        x = -c2 / a2;
        y = -c1 / b1 - (a1 / b1) * x;
      } else {
        // Parallel edges, even overlapping ones, have no single crossing and keep kMissing.
        if (b1 * a2 == a1 * b2) continue;
        // For y = 2x - 1 and y = -x + 5 this is (1 + 5) / (1 + 2) = 2, and y comes out as 3.
        x = (c1 * b2 - b1 * c2) / (b1 * a2 - a1 * b2);
        y = -c1 / b1 - (a1 / b1) * x;
      }
      // The results need no check: a miss on either segment leaves -1, which the sign test below
      // rejects.
      CheckPointInLine(x, y, m_ptCorner[i], m_ptCorner[(i + 1) % 4]);
      CheckPointInLine(x, y, corners[j], corners[(j + 1) % 4]);
      if (x >= 0.0f && y >= 0.0f) {
        out = DblPoint{x, y};
        any = true;
      }
    }
  }
  return any;
}

bool DblRect::GetExtRectangle(DblRect& other) {
  const bool crossed = GetCrossPoint(other.m_eqEdge, other.m_ptCorner);

  Box ext;
  for (const DblPoint& p : m_ptCross) {
    if (p.x >= 0.0f) {
      ext.minX = std::min(ext.minX, p.x);
      ext.maxX = std::max(ext.maxX, p.x);
    }
    if (p.y >= 0.0f) {
      ext.minY = std::min(ext.minY, p.y);
      ext.maxY = std::max(ext.maxY, p.y);
    }
  }

  const Box own = BoxOf(m_ptCorner, kExtNone);
  bool cornerFound = false;
  for (int k = 0; k < 4; ++k) {
    const DblPoint& p = other.m_ptCorner[k];
    if (own.Holds(p.x, p.y)) {
      m_ptInside[k] = p;
      ext.Add(p.x, p.y);
      cornerFound = true;
    }
  }

  // The other rectangle's own frame: its corners turned back about its centre.
  std::array<DblPoint, 4> back;
  for (int k = 0; k < 4; ++k)
    RotatePoint(back[k].x, back[k].y, other.m_ptCorner[k].x, other.m_ptCorner[k].y,
                other.m_ptCenter.x, other.m_ptCenter.y, -other.m_fAngle);
  const Box otherBox = BoxOf(back, kExtNone);
  const float xs[4] = {m_fLeft, m_fRight, m_fRight, m_fLeft};
  const float ys[4] = {m_fTop, m_fTop, m_fBottom, m_fBottom};
  for (int k = 0; k < 4; ++k) {
    float tx, ty;
    RotatePoint(tx, ty, xs[k], ys[k], other.m_ptCenter.x, other.m_ptCenter.y, -other.m_fAngle);
    if (otherBox.Holds(tx, ty)) {
      // Stored in the other rectangle, so a call changes both objects.
      other.m_ptInside[k] = DblPoint{xs[k], ys[k]};
      ext.Add(xs[k], ys[k]);
      cornerFound = true;
    }
  }

  // An extent that no crossing or corner has moved falls back to this rectangle's own bounds, even
  // when the call returns false.
  m_fExtLeft = ext.minX >= kExtNone ? own.minX : ext.minX;
  m_fExtTop = ext.minY >= kExtNone ? own.minY : ext.minY;
  m_fExtRight = ext.maxX <= 0.0f ? own.maxX : ext.maxX;
  m_fExtBottom = ext.maxY <= 0.0f ? own.maxY : ext.maxY;
  return crossed || cornerFound;
}

// Turning point and corners back by the angle makes the test a plain upright box check. On a hit
// m_ptHit keeps the turned-back point.
bool DblRect::HitTest(DblPoint point) {
  RotatePoint(m_ptHit.x, m_ptHit.y, point.x, point.y, m_ptCenter.x, m_ptCenter.y, -m_fAngle);
  std::array<DblPoint, 4> back;
  for (int k = 0; k < 4; ++k)
    RotatePoint(back[k].x, back[k].y, m_ptCorner[k].x, m_ptCorner[k].y, m_ptCenter.x,
                m_ptCenter.y, -m_fAngle);
  const Box box = BoxOf(back, kHitNone);
  if (box.Holds(m_ptHit.x, m_ptHit.y)) return true;
  m_ptHit = DblPoint{-50.0f, -50.0f};
  return false;
}
