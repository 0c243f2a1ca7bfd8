/*
 * Geometry of the skinned windows, computed without any drawing, plus the lookup of skin files.
 * SliceSources cuts an image into up to nine cells and LayoutSlices gives the destination for each
 * cell index, so the two must be used with the same row count. The other functions work out mouse
 * states, caption buttons, resize edges and the rounded window outline. They keep no state of
 * their own; what changes is returned or written to the caller's variable.
 */
#include "SkinGeometry.h"

#include <platform/Paths.h>

#include <algorithm>
#include <cmath>
#include <string>

SkinRect IntersectRect(const SkinRect& a, const SkinRect& b) {
  SkinRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
             std::min(a.bottom, b.bottom)};
  // Rectangles that do not overlap would give inverted edges, for example left 20 and right 10;
  // callers get a default rectangle instead.
  if (r.Empty()) return SkinRect{};
  return r;
}

namespace skinkit {

std::array<SkinRect, 9> SliceSources(int imageWidth, int imageHeight, int rows) {
  std::array<SkinRect, 9> out{};
  rows = std::clamp(rows, 1, 3);
  // Integer division drops leftover pixels: an image 100 wide gives cells of 33, and its last
  // column is not used. With fewer than three rows the remaining entries stay default.
  const int cw = imageWidth / 3;
  const int rh = imageHeight / rows;
  for (int k = 0; k < rows * 3; ++k) {
    const int r = k / 3, c = k % 3;
    out[k] = SkinRect{c * cw, r * rh, (c + 1) * cw, (r + 1) * rh};
  }
  return out;
}

std::vector<SliceBlit> LayoutSlices(const SkinRect& dest, int rows, int columns, int imageWidth, int imageHeight,
                                    const std::array<bool, 9>& present) {
  std::vector<SliceBlit> out;
  if (dest.Empty()) return out;
  // Only 1, 3 or 9 pieces form a valid set. A single piece must be the one at index 0 and is
  // stretched over the whole destination.
  const int count = static_cast<int>(std::count(present.begin(), present.end(), true));
  if (count == 1) {
    if (present[0]) out.push_back({0, dest});
    return out;
  }
  if (count != 3 && count != 9) return out;
  rows = std::clamp(rows, 1, 3);
  columns = std::max(columns, 1);
  const int h = imageHeight / rows;
  const int third = dest.Width() / 3;
  // Both caps shrink to a third of a narrow destination, so a strip drawn smaller than its
  // image keeps its proportions instead of losing the middle.
  const int cap = std::min(imageWidth / columns, third);
  const int leftEnd = dest.left + cap;
  // With dest from 0 to 20, an image 30 wide and 3 columns, cap is min(10, 6) = 6, so the middle
  // runs from 6 to 14. The max keeps the middle from becoming negative.
  const int rightStart = std::max(dest.right - cap, leftEnd);
  for (int i = 0; i < rows; ++i) {
    // The first incomplete row ends the layout, so three pieces yield the top row alone.
    if (!present[3 * i] || !present[3 * i + 1] || !present[3 * i + 2]) break;
    // Outer rows keep the image's row height and the last one reaches the bottom. For h = 10 and
    // dest from 0 to 50: one row fills 0-50, two rows give 0-10 and 10-50, three give 0-10, 10-40
    // and 40-50.
    int top = i == 0 ? dest.top : (i == 1 ? dest.top + h : dest.bottom - h);
    int bottom = i == 0 ? dest.top + h : dest.bottom - h;
    if (i == rows - 1) bottom = dest.bottom;
    out.push_back({3 * i, SkinRect{dest.left, top, leftEnd, bottom}});
    out.push_back({3 * i + 1, SkinRect{leftEnd, top, rightStart, bottom}});
    out.push_back({3 * i + 2, SkinRect{rightStart, top, dest.right, bottom}});
  }
  return out;
}

// Returns the state to switch to, or nothing when the message does not affect it. Only hover and
// leave change mouseOutside; a button release goes by inside, so letting go outside the control
// ends in leaveState.
std::optional<int> NextMouseState(uint32_t message, bool inside, int leaveState, int& mouseOutside) {
  switch (message) {
    case SM_MOUSEHOVER:
      mouseOutside = 0;
      return kStateHover;
    case SM_MOUSELEAVE:
      mouseOutside = 1;
      return leaveState;
    case SM_LBUTTONDOWN:
    case SM_LBUTTONDBLCLK:
      return kStatePressed;
    case SM_LBUTTONUP:
      return inside ? kStateHover : leaveState;
    default:
      return std::nullopt;
  }
}

CaptionLayout LayOutCaptionButtons(int dialogWidth, int captionButtonFlags,
                                   const std::array<std::pair<int, int>, 3>& sizes) {
  constexpr int kMargin = 5;
  constexpr int kFlags[3] = {kCaptionMinimize, kCaptionMaximize, kCaptionClose};
  CaptionLayout out{};
  int sum = 0, lastHeight = 0;
  for (int i = 0; i < 3; ++i) {
    if (captionButtonFlags & kFlags[i]) {
      sum += sizes[i].first;
      lastHeight = sizes[i].second;
    }
  }
  // Buttons are packed against the right margin in the order minimize, maximize, close, and absent
  // ones leave no gap. At width 300 with three buttons 20 wide, x starts at 235 and the last one
  // ends at 295.
  int x = dialogWidth - kMargin - sum;
  out.area = SkinRect{x, 1, x + sum, lastHeight};
  for (int i = 0; i < 3; ++i) {
    if (!(captionButtonFlags & kFlags[i])) continue;
    out.button[i] = SkinRect{x, 1, x + sizes[i].first, sizes[i].second + 1};
    x += sizes[i].first;
  }
  return out;
}

int HitResizeEdge(const SkinRect& w, int x, int y) {
  const SkinRect bands[8] = {
      {w.left - 4, w.top, w.left + 4, w.bottom},         {w.right - 4, w.top, w.right + 4, w.bottom},
      {w.left, w.top - 4, w.right, w.top + 4},           {w.left, w.bottom - 4, w.right, w.bottom + 4},
      {w.left - 4, w.top - 4, w.left + 4, w.top + 4},    {w.right - 4, w.top - 4, w.right + 4, w.top + 4},
      {w.right - 4, w.bottom - 4, w.right + 4, w.bottom + 4}, {w.left - 4, w.bottom - 4, w.left + 4, w.bottom + 4},
  };
  // The bands reach 4 pixels to either side of the border and overlap at the corners. Searching
  // from 7 down lets corners (4-7) win over sides (0-3): with the top-left at (100, 100), the
  // point (102, 101) gives 4.
  for (int edge = 7; edge >= 0; --edge) {
    if (bands[edge].Contains(x, y)) return edge;
  }
  return -1;
}

SkinRect DragResizeEdge(const SkinRect& start, int edge, int x, int y, int minWidth, int minHeight) {
  // Works from the rectangle at the start of the drag, so successive mouse moves do not add up.
  SkinRect r = start;
  switch (edge) {
    case 0: r.left = x; break;
    case 1: r.right = x; break;
    case 2: r.top = y; break;
    case 3: r.bottom = y; break;
    case 4: r.left = x; r.top = y; break;
    case 5: r.right = x; r.top = y; break;
    case 6: r.right = x; r.bottom = y; break;
    case 7: r.left = x; r.bottom = y; break;
    default: return r;
  }
  // The minimum is enforced by moving the right or bottom edge. With left 100 and minWidth 150,
  // dragging the right edge to 180 gives 250.
  if (r.Width() < minWidth) r.right = r.left + minWidth;
  if (r.Height() < minHeight) r.bottom = r.top + minHeight;
  return r;
}

std::vector<SkinRect> TopRoundedRegion(int width, int height) {
  std::vector<SkinRect> out;
  // Leaves out a border one pixel wide on all sides; a window too small for that has an empty
  // region.
  const SkinRect inner{1, 1, width - 1, height - 1};
  if (inner.Empty()) return out;
  constexpr int kRadius = 6;  // of the 12 x 12 corner ellipse
  const int roundRows = std::min(kRadius, inner.Height());
  for (int i = 0; i < roundRows; ++i) {
    // Each row is sampled at its centre on the corner circle. The insets from the top down are 4,
    // 2, 1, 1, 0 and 0 pixels; below these rows one rectangle covers the rest, with square bottom
    // corners.
    const double dy = kRadius - (i + 0.5);
    const int inset = static_cast<int>(std::lround(kRadius - std::sqrt(kRadius * kRadius - dy * dy)));
    if (inner.left + inset < inner.right - inset) {
      out.push_back(SkinRect{inner.left + inset, inner.top + i, inner.right - inset, inner.top + i + 1});
    }
  }
  if (inner.top + roundRows < inner.bottom) {
    out.push_back(SkinRect{inner.left, inner.top + roundRows, inner.right, inner.bottom});
  }
  return out;
}

std::filesystem::path ResolveSkinPath(const std::filesystem::path& base, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::filesystem::path(path);
  // Turns ".\Skin\a.png" into "Skin\a.png". The leading separator has to go, because base /
  // "/Skin" would discard base.
  if (path.size() >= 2 && path[0] == '.' && (path[1] == '\\' || path[1] == '/')) path.remove_prefix(1);
  if (!path.empty() && (path.front() == '\\' || path.front() == '/')) path.remove_prefix(1);
  std::string rel(path);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  std::filesystem::path exact = base / rel;
  std::error_code ec;
  // The exact spelling is tried first and spares the folder searches below.
  if (std::filesystem::exists(exact, ec)) return exact;
  // Skins were named with either case of their folders ("Skin\Admin", "skin\Cam").
  std::filesystem::path dir = base;
  for (const auto& part : std::filesystem::path(rel)) {
    if (part.empty()) continue;
    auto found = plat::FindNoCase(dir, part.string());
    // When a part is not found in any case, the path as asked for is returned, so the caller's
    // load fails on that name.
    if (!found) return exact;
    dir = *found;
  }
  return dir;
}

}  // namespace skinkit
