/*
 * Estimates how far a box centre moved between two grey frames by tracking a small pattern of
 * points and combining their shifts. TrackCentre picks the window size and the points, runs
 * TrackPointFlow on them in turn, drops the poor matches and adds the median shift to the centre.
 * The points share one borrowed work area that is overwritten per point, so calls on one tracker
 * must not overlap, and SetWorkArea has to come first.
 */
#include "FaceMotionTracker.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kDetFloor = 1.1920929e-7f;
constexpr float kStopSquared = 0.0009f;
constexpr float kOscillation = 0.01f;
constexpr int kMaxIterations = 20;
// About 0.9 squared, because the value it limits is a squared correlation.
constexpr float kCorrelationCap = 0.80999994f;
constexpr float kErrorFloor = 6.0f;

// The tiny offset makes whole negative numbers come out right: -3.0 truncates to -2 and then
// becomes -3, while -2.5 also gives -3.
int FloorInt(float v) {
  int i = static_cast<int>(v + 1e-10);
  if (v < 0) {
    i -= 1;
  }
  return i;
}

// Bilinear samples of a size x size patch whose top-left sits at centre - (size - 1) / 2;
// pixels outside the image repeat the nearest edge pixel.
void SampleSubPixel(const uint8_t* img, int width, int height, TrackPoint centre, int size, float* out) {
  const float tx = centre.x - (size - 1) * 0.5f;
  const float ty = centre.y - (size - 1) * 0.5f;
  const int ix = static_cast<int>(std::floor(tx));
  const int iy = static_cast<int>(std::floor(ty));
  float fx = tx - ix;
  const float fy = ty - iy;
  fx = std::max(fx, 0.0001f);
  const float w00 = (1 - fx) * (1 - fy), w01 = fx * (1 - fy), w10 = (1 - fx) * fy, w11 = fx * fy;
  auto at = [&](int x, int y) {
    // Clamping lets a patch hang over the border without reading outside the image.
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return static_cast<float>(img[static_cast<size_t>(y) * width + x]);
  };
  for (int r = 0; r < size; ++r) {
    const int y = iy + r;
    for (int c = 0; c < size; ++c) {
      const int x = ix + c;
      out[r * size + c] = w00 * at(x, y) + w01 * at(x + 1, y) + w10 * at(x, y + 1) + w11 * at(x + 1, y + 1);
    }
  }
}

// Gradients of the window from the patch with a one-pixel border: a 3/32, 10/32, 3/32
// smoothing across the difference direction.
void ComputePatchGradients(const float* patch, int win, float* gx, float* gy) {
  const int stride = win + 2;
  // The three weights sum to 0.5 and the difference spans two pixels, so a ramp rising by 4 per
  // pixel gives 4. Gradients are thus per pixel, and the shift solved from them is in pixels.
  constexpr float a = 0.09375f, b = 0.3125f;
  for (int r = 0; r < win; ++r) {
    for (int c = 0; c < win; ++c) {
      const float* p = patch + (r + 1) * stride + (c + 1);
      const float right = a * p[1 - stride] + b * p[1] + a * p[1 + stride];
      const float left = a * p[-1 - stride] + b * p[-1] + a * p[-1 + stride];
      const float down = a * p[stride - 1] + b * p[stride] + a * p[stride + 1];
      const float up = a * p[-stride - 1] + b * p[-stride] + a * p[-stride + 1];
      gx[r * win + c] = right - left;
      gy[r * win + c] = down - up;
    }
  }
}

// Half-open span of cells in window coordinates, so spans from two window positions can be
// intersected.
struct Range {
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  bool Empty() const { return x0 >= x1 || y0 >= y1; }
  bool operator==(const Range&) const = default;
};

// Finds the window cells that fall on real pixels. With half 3, x = 1 and width 100 the window
// starts at column -2, so cells 2 to 6 remain.
Range ValidWindow(TrackPoint p, int half, int width, int height) {
  const int win = 2 * half + 1;
  const int ix = FloorInt(p.x) - half;
  const int iy = FloorInt(p.y) - half;
  return {std::max(0, -ix), std::min(win, width - ix), std::max(0, -iy), std::min(win, height - iy)};
}

Range Intersect(const Range& a, const Range& b) {
  return {std::max(a.x0, b.x0), std::min(a.x1, b.x1), std::max(a.y0, b.y0), std::min(a.y1, b.y1)};
}

}  // namespace

// One sixteenth of the box, held between 3 and 15 so the window fits the work area. A box of 100
// gives 6, a 13 x 13 window.
int CFaceMotionTracker::HalfWindow(float boxSize) {
  const long b = std::lround(boxSize / 16.0f);
  if (b < 4) {
    return 3;
  }
  if (b >= 16) {
    return 15;
  }
  return static_cast<int>(b);
}

