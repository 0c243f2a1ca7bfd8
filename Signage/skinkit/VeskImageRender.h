#pragma once
// Up to four state images of a control, each cut into one, three or nine slices, drawn
// into a cairo context. The images belong to the image cache.
#include "SkinCaches.h"
#include "SkinGeometry.h"

#include <gtk/gtk.h>

#include <array>
#include <string_view>

class CControlInterface;
struct SkinEvent;

class CVeskImageRender {
 public:
  CVeskImageRender();

  // Cuts the cached image at path into rows x 3 slices as the images of state; false (and
  // nothing changed) when the image is not there.
  bool LoadStateImage(int state, GtkWidget* window, std::string_view path, int rows);
  // Takes image whole as the only slice of state (caption icon, plain backgrounds).
  bool SetStateImage(int state, GtkWidget* window, const SkinImage* image);
  // Takes state only when its first slice has an image.
  bool SetState(int state);
  // Draws the current state into dc (null: asks the window to repaint); false without a window.
  bool DrawState(const SkinRect* dest, cairo_t* dc);
  // Puts a one-image control at x on the caption row.
  void PlaceAt(CControlInterface* control, int x);
  // The hover and press states, fed with every mouse message of the window.
  void TrackMouse(const SkinEvent* msg);

  int GetState() const { return state_; }
  int GetMouseOutside() const { return mouseOutside_; }
  GtkWidget* GetRenderWindow() const { return renderWindow_; }
  void SetRenderWindow(GtkWidget* window) { renderWindow_ = window; }
  const SkinImage* GetStateImage(int state) const { return InRange(state) ? images_[state][0] : nullptr; }
  void SetClipRect(const SkinRect& r) { clip_ = r; }
  void SetPlacementRect(const SkinRect& r) { placement_ = r; }
  const SkinRect& GetPlacementRect() const { return placement_; }
  void SetLeaveState(int s) { leaveState_ = s; }
  void SetKeyColour(SkinColour c) { keyColour_ = c; }
  int GetRows() const { return rows_; }
  int GetColumns() const { return columns_; }

 protected:
  // The window's client rectangle (its size request until GTK has placed it).
  SkinRect WindowClientRect() const;
  void InvalidateWindow() const;

 private:
  static bool InRange(int state) { return state >= 0 && state < 4; }
  void Blit(cairo_t* cr, const SkinImage* img, const SkinRect& src, const SkinRect& dst) const;

  int state_ = kStateNormal;
  int mouseOutside_ = 1;
  SkinRect clip_{};
  SkinRect placement_{};
  std::array<std::array<const SkinImage*, 9>, 4> images_{};
  std::array<std::array<SkinRect, 9>, 4> sources_{};
  int rows_ = 1;
  int columns_ = 1;
  int leaveState_ = kStateNormal;
  SkinColour keyColour_ = kSkinKeyColour;
  GtkWidget* renderWindow_ = nullptr;
};
