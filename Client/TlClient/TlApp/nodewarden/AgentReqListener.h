#pragma once
// The agent's two roads for requests: datagrams of the wall server (unicast on the
// control port, multicast on the group) and blocks sent to the request window by the
// signage player, the wall player and the program watcher. Every accepted request
// becomes an AgentObject in the queue; nothing is acted on here.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <datagramear/ReqListener.h>
#include <platform/WindowBus.h>
#include <WindowTitles.h>

namespace plat {
class EventLoop;
}

// Server requests queued at most (ten seconds of dispatch): a flood beyond is dropped and
// logged instead of growing the queue without end.
constexpr size_t kMaxQueuedServerRequests = 100;

class AgentReqListener : public ReqListener {
 public:
  AgentReqListener() = default;
  // Stops both servers and closes the window before the listener's state goes.
  ~AgentReqListener() override;

  // False for an address shorter than 7 characters or a port that is not positive.
  bool SetControlServerInfo(std::string_view address, int port);
  // The request window; its blocks are handled on loop's thread (on the window's own
  // thread without a loop).
  bool CreateRequestWindow(plat::EventLoop* loop);
  void DestroyRequestWindow();
  plat::Hwnd GetRequestHwnd() const;

  // The UDP road, on the servers' receive threads; true when a request was queued.
  bool ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int senderPort) override;
  // The block road; TRUE (true) when the block was taken.
  bool OnCopyData(const plat::WindowMessage& msg);

  // The bound port of the unicast server (0 when none runs).
  int GetUnicastPort() const;

 private:
  std::string ServerAddress() const;

  mutable std::mutex m_serverLock;
  std::string m_serverAddr;
  int m_controlPort = 0;
  std::unique_ptr<plat::BusWindow> m_window;
};
