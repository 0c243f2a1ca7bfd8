#pragma once
// The kit's skinned child window (one stretched background and its subclass's drawing,
// double-buffered) and the dialog's menu bar built on it.
#include "ControlInterface.h"
#include "VeskImageRender.h"

#include <memory>
#include <string>
#include <vector>

class CVeskSkinWnd : public CControlInterface, public CVeskImageRender, public CSkinOwner {
 public:
  CVeskSkinWnd();
  ~CVeskSkinWnd() override;

  GtkWidget* CreateControl(CSkinOwner* parent, SkinRect rect) override;
  void DestroyControl() override { delete this; }
  int DrawControl(cairo_t* dc, const SkinRect* dest) override;

  virtual void OnSkinWndInit() {}
  virtual void OnSkinWndPaint(cairo_t* dc, const SkinRect* dest) {}
  virtual void OnSkinWndLayout(int left, int top, int right, int bottom) {}
  virtual int OnSkinButtonClick(void* button, int controlId) { return 0; }
  virtual int OnSkinControlEvent(CControlInterface* control, const SkinEvent* event) { return 0; }

  int HandleSkinControlEvent(CControlInterface* control, const SkinEvent* event) override;
  int HandleSkinButtonClick(void* button, int controlId) override;
  GtkWidget* ChildContainer() override { return fixed_; }

  void SetBackgroundPath(std::string path) { backgroundPath_ = std::move(path); }
  void SetColourKey(SkinColour key) { colourKey_ = key; }
  // The whole window as it paints itself, into dc (the back buffer's content).
  void PaintTo(cairo_t* dc, const SkinRect& clip);

 protected:
  virtual gboolean OnWndEvent(GdkEvent* event);
  void OnWindowDestroyed() override { SetRenderWindow(nullptr); }
  bool created_ = false;
  SkinFont* font_;
  SkinColour textColour_ = SkinRGB(72, 72, 72);

 private:
  static gboolean OnDraw(GtkWidget* w, cairo_t* cr, gpointer self);
  static void OnSizeAllocate(GtkWidget* w, GdkRectangle* a, gpointer self);
  std::string backgroundPath_;
  SkinColour colourKey_ = kNoColourKey;
  GtkWidget* fixed_ = nullptr;
  SkinSize lastSize_{};
};

// The dialog's menu bar: items that light up under the cursor and open a popup control
// below the item while the menu is switched on by a click.
class CVeskSkinMenu : public CVeskSkinWnd {
 public:
  struct Item {
    std::string text;
    const SkinImage* icon = nullptr;
    SkinRect rect;
    CControlInterface* popup = nullptr;
  };
  CVeskSkinMenu();

  void OnSkinWndInit() override;
  void OnSkinWndPaint(cairo_t* dc, const SkinRect* dest) override;
  void AddItem(Item item) { items_.push_back(std::move(item)); }
  const Item* HotItem() const { return hot_; }
  bool MenuOn() const { return menuOn_; }

 protected:
  gboolean OnWndEvent(GdkEvent* event) override;

 private:
  void Track(int x, int y);
  std::vector<Item> items_;
  CVeskImageRender selectRender_, pressedRender_, iconRender_;
  const Item* hot_ = nullptr;
  CControlInterface* openPopup_ = nullptr;
  bool mouseOutside_ = false;
  bool menuOn_ = false;
  bool drawnWithMenuOn_ = false;
};
