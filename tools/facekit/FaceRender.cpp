/*
 * Draws grey synthetic faces and face-free backgrounds from repeatable random numbers. RenderFace
 * turns the pose into a Camera, shifts it so that the face ellipse lands on the wanted centre,
 * projects the model points as landmarks, and then paints projected ellipses over the picture,
 * skin first and features after it. The painting order matters, because DrawEllipse blends each
 * shape over what is already there. Backgrounds and random looks draw from the caller's Random, so
 * adding, removing or moving one draw changes what the same seed gives from there on.
 */
#include <algorithm>
#include <cmath>

#include "FaceKit.h"

namespace facekit {

// RenderFace picks features by index, so the order must stay: 0 and 2, 1 and 3, 8 and 9, 10 and 11
// mirror each other in X, and the other points lie on the midline.
const double kModelPoints[13][3] = {
    {-0.4804, 0.8275, -0.3201}, {-1.2293, 0.8752, -0.4480}, {0.4804, 0.8275, -0.3201},
    {1.2293, 0.8752, -0.4480},  {0, 0.8253, 0.1208},        {0, -0.0457, 0.7538},
    {0, 0.3749, 0.4160},        {0, -0.3741, 0.2992},       {-0.4149, -0.3053, 0.0027},
    {0.4149, -0.3053, 0.0027},  {-0.6920, -0.9509, -0.1836}, {0.6920, -0.9509, -0.1836},
    {0, -0.7038, 0.3084}};

uint64_t Random::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The top 53 bits times 2^-53 fit a double exactly, so the result never rounds up to 1.
double Random::Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }

double Random::Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }

// hi must not be below lo. Int(0, 3) takes the draw modulo 4, and equal bounds still use up one
// draw.
int Random::Int(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<uint64_t>(hi - lo + 1)); }

double Random::Normal() {
  // Sum of four uniform 16-bit parts of one draw, scaled to unit variance: close enough to a
  // normal for pixel noise and far cheaper than logarithms per pixel.
  const uint64_t v = Next();
  const double sum = static_cast<double>((v & 0xFFFF) + ((v >> 16) & 0xFFFF) + ((v >> 32) & 0xFFFF) + (v >> 48));
  // Four uniform parts have a mean of 2 and a variance of 4/12, so subtracting 2 and multiplying
  // by the root of 3 gives unit variance. The result stays within about 3.46 of zero.
  return (sum / 65536.0 - 2.0) * 1.7320508075688772;
}

namespace {

uint8_t Clamp8(double v) {
  // Written as a negated test so that NaN also becomes 0.
  if (!(v > 0)) {
    return 0;
  }
  // Large values saturate before the cast, which is undefined for a double that does not fit the
  // byte. 254.4 still rounds to 254.
  return v >= 254.5 ? 255 : static_cast<uint8_t>(v + 0.5);
}

struct Vec3 {
  double x, y, z;
};

Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator*(double k, Vec3 a) { return {k * a.x, k * a.y, k * a.z}; }

// The head-pose camera: rotation from (thetaX, thetaY, thetaZ), focal value s, offset (tx, ty).
struct Camera {
  double r[3][3];
  double s, tx, ty;