std::array<TrackPoint, CFaceMotionTracker::kPoints> CFaceMotionTracker::PointPattern(TrackPoint centre, float d,
                                                                                      int width, int height) {
  const int cx = static_cast<int>(std::lround(centre.x));
  const int cy = static_cast<int>(std::lround(centre.y));
  const int rx = static_cast<int>(std::lround(0.2f * d));
  const int ry = static_cast<int>(std::lround(0.3f * d));
  int left = cx - rx, right = cx + rx + 1, top = cy - ry, bottom = cy + ry + 1;
  left = std::clamp(left, 0, width);
  right = std::clamp(right, 0, width);
  top = std::clamp(top, 0, height);
  bottom = std::clamp(bottom, 0, height);
  const int w = right - left;
  const int h = bottom - top;
  // The rows hold 1, 3, 3 and 1 points. For centre (200, 200) and d = 100 the area is 41 x 61,
  // with columns 186, 199, 213 and rows 177, 192, 207, 222.
  std::array<TrackPoint, kPoints> pts;
  int n = 0;
  for (int i = 0; i < 4; ++i) {
    const float y = static_cast<float>(top + (i * h) / 4 + h / 8);
    if (i == 0 || i == 3) {
      pts[n++] = {static_cast<float>(left + w / 6 + w / 3), y};
    } else {
      pts[n++] = {static_cast<float>(left + w / 6), y};
      pts[n++] = {static_cast<float>(left + w / 6 + w / 3), y};
      pts[n++] = {static_cast<float>(left + (2 * w) / 3 + w / 6), y};
    }
  }
  return pts;
}

// Needs 0 <= k < values.size().
float CFaceMotionTracker::SelectKth(std::vector<float>& values, int k) {
  std::nth_element(values.begin(), values.begin() + k, values.end());
  return values[k];
}

// Works on a copy because selection reorders it. An even count averages the two middle values: {4,
// 1, 3, 2} gives 2.5.
float CFaceMotionTracker::Median(std::vector<float> values) {
  const int n = static_cast<int>(values.size());
  if (n == 0) {
    return 0;
  }
  if (n % 2 == 1) {
    return SelectKth(values, n / 2);
  }
  const float high = SelectKth(values, n / 2);
  const float low = SelectKth(values, n / 2 - 1);
  return 0.5f * (low + high);
}

