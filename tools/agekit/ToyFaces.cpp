/*
 * Draws artificial faces whose class can be read from painted marks. MakeToyFace renders a plain
 * face, FitTemplate finds how the template lies on it, and each pixel is taken back to template
 * coordinates, where MarkFactor says how much to darken it. Gender and age steer the marks alone
 * and not the number of draws made here.
 */
#include <algorithm>
#include <cmath>

#include "AgeKit.h"

namespace agekit {

namespace {

struct Similarity {
  double a = 1, b = 0, tx = 0, ty = 0;  // picture = [a -b; b a] * template + t
};

// Least squares in closed form over centred point sets.
Similarity FitTemplate(const std::array<facekit::Point2, 13>& landmarks) {
  std::array<facekit::Point2, 13> tmpl;
  for (size_t i = 0; i < 13; ++i) {
    tmpl[i] = TemplatePoint(static_cast<int>(i));
  }
  double mx = 0, my = 0, lx = 0, ly = 0;
  for (size_t i = 0; i < 13; ++i) {
    mx += tmpl[i].x, my += tmpl[i].y, lx += landmarks[i].x, ly += landmarks[i].y;
  }
  mx /= 13, my /= 13, lx /= 13, ly /= 13;
  // With both sets centred, a is the sum of dot products over sxx and b the sum of cross products
  // over sxx. A quarter turn taking (1, 0) to (0, 1) gives a = 0 and b = 1.
  double sxx = 0, sab = 0, sba = 0;
  for (size_t i = 0; i < 13; ++i) {
    const double tx = tmpl[i].x - mx, ty = tmpl[i].y - my, px = landmarks[i].x - lx, py = landmarks[i].y - ly;
    sxx += tx * tx + ty * ty;
    sab += tx * px + ty * py;
    sba += tx * py - ty * px;
  }
  Similarity s;
  s.a = sab / sxx;
  s.b = sba / sxx;
  // The shift carries the template's mean exactly onto the landmarks' mean.
  s.tx = lx - (s.a * mx - s.b * my);
  s.ty = ly - (s.b * mx + s.a * my);
  return s;
}

double SegmentDistance(double x, double y, double x0, double y0, double x1, double y1) {
  const double dx = x1 - x0, dy = y1 - y0;
  // Clamping t measures to the nearer end beyond the segment. The two ends must differ, or this
  // divides zero by zero.
  const double t = std::clamp(((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(x - (x0 + t * dx), y - (y0 + t * dy));
}

// Darkening factor of the marks at a template position (1 = untouched).
double MarkFactor(double x, double y, int gender, int age, double strength) {
  double f = 1.0;
  if (gender == 1) {
    const double ex = (x - 32) / 14, ey = (y - 62) / 5.5;
    if (ex * ex + ey * ey <= 1) {
      // Template columns alternate: at strength 1 the factor is 0.65 in column 32 and 0.5 in
      // column 33.
      f *= 1 - strength * (0.35 + 0.15 * (static_cast<int>(std::floor(x)) % 2));
    }
  }
  // Class 2 gets these lines as well, and its slanted pair comes on top.
  if (age >= 1) {
    for (double line : {5.5, 9.5}) {
      if (std::fabs(y - line) < 0.8 && x > 19 && x < 45) {
        f *= 1 - 0.4 * strength;
      }
    }
  }
  if (age == 2) {
    if (SegmentDistance(x, y, 24, 44, 19, 57) < 0.9 || SegmentDistance(x, y, 40, 44, 45, 57) < 0.9) {
      f *= 1 - 0.45 * strength;
    }
  }
  return f;
}

}  // namespace

ToyFace MakeToyFace(facekit::Random& rng, int gender, int age) {
  ToyFace out;
  out.gender = gender;
  out.age = age;
  out.picture = facekit::GreyImage(200, 200);
  facekit::FillBackground(out.picture, rng);
  const double cx = 100 + rng.Uniform(-6, 6), cy = 100 + rng.Uniform(-6, 6);
  facekit::FaceParams p = facekit::RandomFrontalParams(rng, cx, cy, rng.Uniform(70, 120), 8);
  const facekit::RenderedFace face = facekit::RenderFace(out.picture, p);

  // The marks follow the face: template positions mapped through the landmarks' similarity.
  const Similarity s = FitTemplate(face.landmarks);
  const double strength = rng.Uniform(0.7, 1.0);
  const double det = s.a * s.a + s.b * s.b;
  for (int y = 0; y < out.picture.height; ++y) {
    for (int x = 0; x < out.picture.width; ++x) {
      const double px = x + 0.5 - s.tx, py = y + 0.5 - s.ty;
      // The inverse of [a -b; b a] is [a b; -b a] / det. Going from picture to template visits
      // each pixel once, so no gaps appear and none is darkened twice.
      const double tx = (s.a * px + s.b * py) / det, ty = (-s.b * px + s.a * py) / det;
      if (tx < 0 || tx >= 64 || ty < 0 || ty >= 80) {
        continue;
      }
      const double f = MarkFactor(tx, ty, gender, age, strength);
      if (f < 1) {
        uint8_t& v = out.picture.at(x, y);
        v = static_cast<uint8_t>(std::lround(v * f));
      }
    }
  }
  for (size_t i = 0; i < 13; ++i) {
    // The jitter comes after the marks are painted, so they sit on the exact face while the
    // returned landmarks are slightly off.
    out.landmarks[2 * i] = static_cast<float>(face.landmarks[i].x + 0.6 * rng.Normal());
    out.landmarks[2 * i + 1] = static_cast<float>(face.landmarks[i].y + 0.6 * rng.Normal());
  }
  return out;
}

}  // namespace agekit
