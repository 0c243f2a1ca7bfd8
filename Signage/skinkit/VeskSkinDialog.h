#pragma once
// The skinned dialog: an undecorated window with its own caption image, title, icon and
// caption buttons, a nine-slice background painted through a back buffer, dragged by
// its caption. The wizard and the updater's status dialog derive from it.
#include "ControlInterface.h"
#include "VeskButton.h"
#include "VeskImageRender.h"
#include "VeskSkinWnd.h"

#include <string>

constexpr int IDOK = 1, IDCANCEL = 2;

// Style flags.
constexpr int kSkinIcon = 0x02, kSkinCaption = 0x04, kSkinResizable = 0x08, kSkinMenuBar = 0x10,
              kSkinCaptionButtons = 0x20;

class CVeskSkinDialog : public CSkinOwner, public CVeskImageRender {
 public:
  CVeskSkinDialog();
  ~CVeskSkinDialog() override;

  // Creates and shows the window and runs until EndDialog; gives EndDialog's result.
  int DoModal();
  // Creates and shows the window without a loop of its own.
  bool Create();
  void EndDialog(int result);
  void DestroyWindow();
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }

  void SetupSkin();
  void CreateCaptionButtons();
  void LayoutSkin(int left, int top, int right, int bottom);
  void SetCaptionIcon(const SkinImage* icon);

  virtual void OnSkinInit() {}
  virtual void OnPaintLabels(cairo_t* dc, const SkinRect* dest) {}
  virtual void OnMinimizeButton();
  virtual void OnMaximizeButton();
  virtual void OnCloseButton() { OnCancel(); }
  virtual int OnSkinButtonClick(void* button, int controlId) { return 0; }
  virtual int OnSkinControlEvent(CControlInterface* control, const SkinEvent* event) { return 0; }
  virtual void OnContentLayout(int left, int top, int right, int bottom) {}

  int HandleSkinControlEvent(CControlInterface* control, const SkinEvent* event) override;
  int HandleSkinButtonClick(void* button, int controlId) override;
  GtkWidget* ChildContainer() override { return fixed_; }

  // The window: position and size on the screen, client coordinates from (0, 0).
  GtkWidget* GetSafeWindow() const { return window_; }
  void MoveWindow(int x, int y, int width, int height);
  void CenterWindow();
  void SetTopMost(bool on);
  void ShowWindow(int showCmd);
  void Invalidate();
  SkinRect GetClientRect() const { return SkinRect{0, 0, width_, height_}; }
  SkinRect GetWindowRect() const { return SkinRect{x_, y_, x_ + width_, y_ + height_}; }
  // Cuts the top corners of the window with a shape region.
  void SetTopRoundedRegion();

  // The window's picture without its child controls, as the back buffer holds it.
  void PaintSkin(cairo_t* dc);

  void SetStyleFlags(int flags) { styleFlags_ = flags; }
  int GetStyleFlags() const { return styleFlags_; }
  void SetCaptionButtonFlags(int flags) { captionButtonFlags_ = flags; }
  void SetTitle(std::string title);
  void SetTitleFont(SkinFont* font) { titleFont_ = font; }
  SkinFont* GetTitleFont() const { return titleFont_; }
  void SetTitleColour(SkinColour c) { titleColour_ = c; }
  SkinColour GetTitleColour() const { return titleColour_; }
  void SetColourKey(SkinColour key) { colourKey_ = key; }
  const SkinRect& GetCaptionRect() const { return captionRect_; }
  const SkinRect& GetCaptionButtonRect() const { return captionButtonRect_; }
  const SkinRect& GetContentRect() const { return contentRect_; }
  CVeskButton& MinimizeButton() { return minButton_; }
  CVeskButton& MaximizeButton() { return maxButton_; }
  CVeskButton& CloseButton() { return closeButton_; }
  bool IsActiveLook() const { return active_; }
  // The active or the "_disable" caption and background images.
  void SetActiveLook(bool active);

 private:
  bool MakeWindow();
  static gboolean OnDraw(GtkWidget* w, cairo_t* cr, gpointer self);
  static gboolean OnEvent(GtkWidget* w, GdkEvent* event, gpointer self);
  gboolean OnButtonPress(const GdkEventButton* e);
  gboolean OnMotion(const GdkEventMotion* e);
  void OnConfigure(const GdkEventConfigure* e);

  SkinColour colourKey_ = kNoColourKey;
  CVeskImageRender captionRender_;
  SkinRect captionRect_{};
  SkinRect captionButtonRect_{};
  CVeskImageRender backgroundRender_;
  SkinRect contentRect_{};
  SkinRect menuRect_{};
  CVeskButton minButton_, maxButton_, closeButton_;
  int styleFlags_ = kSkinCaption | kSkinCaptionButtons;
  int captionButtonFlags_ = 0x0E;
  std::string title_;
  CVeskImageRender iconRender_;
  SkinFont* titleFont_;
  SkinColour titleColour_ = SkinRGB(72, 72, 72);
  cairo_surface_t* backBuffer_ = nullptr;
  CVeskSkinMenu menuBar_;
  bool active_ = true;
  std::string backgroundPath_ = "Skin\\Admin\\dlg_bg.png";
  std::string captionPath_ = "Skin\\Admin\\titlebar_bg.png";
  bool maximised_ = false;
  int resizeEdge_ = -1;
  bool resizing_ = false;
  bool created_ = false;
  SkinRect minimumSize_{0, 0, 300, 300};

  GtkWidget* window_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  GMainLoop* modalLoop_ = nullptr;
  int result_ = IDCANCEL;
  int x_ = 0, y_ = 0, width_ = 279, height_ = 146;  // the empty template's size
  int lastCursor_ = -1;
  std::pair<int, int> dragStart_{-1, -1};  // screen point of a press in the caption
};