  // Angles are in radians. The matrix turns a point about Z first, then Y, then X. tx and ty stay
  // 0 until RenderFace sets them, which needs the finished rotation.
  Camera(double thetaX, double thetaY, double thetaZ, double focal) : s(focal), tx(0), ty(0) {
    const double cX = std::cos(thetaX), sX = std::sin(thetaX);
    const double cY = std::cos(thetaY), sY = std::sin(thetaY);
    const double cZ = std::cos(thetaZ), sZ = std::sin(thetaZ);
    r[0][0] = cY * cZ, r[0][1] = cY * sZ, r[0][2] = sY;
    r[1][0] = -cX * sZ - sX * sY * cZ, r[1][1] = cX * cZ - sX * sY * sZ, r[1][2] = cY * sX;
    r[2][0] = sX * sZ - cX * sY * cZ, r[2][1] = -cX * sY * sZ - sX * cZ, r[2][2] = cX * cY;
  }
  Vec3 Rotate(Vec3 p) const {
    return {r[0][0] * p.x + r[0][1] * p.y + r[0][2] * p.z, r[1][0] * p.x + r[1][1] * p.y + r[1][2] * p.z,
            r[2][0] * p.x + r[2][1] * p.y + r[2][2] * p.z};
  }
  Point2 Project(Vec3 p) const {
    const Vec3 q = Rotate(p);
    const double z = q.z + kCameraOffset;
    // Focal value and depth are both negative, so their quotient is a positive scale that grows as
    // a point nears the camera. The minus sign for y turns the model's Y up into the picture's y
    // down.
    return {tx + s * q.x / z, ty - s * q.y / z};
  }
};

// A planar ellipse of the model projected affinely: centre and two semi-axis vectors.
struct Ellipse2 {
  // u and v need not be at right angles. The ellipse is the set of points c + alpha * u + beta * v
  // with alpha² + beta² at most 1, which is what DrawEllipse tests.
  Point2 c, u, v;
};

// Each semi-axis is half the span between the projections of its two ends: taken from one end
// alone, the perspective drew an ellipse larger when that end turned towards the camera, so a
// face turned one way came out wider than the same face turned the other way.
Ellipse2 ProjectEllipse(const Camera& cam, Vec3 centre, Vec3 a, Vec3 b) {
  const Point2 c = cam.Project(centre);
  const Point2 pa = cam.Project(centre + a), na = cam.Project(centre - a);
  const Point2 pb = cam.Project(centre + b), nb = cam.Project(centre - b);
  return {c, {(pa.x - na.x) / 2, (pa.y - na.y) / 2}, {(pb.x - nb.x) / 2, (pb.y - nb.y) / 2}};
}

// Fills the ellipse with value(px, py), blending by 2 x 2 supersampled coverage.
template <typename Value>
void DrawEllipse(GreyImage& img, const Ellipse2& e, Value value) {
  const double det = e.u.x * e.v.y - e.v.x * e.u.y;
  // An ellipse seen edge-on has no area, and the divisions by det below would blow up.
  if (std::fabs(det) < 1e-9) {
    return;
  }
  // The sum of both axes' extents is never less than the ellipse's true half extent, so the
  // scanned rectangle misses nothing. Clipping it to the picture lets a shape hang over an edge or
  // lie wholly outside, where the loops do not run.
  const double ex = std::fabs(e.u.x) + std::fabs(e.v.x) + 1;
  const double ey = std::fabs(e.u.y) + std::fabs(e.v.y) + 1;
  const int x0 = std::max(0, static_cast<int>(std::floor(e.c.x - ex)));
  const int x1 = std::min(img.width - 1, static_cast<int>(std::ceil(e.c.x + ex)));
  const int y0 = std::max(0, static_cast<int>(std::floor(e.c.y - ey)));
  const int y1 = std::min(img.height - 1, static_cast<int>(std::ceil(e.c.y + ey)));
  static const double kOffsets[2] = {0.25, 0.75};
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      int inside = 0;
      for (double oy : kOffsets) {
        for (double ox : kOffsets) {
          const double dx = x + ox - e.c.x;
          const double dy = y + oy - e.c.y;
          // Solves (dx, dy) = alpha * u + beta * v by Cramer's rule.
          const double alpha = (dx * e.v.y - dy * e.v.x) / det;
          const double beta = (e.u.x * dy - e.u.y * dx) / det;
          inside += alpha * alpha + beta * beta <= 1.0;
        }
      }
      if (inside == 0) {
        continue;
      }
      // Three of four samples inside give 0.75, so a pixel of 100 painted with 200 becomes 25 +
      // 150 = 175.
      const double cover = inside / 4.0;
      uint8_t& px = img.at(x, y);
      px = Clamp8(px * (1 - cover) + value(x + 0.5, y + 0.5) * cover);
    }
  }
}

Vec3 ModelPoint(int i) { return {kModelPoints[i][0], kModelPoints[i][1], kModelPoints[i][2]}; }

constexpr double kPi = 3.14159265358979;
// The face ellipse in model units; the box is its projection's width by width * 24 / 22.
constexpr Vec3 kFaceCentre = {0, -0.05, -0.2};
constexpr double kFaceHalfWidth = 1.5;
constexpr double kFaceHalfHeight = 1.5 * 24.0 / 22.0;

}  // namespace

