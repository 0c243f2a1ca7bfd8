#pragma once
// What every skinned control is to its owner: an id, a rectangle in the owner's client
// area, subscribed messages relayed before the control handles them, and a click posted
// to the owner's main loop.
#include "SkinCaches.h"
#include "SkinGeometry.h"

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

// Owner notifications.
constexpr uint32_t UM_SKIN_CONTROL_EVENT = 22025;  // called directly, before the control's own handling
constexpr uint32_t UM_SKIN_BUTTON_CLICK = 22030;   // posted to the main loop

// Show commands of ShowControl.
constexpr int SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOW = 5;

// A control's message as relayed to its owner. Valid only during the owner's handler;
// an owner that needs it later copies it.
struct SkinEvent {
  GtkWidget* window = nullptr;  // the control's window
  uint32_t message = 0;         // SkinMessage
  uint64_t wParam = 0;          // 1 while the left button is held
  int64_t lParam = 0;           // client x in the low 16 bits, y in the next 16
  uint32_t time = 0;            // ms, the event's time stamp
  int32_t x = 0, y = 0;         // cursor on the screen
};

class CControlInterface;

// A window that owns skinned controls: the skinned dialog and the skinned window.
class CSkinOwner {
 public:
  CSkinOwner();
  virtual ~CSkinOwner();
  CSkinOwner(const CSkinOwner&) = delete;
  CSkinOwner& operator=(const CSkinOwner&) = delete;

  virtual int HandleSkinControlEvent(CControlInterface* control, const SkinEvent* event) = 0;
  virtual int HandleSkinButtonClick(void* button, int controlId) = 0;
  // The container child controls are put in, at client coordinates; null before the
  // owner's window exists.
  virtual GtkWidget* ChildContainer() = 0;

  // Queues HandleSkinButtonClick on the main loop; dropped when the owner is gone by then.
  void PostButtonClick(void* button, int controlId);

 private:
  std::shared_ptr<CSkinOwner*> alive_;
};

class CControlInterface {
 public:
  CControlInterface() = default;
  virtual ~CControlInterface();
  CControlInterface(const CControlInterface&) = delete;
  CControlInterface& operator=(const CControlInterface&) = delete;

  virtual int DrawControl(cairo_t* dc, const SkinRect* dest);
  virtual void AddEventMessage(uint32_t message);
  virtual void ShowControl(int showCmd);
  virtual void DestroyControl() = 0;
  virtual std::string GetControlText();
  virtual int QueryReserved();
  virtual int SetControlText(std::string text);
  virtual int DrawReserved(cairo_t* dc, const SkinRect* dest);
  virtual void SetEnabledLook(bool enabled);
  virtual bool EraseBackground(cairo_t* dc);
  virtual GtkWidget* CreateControl(CSkinOwner* parent, SkinRect rect);
  virtual int MoveControl(int left, int top, int right, int bottom);

  bool Create(CSkinOwner* owner, int left, int top, int right, int bottom);
  void Move(int left, int top, int right, int bottom);
  // 1 when the message was relayed to the owner.
  int RelayEvent(const SkinEvent* msg);

  int GetControlId() const { return controlId_; }
  CSkinOwner* GetOwner() const { return owner_; }
  GtkWidget* GetControlWindow() const { return window_; }
  const SkinRect& GetControlRect() const { return rect_; }
  int GetShowCommand() const { return showCmd_; }

 protected:
  // Ids are handed out in creation order from 7001, for the whole process.
  static int NextControlId();
  // Takes the next control id and makes the control's window in the owner's container at
  // rect: a box without a window of its own, so the control draws over its owner's picture
  // and keyed corners show it. Null without an owner window.
  GtkWidget* NewControlWidget(CSkinOwner* parent, const SkinRect& rect, int extraEvents);
  // GTK destroyed the control's window (its owner went first).
  virtual void OnWindowDestroyed() {}
  // Builds the relayed record of a GDK event on the control's window.
  SkinEvent MakeEvent(uint32_t message, const GdkEvent* event) const;

  int controlId_ = 0;
  std::set<uint32_t> relay_;
  int showCmd_ = 0;
  CSkinOwner* owner_ = nullptr;
  GtkWidget* window_ = nullptr;
  SkinRect rect_{};
  std::string windowText_;
};
