#pragma once
// A message channel between programs on one PC: in window-message mode it sends one
// block to a window addressed by its title, or wraps a block that the owner's window
// just received; in pipe mode it carries blocks over a named pipe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <platform/WindowBus.h>

struct SECURITY_ATTRIBUTES;  // accepted for the calling form; ignored

namespace pipepost_detail {
// An owned file descriptor.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};
}  // namespace pipepost_detail

class IPCHandler {
 public:
  enum Mode { kClosed = 0, kWindowMessage = 1, kNamedPipe = 2 };

  IPCHandler();
  // Releases a pipe it still holds; a window-mode channel holds nothing.
  virtual ~IPCHandler();
  IPCHandler(const IPCHandler&) = delete;
  IPCHandler& operator=(const IPCHandler&) = delete;

  // Opening for sending to the window of exactly this title, with the block kind
  // dataType. False when no window bears the title (mode and data type unchanged).
  bool Open(plat::Hwnd ownWindow, std::string_view title, int dataType);
  // Wraps a WM_COPYDATA message the owner's window is handling.
  bool Open(plat::Hwnd ownWindow, plat::Hwnd sender, const plat::WindowMessage* received);

  // Pipe mode, server end: blocks until a client connects (see IPCHandlerPipe.cpp).
  bool Open(std::string_view pipeName, unsigned long outBufferSize, unsigned long inBufferSize,
            unsigned long openMode, unsigned long pipeMode, unsigned long maxInstances, unsigned long defaultTimeout,
            SECURITY_ATTRIBUTES* security);
  // Pipe mode, client end.
  bool Open(std::string_view pipeName, SECURITY_ATTRIBUTES* security, unsigned long desiredAccess,
            unsigned long shareMode, unsigned long creationDisposition, unsigned long flags, void* templateFile);

  // Window mode: synchronous; returns once the receiver's handler returned, false
  // after the send time-out. Pipe mode: one message of at most 4096 bytes.
  bool Send(const void* data, int len);
  // Window mode: the received block in place, valid while the handler runs.
  bool Receive(const uint8_t** data, int* len);
  // Pipe mode: the next message into *data (resized to it), waiting for it; window
  // mode: a copy.
  bool Receive(std::vector<uint8_t>* data, int* len);
  void Close();

  // Pipe mode: wakes a Receive blocked on another thread (it then fails); the pipe
  // stays open until Close.
  void Interrupt();
  // Pipe mode: the peer closed its end, so no Receive can succeed again.
  bool IsBroken() const { return pipeBroken_; }

  int GetDataType() const { return dataType_; }
  int GetMode() const { return mode_; }
  // How long a window-mode send waits for the receiver's handler.
  void SetSendTimeout(int ms) { sendTimeoutMs_ = ms; }

 private:
  bool SendPipe(const void* data, int len);
  bool ReceivePipe(std::vector<uint8_t>* data, int* len);
  void ClosePipe();

  int mode_ = kClosed;
  plat::Hwnd ownWindow_ = 0;
  plat::Hwnd peerWindow_ = 0;
  int dataType_ = 0;
  const plat::WindowMessage* received_ = nullptr;
  pipepost_detail::OwnedFd pipe_;        // the connected pipe end
  pipepost_detail::OwnedFd pipeListen_;  // the server end's listening socket
  int sendTimeoutMs_ = plat::kBusSendTimeoutMs;
  bool pipeBroken_ = false;
};