// Refines the shift in rounds: the window and gradients from the previous frame stay fixed while
// the current frame is resampled at the latest estimate. On failure status stays 0 and position
// stays at the start point.
CFaceMotionTracker::FlowResult CFaceMotionTracker::TrackPointFlow(const uint8_t* previous, const uint8_t* current,
                                                                  int width, int height, TrackPoint point,
                                                                  int half) {
  FlowResult result;
  result.position = point;
  if (!work_ || half < 0 || half > kMaxHalfWindow) {
    return result;
  }
  const int win = 2 * half + 1;
  const int stride = win + 2;
  // The check on half keeps these blocks inside the area; at 15 they take 1089 + 3 * 961 = 3972
  // floats.
  float* prevPatch = work_;
  float* curPatch = prevPatch + stride * stride;
  float* gx = curPatch + win * win;
  float* gy = gx + win * win;

  const Range start = ValidWindow(point, half, width, height);
  if (start.Empty()) {
    return result;
  }
  SampleSubPixel(previous, width, height, point, stride, prevPatch);
  ComputePatchGradients(prevPatch, win, gx, gy);
  auto prevAt = [&](int r, int c) { return prevPatch[(r + 1) * stride + (c + 1)]; };

  double gxx = 0, gxy = 0, gyy = 0;
  auto computeG = [&](const Range& range) {
    gxx = gxy = gyy = 0;
    for (int r = range.y0; r < range.y1; ++r) {
      for (int c = range.x0; c < range.x1; ++c) {
        const float ix = gx[r * win + c], iy = gy[r * win + c];
        gxx += ix * ix;
        gxy += ix * iy;
        gyy += iy * iy;
      }
    }
    return gxx * gyy - gxy * gxy;
  };
  double det = computeG(start);
  // A near-zero determinant means a flat patch or a straight edge, where the shift has no unique
  // solution.
  if (det < kDetFloor) {
    return result;
  }
  TrackPoint v = point;
  TrackPoint prevDelta{0, 0};
  Range used = start;
  for (int it = 0; it < kMaxIterations; ++it) {
    // Cells must lie inside the image at both positions. When that set changes the matrix is
    // rebuilt, since det has to match the cells summed into bx and by.
    const Range common = Intersect(start, ValidWindow(v, half, width, height));
    if (common.Empty()) {
      return result;
    }
    if (!(common == used)) {
      det = computeG(common);
      if (det < kDetFloor) {
        return result;
      }
      used = common;
    }
    SampleSubPixel(current, width, height, v, win, curPatch);
    double bx = 0, by = 0;
    for (int r = used.y0; r < used.y1; ++r) {
      for (int c = used.x0; c < used.x1; ++c) {
        const float diff = prevAt(r, c) - curPatch[r * win + c];
        bx += diff * gx[r * win + c];
        by += diff * gy[r * win + c];
      }
    }
    // Cramer's rule on the 2 x 2 system. With gxx 4, gyy 9, gxy 0 and bx 8, det is 36 and dx is 2.
    const float dx = static_cast<float>((gyy * bx - gxy * by) / det);
    const float dy = static_cast<float>((gxx * by - gxy * bx) / det);
    v.x += dx;
    v.y += dy;
    if (v.x < 0 || v.y < 0 || v.x > width || v.y > height) {
      return result;
    }
    // A step shorter than 0.03 pixels counts as converged. Using up the rounds is not a failure
    // either.
    if (dx * dx + dy * dy < kStopSquared) {
      break;
    }
    // A step that undoes the one before means v is bouncing between two places, so it settles
    // halfway.
    if (it > 0 && std::fabs(dx + prevDelta.x) < kOscillation && std::fabs(dy + prevDelta.y) < kOscillation) {
      v.x -= dx * 0.5f;
      v.y -= dy * 0.5f;
      break;
    }
    prevDelta = {dx, dy};
  }
  // Match quality over the window of the last iteration.
  double sumI = 0, sumJ = 0, sumII = 0, sumJJ = 0, sumIJ = 0, sumAbs = 0;
  // used is not empty here, so n ends above zero and the divisions by it are defined.
  int n = 0;
  for (int r = used.y0; r < used.y1; ++r) {
    for (int c = used.x0; c < used.x1; ++c) {
      const double i = prevAt(r, c), j = curPatch[r * win + c];
      sumI += i;
      sumJ += j;
      sumII += i * i;
      sumJJ += j * j;
      sumIJ += i * j;
      sumAbs += std::fabs(i - j);
      ++n;
    }
  }
  result.status = 1;
  result.position = v;
  result.error = static_cast<float>(sumAbs / n);
  const double c = sumIJ - sumI * sumJ / n;
  const double vi = sumII - sumI * sumI / n;
  const double vj = sumJJ - sumJ * sumJ / n;
  // A flat patch has no variance and keeps correlation 0. Squaring loses the sign, so it is put
  // back: -0.9 becomes -0.81.
  if (vi * vj > 1e-20) {
    result.correlation = static_cast<float>((c < 0 ? -1 : 1) * c * c / (vi * vj));
  }
  return result;
}

// Leaves out untouched unless it returns 1. At least four points must be tracked for the medians
// to be used.
int CFaceMotionTracker::TrackCentre(const uint8_t* previous, const uint8_t* current, int width, int height,
                                    float boxSize, TrackPoint centre, TrackPoint& out) {
  if (!work_ || !previous || !current || width <= 0 || height <= 0) {
    return 0;
  }
  const int half = HalfWindow(boxSize);
  const auto points = PointPattern(centre, boxSize, width, height);
  std::vector<FlowResult> tracked;
  std::vector<TrackPoint> starts;
  for (const TrackPoint& p : points) {
    const FlowResult r = TrackPointFlow(previous, current, width, height, p, half);
    if (r.status == 1) {
      tracked.push_back(r);
      starts.push_back(p);
    }
  }
  if (tracked.size() <= 3) {
    return 0;
  }
  std::vector<float> correlations, errors;
  for (const auto& r : tracked) {
    correlations.push_back(r.correlation);
    errors.push_back(r.error);
  }
  // The limits follow the frame but stay lenient when matches are good: a median correlation of
  // 0.95 still admits 0.81, and a median error of 2 still admits 6.
  const float tc = std::min(Median(correlations), kCorrelationCap);
  const float te = std::max(Median(errors), kErrorFloor);
  std::vector<float> dxs, dys;
  for (size_t i = 0; i < tracked.size(); ++i) {
    if (tracked[i].correlation >= tc && tracked[i].error <= te) {
      dxs.push_back(tracked[i].position.x - starts[i].x);
      dys.push_back(tracked[i].position.y - starts[i].y);
    }
  }
  // Good correlation and low error can fall on different points, so the two tests together may
  // leave none.
  if (dxs.empty()) {
    return 0;
  }
  const TrackPoint moved{centre.x + Median(dxs), centre.y + Median(dys)};
  // The negated form also refuses a NaN position.
  if (!(moved.x > 0 && moved.x < width && moved.y > 0 && moved.y < height)) {
    return 0;
  }
  out = moved;
  return 1;
}
