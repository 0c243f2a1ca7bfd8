// A round of the demonstration wall: the captures of all PCs of one wall instant, and
// whether they show the wall in step: frame codes, the bar at the seams and the ticker
// where it crosses the bottom seam.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Demo.h"

namespace walldemo {

namespace {

// Columns of a band whose grey levels spread this far hold part of a letter (white on dark
// blue spreads over 150; the JPEG's ringing beside a letter stays well under 60).
constexpr int kTextSpread = 96;
// Text columns an overlap needs before a match there says anything.
constexpr int kMinTextColumns = 12;
// Columns two bands must share at least.
constexpr int kMinOverlap = 48;
// Mean difference per pixel of the text columns at which two pieces of the ticker are the
// same text: the JPEG's noise stays under a quarter of it, a letter a step off far over it.
constexpr double kSameText = 8;

// The shift s in [lo, hi] at which a's column x shows what b's column x + s shows, judged
// on the columns where either has text; err < 0 when no shift has enough text to judge.
struct Match {
  int shift = 0;
  double err = -1;
};
Match BestShift(const TickerBand& a, const TickerBand& b, int lo, int hi) {
  Match best;
  std::vector<uint8_t> ta(a.w), tb(b.w);
  for (int x = 0; x < a.w; ++x) ta[x] = a.Text(x);
  for (int x = 0; x < b.w; ++x) tb[x] = b.Text(x);
  for (int s = lo; s <= hi; ++s) {
    const int x0 = std::max(0, -s), x1 = std::min(a.w, b.w - s);
    if (x1 - x0 < kMinOverlap) continue;
    int textA = 0, textB = 0, judged = 0;
    long sum = 0;
    for (int x = x0; x < x1; ++x) {
      textA += ta[x];
      textB += tb[x + s];
      if (!ta[x] && !tb[x + s]) continue;
      ++judged;
      for (int y = 0; y < a.h; ++y) sum += std::abs(a.At(x, y) - b.At(x + s, y));
    }
    if (textA < kMinTextColumns || textB < kMinTextColumns) continue;
    const double e = static_cast<double>(sum) / (static_cast<double>(judged) * a.h);
    if (best.err < 0 || e < best.err) best = {s, e};
  }
  return best;
}

// Columns [x0, x1) of a band that hold part of a letter.
int TextColumns(const TickerBand& b, int x0, int x1) {
  int n = 0;
  for (int x = std::max(0, x0); x < std::min(b.w, x1); ++x) n += b.Text(x);
  return n;
}

SeamTicker NoMatch(SeamTicker t, double err) {
  t.kind = SeamTicker::Kind::NoMatch;
  t.err = err;
  return t;
}

// The share of a picture area's pixels in the colour of the picture scene's quarter q.
double TintShare(const Image& img, const Rect& r, int q) {
  long in = 0, all = 0;
  for (int y = r.y; y < r.y + r.h; y += 3)
    for (int x = r.x; x < r.x + r.w; x += 3) {
      const uint8_t* p = img.At(x, y);
      ++all;
      in += std::abs(p[0] - kGridTint[q][0]) < 40 && std::abs(p[1] - kGridTint[q][1]) < 40 &&
            std::abs(p[2] - kGridTint[q][2]) < 40;
    }
  return all ? static_cast<double>(in) / all : 0;
}

}  // namespace

bool TickerBand::Text(int x) const {
  int lo = 255, hi = 0;
  for (int y = 0; y < h; ++y) lo = std::min(lo, At(x, y)), hi = std::max(hi, At(x, y));
  return hi - lo >= kTextSpread;
}

TickerBand TickerBandOf(const Image& capture) {
  TickerBand b;
  // The same rows of every capture, whatever the picture shows at its edges: the band's
  // rows a message pixel in from its top and two from the picture's bottom (which the
  // capture's squeeze may end inside a row).
  const Rect r = LetterboxOf(capture);
  if (r.w < kMinOverlap || r.h < kQuarterH / 4) return b;
  const int y0 = r.y + (kQuarterH - kTickerBandH + 1) * r.h / kQuarterH;
  const int y1 = std::min(r.y + r.h, r.y + (kQuarterH - 2) * r.h / kQuarterH);
  if (y1 <= y0) return b;
  b.w = r.w;
  b.h = y1 - y0;
  b.v.reserve(static_cast<size_t>(b.w) * b.h);
  for (int y = y0; y < y1; ++y)
    for (int x = r.x; x < r.x + r.w; ++x) {
      const uint8_t* p = capture.At(x, y);
      b.v.push_back(static_cast<uint8_t>((p[0] + 2 * p[1] + p[2]) / 4));
    }
  return b;
}

SeamTicker MeasureSeamTicker(const TickerBand& left, const TickerBand& right, const TickerBand& rightBefore) {
  SeamTicker t;
  const int w = right.w;
  if (w < 2 * kMinOverlap || left.w != w || rightBefore.w != w || left.h != right.h || rightBefore.h != right.h)
    return t;
  t.stepPx = kTickerStepPx * static_cast<double>(w) / kQuarterW;
  // The right screen's text has crawled dR to the left since the earlier picture.
  const Match dR = BestShift(right, rightBefore, kMinOverlap, w - kMinOverlap);
  // The left screen shows the earlier picture's text dL further on (dL < 0).
  const Match dL = BestShift(left, rightBefore, -(w - kMinOverlap), -kMinOverlap);
  // A screen without text where the earlier picture's text must be by now (as the other
  // screen's match tells) lacks the ticker; otherwise there is too little text about the
  // seam to tell.
  if (dR.err < 0 && dL.err >= 0 && TextColumns(rightBefore, w + dL.shift, w) >= 2 * kMinTextColumns)
    return NoMatch(t, -1);
  if (dL.err < 0 && dR.err >= 0 && TextColumns(rightBefore, 0, dR.shift) >= 2 * kMinTextColumns)
    return NoMatch(t, -1);
  if (dR.err < 0 || dL.err < 0) return t;
  t.err = std::max(dR.err, dL.err);
  if (t.err > kSameText) return NoMatch(t, t.err);
  t.kind = SeamTicker::Kind::Measured;
  t.aheadPx = w + dL.shift - dR.shift;
  return t;
}

bool RoundCheck::InStep() const {
  if (!full || frames.empty() || pictures > 0) return false;
  for (const auto& f : frames)
    if (!f || *f != *frames[0]) return false;
  return seams.Continuous() && !(ticker && ticker->Broken());
}

std::string RoundCheck::Describe() const {
  std::string s = "frames";
  for (const auto& f : frames) s += " " + (f ? std::to_string(*f) : std::string("-"));
  char buf[160];
  std::snprintf(buf, sizeof buf, ", seams %.3f %.3f", seams.vertical, seams.horizontal);
  s += buf;
  if (!ticker) s += ", ticker not read";
  else if (ticker->kind == SeamTicker::Kind::NoText) s += ", ticker: no text at the seam";
  else if (ticker->kind == SeamTicker::Kind::NoMatch && ticker->err < 0)
    s += ", ticker: a screen lacks the text that crawled onto it";
  else if (ticker->kind == SeamTicker::Kind::NoMatch) {
    std::snprintf(buf, sizeof buf, ", ticker: the two sides do not join (%.1f a pixel off)", ticker->err);
    s += buf;
  }
  else {
    std::snprintf(buf, sizeof buf, ", ticker %+.0f steps (%+d px)", ticker->Steps(), ticker->aheadPx);
    s += buf;
  }
  if (PictureScene() || InStep()) return s;
  std::vector<std::string> why;
  if (!full) why.push_back("a PC gave no picture");
  if (pictures > 0) why.push_back("PCs on different scenes");
  else {
    bool codes = true, same = true;
    for (const auto& f : frames) {
      codes = codes && f.has_value();
      same = same && f && frames[0] && *f == *frames[0];
    }
    if (!codes && full) why.push_back("a frame code does not read");
    else if (!same && full) why.push_back("PCs on different frames");
  }
  if (!seams.Continuous()) why.push_back("bar broken at a seam");
  if (ticker && ticker->Broken()) why.push_back("ticker apart at the seam");
  s += " -> ";
  for (size_t i = 0; i < why.size(); ++i) s += (i ? "; " : "") + why[i];
  return s;
}

RoundCheck CheckRound(const std::vector<std::optional<Image>>& caps, const std::vector<std::optional<Image>>* before,
                      bool onePc) {
  RoundCheck r;
  r.full = !caps.empty() && std::all_of(caps.begin(), caps.end(), [](const auto& c) { return c.has_value(); });
  Image wall;
  if (onePc) {
    if (!caps.empty() && caps[0]) {
      r.frames.push_back(DemoWall::WholeFrameOf(*caps[0]));
      wall = WholeWall(*caps[0]);
      bool grid = true;
      for (int q = 0; q < 4; ++q)
        grid = grid && TintShare(wall, Rect{(q % 2) * kQuarterW, (q / 2) * kQuarterH, kQuarterW, kQuarterH}, q) > 0.6;
      r.pictures = grid ? 1 : 0;
    } else {
      r.frames.push_back(std::nullopt);
    }
  } else {
    std::vector<Image> imgs;
    for (size_t k = 0; k < caps.size(); ++k) {
      r.frames.push_back(caps[k] ? DemoWall::FrameOf(*caps[k]) : std::nullopt);
      imgs.push_back(caps[k] ? *caps[k] : Image{});
      if (caps[k] && !r.frames.back() && k < 4 && TintShare(*caps[k], PictureInCapture(*caps[k]), static_cast<int>(k)) > 0.6)
        ++r.pictures;
    }
    wall = Stitch(imgs);
  }
  r.seams = CheckSeams(wall);
  // The ticker crosses the seam between the bottom row's screens.
  if (!onePc && caps.size() == 4 && caps[2] && caps[3] && before && before->size() == 4 && (*before)[3])
    r.ticker = MeasureSeamTicker(TickerBandOf(*caps[2]), TickerBandOf(*caps[3]), TickerBandOf(*(*before)[3]));
  return r;
}

}  // namespace walldemo
