#pragma once
// The kit's arithmetic, kept apart from GTK and cairo: slice rectangles, the hover and
// press states, the caption row, resize bands, the dialog's corner region and the
// lookup of skin files below the program folder.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

struct SkinRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Empty() const { return right <= left || bottom <= top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const SkinRect&) const = default;
};
SkinRect IntersectRect(const SkinRect& a, const SkinRect& b);

// Mouse messages of the kit's controls; the numbers are the ones owners subscribe to
// with AddEventMessage.
enum SkinMessage : uint32_t {
  SM_MOUSEMOVE = 0x0200,
  SM_LBUTTONDOWN = 0x0201,
  SM_LBUTTONUP = 0x0202,
  SM_LBUTTONDBLCLK = 0x0203,
  SM_NCMOUSEMOVE = 0x00A0,
  SM_MOUSEHOVER = 0x02A1,
  SM_MOUSELEAVE = 0x02A3,
  SM_KEYDOWN = 0x0100,
  SM_KEYUP = 0x0101,
};

// Control states.
enum : int { kStateNormal = 0, kStateHover = 1, kStatePressed = 2, kStateDisabled = 3 };

namespace skinkit {

// Source rectangles of the rows x 3 slices of an image (row-major).
std::array<SkinRect, 9> SliceSources(int imageWidth, int imageHeight, int rows);

struct SliceBlit {
  int slice;      // 0..8
  SkinRect dest;  // where its whole source rectangle goes
};

// Where the slices of one state go inside dest. present[k] tells whether slice k has an
// image; imageWidth/imageHeight are those of the image the slices were cut from.
// One present slice is stretched over dest; 3 or 9 make the grid; any other count
// draws nothing. A row stops the grid when one of its three slices is missing.
std::vector<SliceBlit> LayoutSlices(const SkinRect& dest, int rows, int columns, int imageWidth, int imageHeight,
                                    const std::array<bool, 9>& present);

// One step of the hover and press state machine. Gives the state to ask for (the caller
// takes it only when its images exist) or nullopt when the message changes nothing;
// mouseOutside is updated in place. inside: the cursor is over the control (button up).
std::optional<int> NextMouseState(uint32_t message, bool inside, int leaveState, int& mouseOutside);

// The caption row: buttons in the order minimise, maximise, close.
struct CaptionLayout {
  SkinRect area;                   // excluded from dragging
  std::array<SkinRect, 3> button;  // empty for an absent button
};
constexpr int kCaptionMinimize = 0x02, kCaptionMaximize = 0x04, kCaptionClose = 0x08;
// sizes: each button's normal image (width, height), in the same order.
CaptionLayout LayOutCaptionButtons(int dialogWidth, int captionButtonFlags,
                                   const std::array<std::pair<int, int>, 3>& sizes);

// Resize bands 8 px wide along the window rectangle: -1 outside all of them, else
// 0 left, 1 right, 2 top, 3 bottom, 4 top-left, 5 top-right, 6 bottom-right, 7 bottom-left.
int HitResizeEdge(const SkinRect& window, int x, int y);
// The rectangle after dragging edge to (x, y), kept at least minWidth x minHeight by moving
// the right or bottom side out.
SkinRect DragResizeEdge(const SkinRect& start, int edge, int x, int y, int minWidth, int minHeight);

// Rectangles whose union is the client area with its two top corners rounded by a 12 x 12
// ellipse (inset 1 px), and square below the first 30 px.
std::vector<SkinRect> TopRoundedRegion(int width, int height);

// A skin path as the controls name it ("Skin\Admin\btn_normal.png", ".\x.png", "\x.png")
// joined below base; "/" starts a path used unchanged. Folders and file names are found
// without regard to case when the exact name does not exist.
std::filesystem::path ResolveSkinPath(const std::filesystem::path& base, std::string_view path);

}  // namespace skinkit