RenderedFace RenderFace(GreyImage& img, const FaceParams& p) {
  // Reported angles are the negated fitted angles: pitch = -thetaX, yaw = -thetaY, roll = -thetaZ.
  const double focal = kFocal * p.width / (2 * kFaceHalfWidth * 20.0);
  // At width 60 the focal value is -120 * 60 / (2 * 1.5 * 20) = -120, which draws one model unit
  // at depth -6 as 20 pixels. Other widths scale in proportion.
  Camera cam(-p.pitch * kPi / 180, -p.yaw * kPi / 180, -p.roll * kPi / 180, focal);
  {
    // Solves Project(kFaceCentre) = (centreX, centreY) for the offset, so the face stays centred
    // at any pose. This has to come before the first Project call, or landmarks and shapes would
    // be displaced.
    const Vec3 q = cam.Rotate(kFaceCentre);
    const double z = q.z + kCameraOffset;
    cam.tx = p.centreX - cam.s * q.x / z;
    cam.ty = p.centreY + cam.s * q.y / z;
  }
  RenderedFace out;
  out.pitch = p.pitch;
  out.yaw = p.yaw;
  out.roll = p.roll;
  for (int i = 0; i < 13; ++i) {
    out.landmarks[i] = cam.Project(ModelPoint(i));
  }
  const double boxH = p.width * 24.0 / 22.0;
  // The box comes from the parameters and not from the projected outline, so it keeps its size at
  // every pose: width 60 gives a height of about 65.45.
  out.box = {p.centreX - p.width / 2, p.centreY - boxH / 2, p.width, boxH};

  const double half = p.width / 2;
  // The slope is measured in half widths from the centre. With skin 170 and lightX 0.3 the right
  // edge gets 221 and the left edge 119.
  auto lit = [&](double x, double y) {
    return p.skin * (1 + p.lightX * (x - p.centreX) / half + p.lightY * (y - p.centreY) / half);
  };
  // Features scale the lit skin and so follow the same slope. k is copied because the returned
  // function outlives the call that made it.
  auto shade = [&](double k) { return [&, k](double x, double y) { return lit(x, y) * k; }; };

  DrawEllipse(img, ProjectEllipse(cam, kFaceCentre, {kFaceHalfWidth, 0, 0}, {0, kFaceHalfHeight, 0}), lit);
  const double dark = p.featureDark;
  for (int side = 0; side < 2; ++side) {
    // Side 0 uses points 0 and 1, side 1 points 2 and 3.
    const Vec3 inner = ModelPoint(side * 2), outer = ModelPoint(side * 2 + 1);
    const Vec3 mid = 0.5 * (inner + outer);
    const Vec3 along = 0.5 * (outer - inner);
    // Three ellipses per side, the small darkest one last because it lies on top of the one
    // before. With featureDark 0.45 they get 0.495, 0.5625 and 0.225 of the skin's grey.
    DrawEllipse(img, ProjectEllipse(cam, mid + Vec3{0, 0.36, 0.05}, 1.2 * along, {0, 0.085, 0}), shade(dark * 1.1));
    DrawEllipse(img, ProjectEllipse(cam, mid, along, {0, 0.17, 0}), shade(dark * 1.25));
    DrawEllipse(img, ProjectEllipse(cam, mid + Vec3{0, 0, 0.02}, {0.15, 0, 0}, {0, 0.15, 0}), shade(dark * 0.5));
  }
  const Vec3 base = ModelPoint(7);
  DrawEllipse(img, ProjectEllipse(cam, base + Vec3{0, 0.05, 0}, {0.3, 0, 0}, {0, 0.12, 0}), shade(0.8));
  for (int side = 0; side < 2; ++side) {
    // Six tenths of the way from the base point to point 8 or 9.
    const Vec3 nostril = 0.6 * ModelPoint(8 + side) + 0.4 * base;
    DrawEllipse(img, ProjectEllipse(cam, nostril, {0.1, 0, 0}, {0, 0.06, 0}), shade(dark * 0.8));
  }
  const Vec3 corners = 0.5 * (ModelPoint(10) + ModelPoint(11));
  // Moves the midpoint of the corners four tenths of the way to point 12, which puts the mouth at
  // a height of about -0.852.
  const Vec3 mouth = 0.6 * corners + 0.4 * ModelPoint(12);
  DrawEllipse(img, ProjectEllipse(cam, mouth, 0.5 * (ModelPoint(11) - ModelPoint(10)), {0, 0.11, 0}), shade(dark));

  if (p.noise > 0) {
    // Noise over the face only; seeded from the face's own parameters so a picture repeats.
    Random rng(static_cast<uint64_t>(p.centreX * 131 + p.centreY * 7919 + p.width * 104729 + p.skin));
    // The noise reaches two pixels beyond the box on each side, hence 2 off the start and 4 added
    // to the size.
    const int x0 = static_cast<int>(out.box.x - 2), y0 = static_cast<int>(out.box.y - 2);
    AddNoise(img, p.noise, rng, x0, y0, static_cast<int>(x0 + out.box.w + 4), static_cast<int>(y0 + out.box.h + 4));
  }
  return out;
}

// Takes eight draws, one for each random field in the order written, so reordering these lines
// changes the faces of a seed.
FaceParams RandomFrontalParams(Random& rng, double centreX, double centreY, double width, double maxAngle) {
  FaceParams p;
  p.centreX = centreX;
  p.centreY = centreY;
  p.width = width;
  p.pitch = rng.Uniform(-maxAngle, maxAngle);
  p.yaw = rng.Uniform(-maxAngle, maxAngle);
  p.roll = rng.Uniform(-maxAngle, maxAngle);
  p.skin = rng.Uniform(90, 230);
  p.lightX = rng.Uniform(-0.3, 0.3);
  p.lightY = rng.Uniform(-0.2, 0.2);
  p.featureDark = rng.Uniform(0.3, 0.6);
  p.noise = rng.Uniform(1, 6);
  return p;
}

