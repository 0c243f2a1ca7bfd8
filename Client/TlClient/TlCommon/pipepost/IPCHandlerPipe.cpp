// Pipe mode: a named pipe is an abstract Unix stream socket named from a hash of the
// pipe name (per network namespace, never a path); each message travels as a 32-bit
// little-endian length and its bytes.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <platform/Bytes.h>
#include <platform/DebugOut.h>
#include <platform/LastError.h>

#include "IPCHandler.h"
#include "PipeFrame.h"
#include "PipeName.h"

namespace {

constexpr int kOpenAttempts = 50;
constexpr int kReadAttempts = 50;
// How long a client waits for a busy pipe between its tries.
constexpr int kBusyWaitMs = 50;
// Server and client may write at most this much per message.
constexpr size_t kMaxMessage = pipepost_detail::kPipeMaxMessage;

bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// 1: read; 0: the peer closed; -1: error.
int ReadAll(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return 0;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return 1;
}

}  // namespace

bool IPCHandler::Open(std::string_view pipeName, unsigned long outBufferSize, unsigned long inBufferSize,
                      unsigned long openMode, unsigned long pipeMode, unsigned long maxInstances,
                      unsigned long defaultTimeout, SECURITY_ATTRIBUTES* security) {
  (void)outBufferSize, (void)inBufferSize, (void)openMode, (void)pipeMode, (void)maxInstances;
  (void)defaultTimeout, (void)security;
  Close();
  mode_ = kNamedPipe;
  pipeBroken_ = false;
  sockaddr_un addr;
  socklen_t len;
  if (!pipepost_detail::PipeAddress(pipeName, addr, len)) return false;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // One instance: the name is held until a client connects to it.
    pipepost_detail::OwnedFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener.get(), 8) != 0) {
      plat::SetLastErrorFromErrno(errno);
      plat::DebugPrintf("pipe \"%.*s\": can't be made: %s\n", static_cast<int>(pipeName.size()), pipeName.data(),
                        std::strerror(errno));
      return false;
    }
    pipeListen_ = std::move(listener);
    int fd;
    do {
      fd = ::accept4(pipeListen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    pipeListen_.reset();
    if (fd < 0) {
      plat::SetLastErrorFromErrno(errno);
      return false;  // closed under us
    }
    pipe_.reset(fd);
    if (PeerIsSameUser(fd)) return true;
    plat::DebugPrintf("pipe \"%.*s\": refuse a client of another user\n", static_cast<int>(pipeName.size()),
                      pipeName.data());
    pipe_.reset();
  }
  return false;
}

bool IPCHandler::Open(std::string_view pipeName, SECURITY_ATTRIBUTES* security, unsigned long desiredAccess,
                      unsigned long shareMode, unsigned long creationDisposition, unsigned long flags,
                      void* templateFile) {
  (void)security, (void)desiredAccess, (void)shareMode, (void)creationDisposition, (void)flags, (void)templateFile;
  Close();
  mode_ = kNamedPipe;
  pipeBroken_ = false;
  sockaddr_un addr;
  socklen_t len;
  if (!pipepost_detail::PipeAddress(pipeName, addr, len)) return false;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    pipepost_detail::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EAGAIN) {
        // Busy: wait for a free instance, then try again.
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusyWaitMs));
        continue;
      }
      plat::SetLastErrorFromErrno(errno == ECONNREFUSED ? ENOENT : errno);
      return false;
    }
    if (!PeerIsSameUser(fd.get())) {
      plat::DebugPrintf("pipe \"%.*s\": held by another user\n", static_cast<int>(pipeName.size()), pipeName.data());
      plat::SetLastError(plat::kErrorAccessDenied);
      return false;
    }
    // Blocking from now on, like a pipe opened without overlapped I/O.
    int fl = fcntl(fd.get(), F_GETFL);
    fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    pipe_ = std::move(fd);
    return true;
  }
  plat::SetLastError(plat::kErrorTimeout);
  return false;
}

bool IPCHandler::SendPipe(const void* data, int len) {
  if (!pipe_ || !data || len <= 0) return false;
  // A longer message can't be taken whole by the other end.
  if (static_cast<size_t>(len) > kMaxMessage) {
    plat::DebugPrintf("pipe: refuse to send %d bytes: messages are at most %zu\n", len, kMaxMessage);
    return false;
  }
  uint8_t head[4];
  pipepost_detail::EncodePipeFrameHead(static_cast<uint32_t>(len), head);
  return WriteAll(pipe_.get(), head, 4) && WriteAll(pipe_.get(), static_cast<const uint8_t*>(data), len);
}

bool IPCHandler::ReceivePipe(std::vector<uint8_t>* data, int* len) {
  if (!pipe_) return false;
  int fd = pipe_.get();
  auto read = [fd](uint8_t* p, size_t n) { return ReadAll(fd, p, n); };
  std::vector<uint8_t> scratch;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    uint32_t n = 0;
    switch (pipepost_detail::ReadPipeFrame(read, kMaxMessage, &scratch, &n)) {
      case pipepost_detail::PipeRead::Message:
        *data = std::move(scratch);
        if (len) *len = static_cast<int>(n);
        return true;
      case pipepost_detail::PipeRead::Closed:
        pipeBroken_ = true;
        return false;
      case pipepost_detail::PipeRead::TooLong:
        // No sender of ours writes that: the peer does not speak this pipe; give it up.
        plat::DebugPrintf("pipe: drop a message of %u bytes: above %zu; the pipe is given up\n", n, kMaxMessage);
        ::shutdown(fd, SHUT_RDWR);
        pipeBroken_ = true;
        return false;
      case pipepost_detail::PipeRead::Empty:
      case pipepost_detail::PipeRead::Failed:
        break;
    }
  }
  return false;
}

void IPCHandler::Interrupt() {
  if (mode_ != kNamedPipe) return;
  if (pipe_) ::shutdown(pipe_.get(), SHUT_RDWR);
  if (pipeListen_) ::shutdown(pipeListen_.get(), SHUT_RDWR);
}

void IPCHandler::ClosePipe() {
  if (pipe_) ::shutdown(pipe_.get(), SHUT_RDWR);
  pipe_.reset();
  pipeListen_.reset();
  pipeBroken_ = false;
}
