/*
 * Handles the window-message side of a channel and passes Send and the copying Receive on to the
 * pipe code when mode_ is kNamedPipe. An Open must succeed first, since it sets the mode, peer and
 * data type that later calls check. A channel opened by title holds no received block, so it can
 * only send; one opened from a message can read that block and also answer its sender.
 */
#include "IPCHandler.h"

#include <unistd.h>

#include <platform/DebugOut.h>
#include <platform/LastError.h>

void pipepost_detail::OwnedFd::reset(int fd) {
  // The old descriptor is closed before the new one is stored, so fd must differ from the one
  // held.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

IPCHandler::IPCHandler() = default;

IPCHandler::~IPCHandler() = default;

bool IPCHandler::Open(plat::Hwnd ownWindow, std::string_view title, int dataType) {
  ownWindow_ = ownWindow;
  if (title.empty()) return false;
  plat::Hwnd peer = plat::FindWindow(title);
  if (peer == 0) return false;
  // Runs only once the window is found, so a failed lookup leaves an open pipe connected.
  ClosePipe();
  peerWindow_ = peer;
  dataType_ = dataType;
  received_ = nullptr;
  mode_ = kWindowMessage;
  return true;
}

bool IPCHandler::Open(plat::Hwnd ownWindow, plat::Hwnd sender, const plat::WindowMessage* received) {
  ownWindow_ = ownWindow;
  peerWindow_ = sender;
  if (!received) return false;
  ClosePipe();
  // Only the pointer is kept, so the message must outlive every Receive on it.
  received_ = received;
  dataType_ = static_cast<int>(received->dwData);
  mode_ = kWindowMessage;
  return true;
}

bool IPCHandler::Send(const void* data, int len) {
  if (mode_ == kNamedPipe) return SendPipe(data, len);
  if (mode_ != kWindowMessage) return false;
  if (peerWindow_ == 0 || dataType_ == 0 || !data || len <= 0) return false;
  return plat::SendCopyData(peerWindow_, ownWindow_, static_cast<uint32_t>(dataType_), data,
                            static_cast<size_t>(len), sendTimeoutMs_);
}

bool IPCHandler::Receive(const uint8_t** data, int* len) {
  if (!data) return false;
  if (len) *len = 0;
  if (mode_ != kWindowMessage || !received_ || dataType_ == 0) return false;
  *data = received_->data;
  if (len) *len = static_cast<int>(received_->size);
  return true;
}

bool IPCHandler::Receive(std::vector<uint8_t>* data, int* len) {
  if (!data) return false;
  if (len) *len = 0;
  if (mode_ == kNamedPipe) return ReceivePipe(data, len);
  const uint8_t* p = nullptr;
  int n = 0;
  if (!Receive(&p, &n)) return false;
  data->assign(p, p + n);
  if (len) *len = n;
  return true;
}

void IPCHandler::Close() {
  if (mode_ == kNamedPipe) ClosePipe();
  ownWindow_ = 0;
  peerWindow_ = 0;
  dataType_ = 0;
  received_ = nullptr;
  mode_ = kClosed;
}
