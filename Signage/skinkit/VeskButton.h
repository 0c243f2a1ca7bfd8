#pragma once
// The kit's push buttons: CVeskButton draws its state images and its own text;
// CVeskSkinButton takes its four states from nine-slice images so it stretches to any size.
#include "ControlInterface.h"
#include "VeskImageRender.h"

#include <array>
#include <string>

class CVeskButton : public CControlInterface, public CVeskImageRender {
 public:
  CVeskButton();
  ~CVeskButton() override;

  GtkWidget* CreateControl(CSkinOwner* parent, SkinRect rect) override;
  int MoveControl(int left, int top, int right, int bottom) override;
  std::string GetControlText() override { return text_; }
  int SetControlText(std::string text) override;
  void DestroyControl() override { delete this; }
  int DrawControl(cairo_t* dc, const SkinRect* dest) override;
  bool EraseBackground(cairo_t*) override { return true; }

  // Runs before the owner is told of the click.
  virtual void OnClicked() {}

  void SetTextFormat(uint32_t format) { textFormat_ = format; }
  void SetTextRect(const SkinRect& r) { textRect_ = r; }
  void SetFont(SkinFont* font) { font_ = font; }
  SkinFont* GetFont() const { return font_; }
  void SetTextColour(SkinColour c) { textColour_ = c; }
  void SetMouseTracking(bool on) { mouseTracking_ = on; }
  // Text, font, colour, rectangle and centred single-line format in one call.
  void PresetCancelText(SkinFont* font, SkinColour colour, int left, int top, int right, int bottom);

 protected:
  // Called once the window exists (the button's WM_CREATE).
  virtual void OnCreated() {}
  void OnWindowDestroyed() override { SetRenderWindow(nullptr); }

 private:
  static gboolean OnDraw(GtkWidget* w, cairo_t* cr, gpointer self);
  static gboolean OnEvent(GtkWidget* w, GdkEvent* event, gpointer self);
  void Click();

  std::string text_;
  uint32_t textFormat_ = 0;
  SkinRect textRect_{};
  bool mouseTracking_ = true;
  SkinFont* font_ = nullptr;
  SkinColour textColour_ = SkinRGB(72, 72, 72);
  bool skipNextPaint_ = false;
  bool pressed_ = false;
};

class CVeskSkinButton : public CVeskButton {
 public:
  CVeskSkinButton();
  void SetEnabledLook(bool enabled) override;
  void SetImagePath(int state, std::string path);

 protected:
  void OnCreated() override;

 private:
  std::array<std::string, 4> paths_;
};
