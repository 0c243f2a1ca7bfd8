#pragma once
// A floating-point rectangle turned about a centre: its turned corners, the line of every
// edge, and the results of the last overlap and hit test. Used to work out which part of a
// turned screen falls on a monitor of the wall. Screen coordinates (y downwards, a positive
// angle turns clockwise); -1 marks a missing point.
#include <array>

struct DblPoint {
  float x = -1.0f;
  float y = -1.0f;
};

// The line a*x + b*y + c = 0: a vertical line is (-1, 0, its x), any other (slope, -1, its
// y at x = 0).
struct DblEquation {
  float a = 0.0f;
  float b = 0.0f;
  float c = 0.0f;
};

class DblRect {
 public:
  // Radians per degree, kept as the single-precision value the layouts were made with.
  static constexpr float kDegree = 0.017453292f;

  DblRect() { Clear(); }

  void Clear();
  void SetRect(float left, float top, float right, float bottom, int angleDegrees, float cx,
               float cy);
  void UpdatePosition(float cx, float cy);
  void RotatePosition(const std::array<DblPoint, 4>& points, float angle, float cx, float cy);
  static void RotatePoint(float& outX, float& outY, float x, float y, float cx, float cy,
                          float angle);
  static bool GetEquation(float& a, float& b, float& c, const DblPoint& p1, const DblPoint& p2);
  bool GetCrossPoint(const std::array<DblEquation, 4>& edges,
                     const std::array<DblPoint, 4>& corners);
  static bool CheckPointInLine(float& x, float& y, const DblPoint& p1, const DblPoint& p2);
  bool GetExtRectangle(DblRect& other);
  bool HitTest(DblPoint point);

  float m_fTop;
  float m_fBottom;
  float m_fLeft;
  float m_fRight;
  float m_fAngle;
  std::array<DblPoint, 4> m_ptCorner;  // left-top, right-top, right-bottom, left-bottom
  DblPoint m_ptCenter;
  std::array<DblEquation, 4> m_eqEdge;  // corner 0->1, 1->2, 2->3, 3->0
  std::array<DblPoint, 16> m_ptCross;   // own edge i with the other's edge j at 4*i + j
  std::array<DblPoint, 4> m_ptInside;   // corners of the other rectangle inside this one
  float m_fExtLeft;
  float m_fExtTop;
  float m_fExtRight;
  float m_fExtBottom;
  DblPoint m_ptHit;

 private:
  void UpdateEdgesAndCenter();
};