// x1 and y1 are exclusive, and a negative value means the picture's far edge. Each pixel covered
// takes one draw even when sigma is 0, so the area decides how far rng moves on.
void AddNoise(GreyImage& img, double sigma, Random& rng, int x0, int y0, int x1, int y1) {
  if (x1 < 0) {
    x1 = img.width;
  }
  if (y1 < 0) {
    y1 = img.height;
  }
  x0 = std::max(0, x0), y0 = std::max(0, y0);
  x1 = std::min(img.width, x1), y1 = std::min(img.height, y1);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      uint8_t& px = img.at(x, y);
      px = Clamp8(px + sigma * rng.Normal());
    }
  }
}

void FillUniformNoise(GreyImage& img, Random& rng) {
  for (auto& px : img.pixels) {
    px = static_cast<uint8_t>(rng.Next() >> 56);
  }
}

void FillFlatNoise(GreyImage& img, Random& rng) {
  const double level = rng.Uniform(30, 220);
  // A quarter of them clean: flat areas of a frame code as all zero.
  const double sigma = rng.Int(0, 3) == 0 ? 0 : rng.Uniform(2, 20);
  for (auto& px : img.pixels) {
    px = Clamp8(level + (sigma > 0 ? sigma * rng.Normal() : 0));
  }
}

void FillTexture(GreyImage& img, Random& rng) {
  // A slope, then blobs, bars and striped patches of random grey, then noise.
  const double base = rng.Uniform(40, 200);
  // The slope is per pixel and adds up to at most 60 grey levels across the picture. The max
  // avoids dividing by zero for an empty one.
  const double gx = rng.Uniform(-60, 60) / std::max(1, img.width);
  const double gy = rng.Uniform(-60, 60) / std::max(1, img.height);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      img.at(x, y) = Clamp8(base + gx * x + gy * y);
    }
  }
  const int area = img.width * img.height;
  // One shape per 900 pixels but at least 8, so a 240 x 240 picture gets 64.
  const int shapes = std::max(8, area / 900);
  // The lower bound of 4 keeps the size ranges below from turning round in small pictures.
  const double maxSize = std::max(4.0, std::min(40.0, std::min(img.width, img.height) / 5.0));
  for (int i = 0; i < shapes; ++i) {
    const double cx = rng.Uniform(0, img.width), cy = rng.Uniform(0, img.height);
    const double grey = rng.Uniform(0, 255);
    // Kinds 0 and 1 both draw blobs, so about half the shapes are blobs, a quarter bars and a
    // quarter stripes.
    const int kind = rng.Int(0, 3);
    if (kind <= 1) {
      const double a = rng.Uniform(2, maxSize), b = rng.Uniform(2, maxSize), t = rng.Uniform(0, kPi);
      // Perpendicular axes of lengths a and b, turned by t.
      Ellipse2 e{{cx, cy}, {a * std::cos(t), a * std::sin(t)}, {-b * std::sin(t), b * std::cos(t)}};
      DrawEllipse(img, e, [&](double, double) { return grey; });
    } else if (kind == 2) {
      const double a = rng.Uniform(4, maxSize * 2), b = rng.Uniform(1, 4), t = rng.Uniform(0, kPi);
      Ellipse2 e{{cx, cy}, {a * std::cos(t), a * std::sin(t)}, {-b * std::sin(t), b * std::cos(t)}};
      DrawEllipse(img, e, [&](double, double) { return grey; });
    } else {
      const double r = rng.Uniform(4, maxSize), period = rng.Uniform(3, 14), t = rng.Uniform(0, kPi);
      const double amp = rng.Uniform(20, 90);
      Ellipse2 e{{cx, cy}, {r, 0}, {0, r}};
      DrawEllipse(img, e, [&](double x, double y) {
        // A sine wave along direction t with one cycle every `period` pixels. Values outside the
        // grey range are clamped by DrawEllipse.
        return grey + amp * std::sin(2 * kPi * (x * std::cos(t) + y * std::sin(t)) / period);
      });
    }
  }
  AddNoise(img, rng.Uniform(0, 8), rng);
}

void FillBackground(GreyImage& img, Random& rng) {
  // Texture takes two of the four outcomes, so it makes up about half of the backgrounds.
  switch (rng.Int(0, 3)) {
    case 0:
      FillUniformNoise(img, rng);
      break;
    case 1:
      FillFlatNoise(img, rng);
      break;
    default:
      FillTexture(img, rng);
      break;
  }
}

}  // namespace facekit
