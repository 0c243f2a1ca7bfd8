#pragma once
// The two roads requests reach the player by: datagrams on the scene-control port and
// blocks to the request window from the wall agent. Each accepted message becomes a
// queued request; nothing runs on the intake threads.
#include <atomic>
#include <memory>
#include <string_view>

#include <datagramear/ReqListener.h>
#include <platform/WindowBus.h>
#include <WindowTitles.h>

namespace plat {
class EventLoop;
}


class PlayerReqListener : public ReqListener {
 public:
  PlayerReqListener() = default;
  ~PlayerReqListener() override;

  // The request window the agent finds by its title; its blocks are handled on loop's
  // thread (on the window's own thread without a loop).
  bool CreateRequestWindow(plat::EventLoop* loop);
  void DestroyRequestWindow();
  plat::Hwnd GetRequestHwnd() const;

  bool ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int senderPort) override;
  // TRUE when the block was taken.
  bool OnCopyData(const plat::WindowMessage& msg);

 private:
  std::unique_ptr<plat::BusWindow> m_window;
  // Set before the window takes blocks: its handler runs on another thread and may run
  // before Create has handed the window back.
  std::atomic<plat::Hwnd> m_hwnd{0};
};
