/*
 * Delivers window messages between processes of one user over abstract Unix stream sockets whose
 * names are hashes of window titles. A sender goes through Transact, which finds the title behind
 * the handle, connects, writes one frame and waits for one fixed-size reply; a send from the
 * window's own thread calls the handler directly. Each window has a receive thread that accepts
 * one connection at a time, checks and decodes the frame, then runs the handler itself or hands it
 * to the event loop. A handle works only once its title is in g_names, which Create, FindWindow
 * and incoming frames fill.
 */
#include "platform/WindowBus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Bytes.h"
#include "platform/DebugOut.h"
#include "platform/Event.h"
#include "platform/EventLoop.h"
#include "platform/LastError.h"

namespace plat {
namespace {

constexpr uint32_t kFrameMagic = 0x42574C54;  // "TLWB"
constexpr uint32_t kReplyMagic = 0x52574C54;  // "TLWR"
constexpr uint16_t kFrameVersion = 1;
constexpr uint16_t kKindSend = kBusFrameSend;
constexpr uint16_t kKindPost = kBusFramePost;
constexpr uint32_t kStatusHandled = 0;
constexpr uint32_t kStatusRefused = 1;
constexpr size_t kFixedHeader = 4 + 2 + 2 + 4 + 8 + 8 + 8 + 8;
constexpr size_t kReplySize = 4 + 4 + 8;
// A sender has this long to hand over its frame once connected.
constexpr int kFrameReadTimeoutMs = 10000;
constexpr uint32_t kErrorInvalidWindowHandle = 1400;
// With 40 characters of prefix the endpoint name is 11 + 40 + 1 + 32 = 84 bytes, which fits
// sun_path with its leading NUL.
constexpr size_t kMaxPrefix = 40;

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// FNV-1a over the bytes as unsigned, so text above 0x7F hashes the same whatever the sign of char.
// The basis parameter lets one title give two different hashes.
uint64_t Fnv1a(std::string_view s, uint64_t basis) {
  uint64_t h = basis;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string Hex64(uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i) {
    s[i] = digits[v & 0xF];
    v >>= 4;
  }
  return s;
}

// Characters outside the set are dropped, not replaced: "a/b" becomes "ab", so the prefix never
// adds a slash to the name. Processes must agree on the result to reach each other.
std::string BusPrefix() {
  const char* env = std::getenv("TILORA_BUS_PREFIX");
  std::string out;
  if (!env) return out;
  for (const char* p = env; *p && out.size() < kMaxPrefix; ++p) {
    char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')
      out.push_back(c);
  }
  return out;
}

bool FillAddress(std::string_view title, sockaddr_un& addr, socklen_t& len) {
  std::string name = BusEndpointName(title);
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof addr.sun_path) return false;
  // Abstract namespace: a leading NUL, no file anywhere.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // An abstract name is compared over its full length, so the zeros after it must not be counted.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials; nothing in the frame has a say. Both ends check:
  // ConnectTo the listener, Serve the sender.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll takes a negative timeout as wait forever.
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for fd to become ready for events before the deadline; a readable cancelFd
// (the window closing) ends the wait as a failure.
bool WaitFd(int fd, short events, Clock::time_point deadline, int cancelFd = -1) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    int r = ::poll(p, cancelFd >= 0 ? 2 : 1, RemainingMs(deadline));
    if (r > 0) {
      if (cancelFd >= 0 && p[1].revents) {
        errno = ECANCELED;
        return false;
      }
      return true;
    }
    if (r == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

bool WriteAll(int fd, const uint8_t* p, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by default
    // ends the process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFd(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Reads exactly n bytes; *eofAtStart tells a peer that closed before sending anything.
bool ReadAll(int fd, uint8_t* p, size_t n, Clock::time_point deadline, bool* eofAtStart = nullptr,
             int cancelFd = -1) {
  size_t got = 0;
  if (eofAtStart) *eofAtStart = false;
  // With n = 0 this succeeds without touching the socket, which is how an empty sender title or
  // block passes.
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      if (got == 0 && eofAtStart) *eofAtStart = true;
      // recv leaves errno alone at end of stream, and Transact reads errno to tell a timeout from
      // a lost peer.
      errno = ECONNRESET;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFd(fd, POLLIN, deadline, cancelFd)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Titles this process knows by handle.
std::mutex g_namesLock;
std::unordered_map<Hwnd, std::string> g_names;

void Remember(Hwnd hwnd, std::string_view title) {
  std::lock_guard<std::mutex> g(g_namesLock);
  g_names[hwnd] = std::string(title);
}

// Connects to the window of title; an invalid Fd when none listens or its owner is
// another user.
Fd ConnectTo(std::string_view title, Clock::time_point deadline) {
  sockaddr_un addr;
  socklen_t len;
  if (!FillAddress(title, addr, len)) return Fd();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fd();
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
    if (errno == EINTR) continue;
    // A full backlog: the receiver is busy; try again until the deadline.
    if (errno == EAGAIN && RemainingMs(deadline) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    return Fd();
  }
  // An abstract name has no file permissions, so another user's process can hold it; the check
  // comes before any byte is sent.
  if (!PeerIsSameUser(fd.get())) {
    DebugPrintf("window bus: refuse \"%.*s\": held by another user", static_cast<int>(title.size()), title.data());
    errno = EACCES;
    return Fd();
  }
  return fd;
}

}  // namespace

// State shared by the receive thread, the owner and g_own through a plain pointer. The unique_ptr
// keeps its address fixed while ownership moves from Create into the BusWindow, and the destructor
// takes it out of g_own before it ends the thread.
struct BusWindow::Impl {
  std::string title;
  Hwnd hwnd = 0;
  WindowProc proc;
  EventLoop* loop = nullptr;
  // Set first by the destructor: a message still queued on the loop is not handled,
  // and a receive that waits for the loop gives up (the loop may be the destroyer).
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  Fd listenFd;
  Fd stopFd;
  std::thread thread;
  std::thread::id receiveThread;

  void Receive();
  void Serve(int fd);
  int64_t Dispatch(const WindowMessage& m, std::shared_ptr<std::vector<uint8_t>> block, bool* handled);
};

namespace {
// Own windows by title, for a send from the window's own thread, which must call its
// handler directly rather than wait for itself.
std::mutex g_ownLock;
std::unordered_map<std::string, BusWindow::Impl*> g_own;
}  // namespace

Hwnd HwndOfTitle(std::string_view title) {
  uint64_t h = Fnv1a(title, 14695981039346656037ull);
  // FindWindow returns 0 for no window, so a hash of 0 becomes 1. Nothing is registered: each
  // process computes the same handle from the same title.
  return h == 0 ? 1 : h;
}

std::optional<std::string> TitleOfHwnd(Hwnd hwnd) {
  std::lock_guard<std::mutex> g(g_namesLock);
  auto it = g_names.find(hwnd);
  if (it == g_names.end()) return std::nullopt;
  return it->second;
}

std::string BusEndpointName(std::string_view title) {
  // Two independent hashes: a title never turns into a path or a long name.
  return "tilora-bus/" + BusPrefix() + "/" + Hex64(Fnv1a(title, 14695981039346656037ull)) +
         Hex64(Fnv1a(title, 0x6c62272e07bb0142ull));
}

std::unique_ptr<BusWindow> BusWindow::Create(std::string_view title, WindowProc proc, EventLoop* loop) {
  if (title.empty() || title.size() > kBusMaxTitle || !proc) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->title = std::string(title);
  impl->hwnd = HwndOfTitle(title);
  impl->proc = std::move(proc);
  impl->loop = loop;
  sockaddr_un addr;
  socklen_t len;
  if (!FillAddress(title, addr, len)) return nullptr;
  impl->listenFd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->listenFd) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  // bind makes the title unique: a second window for the same endpoint name gets EADDRINUSE. The
  // kernel frees an abstract name with its last socket, so a crash leaves nothing to clear away.
  if (::bind(impl->listenFd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno == EADDRINUSE) SetLastError(kErrorAlreadyExists);
    else SetLastErrorFromErrno(errno);
    return nullptr;
  }
  if (::listen(impl->listenFd.get(), 64) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  // Never read, so once the destructor has written to it, it stays readable and ends each later
  // poll or wait as well.
  impl->stopFd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->stopFd) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->Receive(); });
  } catch (const std::system_error&) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  // Written before g_own publishes the window, because Transact compares it from other threads.
  impl->receiveThread = impl->thread.get_id();
  Remember(impl->hwnd, impl->title);
  {
    std::lock_guard<std::mutex> g(g_ownLock);
    g_own[impl->title] = raw;
  }
  return std::unique_ptr<BusWindow>(new BusWindow(std::move(impl)));
}

BusWindow::BusWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BusWindow::~BusWindow() {
  // The order matters: first handlers still queued are disarmed, then no new in-place send can
  // find the window, then the thread is woken and ended.
  impl_->closing->store(true);
  {
    std::lock_guard<std::mutex> g(g_ownLock);
    auto it = g_own.find(impl_->title);
    if (it != g_own.end() && it->second == impl_.get()) g_own.erase(it);
  }
  uint64_t one = 1;
  ssize_t w = ::write(impl_->stopFd.get(), &one, sizeof one);
  (void)w;
  if (impl_->thread.joinable()) {
    if (std::this_thread::get_id() == impl_->receiveThread)
      impl_->thread.detach();
    else
      impl_->thread.join();
  }
}

Hwnd BusWindow::GetHwnd() const { return impl_->hwnd; }
const std::string& BusWindow::GetTitle() const { return impl_->title; }

void BusWindow::Impl::Receive() {
  for (;;) {
    pollfd p[2] = {{listenFd.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      DebugPrintf("window bus: \"%s\" stops receiving: %s", title.c_str(), std::strerror(errno));
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    Fd conn(::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) continue;
    Serve(conn.get());
  }
}

int64_t BusWindow::Impl::Dispatch(const WindowMessage& m, std::shared_ptr<std::vector<uint8_t>> block,
                                  bool* handled) {
  if (!loop) {
    *handled = true;
    // Without a loop the handler runs on the receive thread, and further connections wait until it
    // returns.
    return proc(m);
  }
  // Shared with the queued call, so that giving up on it leaves nothing dangling.
  struct Call {
    Event done{true, false};
    std::atomic<bool> handled{false};
    std::atomic<int64_t> result{0};
  };
  auto call = std::make_shared<Call>();
  // Copies, not this: the queued call can run after the Impl is gone. The block travels with it
  // because m.data only points into it.
  WindowProc p = proc;
  auto stop = closing;
  bool posted = loop->Post([call, p, m, block, stop] {
    if (!stop->load()) {
      call->result.store(p(m));
      call->handled.store(true);
    }
    call->done.Set();
  });
  if (!posted) {
    *handled = false;
    return 0;
  }
  // Waits in 50 ms steps to notice a closing window or a stopped loop. If the loop thread itself
  // is in the destructor, it is joining this thread and can't run the call, so waiting without end
  // would deadlock.
  while (!call->done.Wait(50)) {
    if (closing->load() || !loop->IsRunning()) break;
  }
  *handled = call->handled.load();
  return call->result.load();
}

// Handles one frame per connection. A post is answered before its handler runs, a send after it,
// with the handler's result; a frame that can't be read gets no reply, and the sender sees the
// connection close.
void BusWindow::Impl::Serve(int fd) {
  if (!PeerIsSameUser(fd)) {
    DebugPrintf("window bus: \"%s\" drops a message from another user", title.c_str());
    return;
  }
  // One deadline for the whole frame, since a slow sender holds up all others waiting for this
  // window.
  auto deadline = Clock::now() + std::chrono::milliseconds(kFrameReadTimeoutMs);
  bool first = true;
  bool bareConnect = false;
  int cancel = stopFd.get();
  BusFrame frame;
  std::string error = ReadBusFrame(
      [&](uint8_t* p, size_t n) {
        bool eofAtStart = false;
        bool ok = ReadAll(fd, p, n, deadline, first ? &eofAtStart : nullptr, cancel);
        // Only the first read can reveal a FindWindow probe; end of stream later on is a cut frame
        // and gets logged.
        bareConnect = first && eofAtStart;
        first = false;
        return ok;
      },
      title, &frame);
  if (!error.empty()) {
    // A bare connect and close is a title look-up.
    if (!bareConnect) DebugPrintf("window bus: \"%s\" drops %s", title.c_str(), error.c_str());
    return;
  }
  auto block = std::make_shared<std::vector<uint8_t>>(std::move(frame.block));
  const std::string& sender = frame.sender;
  uint64_t senderHwnd = frame.senderHwnd;
  WindowMessage m;
  m.msg = frame.msg;
  m.wParam = frame.wParam;
  m.lParam = frame.lParam;
  m.dwData = frame.dwData;
  // The sender's title is kept only if it hashes to the handle it came with, so a frame can't tie
  // a handle to a title that doesn't match. With it stored, the handler can send back to that
  // handle.
  if (!sender.empty() && HwndOfTitle(sender) == senderHwnd) Remember(senderHwnd, sender);
  m.posted = frame.kind == kKindPost;
  if (m.msg == kWmCopyData || (m.posted && !block->empty())) {
    m.data = block->data();
    m.size = block->size();
  }

  ByteWriter reply(kReplySize);
  reply.u32(kReplyMagic);
  auto replyDeadline = Clock::now() + std::chrono::milliseconds(kFrameReadTimeoutMs);
  if (m.posted) {
    // For a post the status says only that the message was taken, so the sender doesn't wait for
    // the handler.
    bool accepted = !loop || loop->IsRunning();
    reply.u32(accepted ? kStatusHandled : kStatusRefused);
    reply.i64(0);
    WriteAll(fd, reply.data().data(), reply.size(), replyDeadline);
    if (!accepted) return;
    if (loop) {
      // The block lives on with the queued message.
      WindowProc p = proc;
      auto stop = closing;
      loop->Post([p, m, block, stop] {
        if (!stop->load()) p(m);
      });
    } else {
      proc(m);
    }
    return;
  }
  bool handled = false;
  int64_t result = Dispatch(m, block, &handled);
  // handled is false if the window closed or the loop stopped first; Transact then reports an
  // invalid handle.
  reply.u32(handled ? kStatusHandled : kStatusRefused);
  reply.i64(result);
  WriteAll(fd, reply.data().data(), reply.size(), replyDeadline);
}

// Reads a frame in wire order through the callback and returns an empty string on success or a
// text for the log. Each length is checked against its limit before memory is set aside for it,
// and on an error frame may be partly filled.
std::string ReadBusFrame(const BusReadFn& read, std::string_view self, BusFrame* frame) {
  uint8_t head[kFixedHeader + 4];
  if (!read(head, sizeof head)) return "a cut frame";
  ByteReader r(head, sizeof head);
  uint32_t magic = r.u32();
  uint16_t version = r.u16();
  frame->kind = r.u16();
  frame->msg = r.u32();
  frame->wParam = r.u64();
  frame->lParam = r.i64();
  frame->dwData = r.u64();
  frame->senderHwnd = r.u64();
  uint32_t targetLen = r.u32();
  if (magic != kFrameMagic || version != kFrameVersion ||
      (frame->kind != kKindSend && frame->kind != kKindPost) || targetLen > kBusMaxTitle)
    return "a frame with a bad header";
  frame->target.assign(targetLen, '\0');
  uint8_t lenBuf[4];
  if (!read(reinterpret_cast<uint8_t*>(frame->target.data()), targetLen) || !read(lenBuf, 4))
    return "a cut frame";
  // Two titles that share a hash must still never meet.
  if (frame->target != self) return "a frame meant for another title";
  uint32_t senderLen = LoadU32(lenBuf);
  if (senderLen > kBusMaxTitle) return "a frame with a bad sender title";
  frame->sender.assign(senderLen, '\0');
  if (!read(reinterpret_cast<uint8_t*>(frame->sender.data()), senderLen) || !read(lenBuf, 4))
    return "a cut frame";
  uint32_t dataLen = LoadU32(lenBuf);
  if (dataLen > kBusMaxBlock) return "a block of " + std::to_string(dataLen) + " bytes: above the limit";
  // Only a copy or a post carries a block.
  if (dataLen > 0 && frame->msg != kWmCopyData && frame->kind != kKindPost) return "a block on a plain message";
  frame->block.resize(dataLen);
  if (!read(frame->block.data(), dataLen)) return "a cut block";
  return {};
}

std::vector<uint8_t> EncodeBusFrameHead(const BusFrame& f, uint32_t blockSize) {
  // 12 is three 4-byte lengths: target "ab" with no sender makes 44 + 12 + 2 = 58 bytes.
  ByteWriter w(kFixedHeader + 12 + f.target.size() + f.sender.size());
  w.u32(kFrameMagic);
  w.u16(kFrameVersion);
  w.u16(f.kind);
  w.u32(f.msg);
  w.u64(f.wParam);
  w.i64(f.lParam);
  w.u64(f.dwData);
  w.u64(f.senderHwnd);
  w.u32(static_cast<uint32_t>(f.target.size()));
  w.bytes(f.target);
  w.u32(static_cast<uint32_t>(f.sender.size()));
  w.bytes(f.sender);
  w.u32(blockSize);
  return w.take();
}

namespace {

// Common path of all sends and posts. False leaves *result untouched and the reason in the last
// error; true means the handler ran, or for a post that the receiver took it.
bool Transact(Hwnd to, uint16_t kind, uint32_t msg, uint64_t wParam, int64_t lParam, uint64_t dwData,
              const void* data, size_t size, int timeoutMs, int64_t* result) {
  auto title = TitleOfHwnd(to);
  if (!title) {
    SetLastError(kErrorInvalidWindowHandle);
    return false;
  }
  if (size > kBusMaxBlock || (size > 0 && !data)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  std::string senderTitle;
  // Only for a copy is wParam the sender's handle; in other messages it is a plain value that
  // might match a handle by chance.
  if (auto s = TitleOfHwnd(wParam); s && msg == kWmCopyData) senderTitle = *s;

  // A send from the window's own thread runs its handler in place.
  if (kind == kKindSend) {
    // Decided under the lock: another thread may be destroying the window. On its own
    // thread it can't go away while its handler runs.
    BusWindow::Impl* own = nullptr;
    {
      std::lock_guard<std::mutex> g(g_ownLock);
      auto it = g_own.find(*title);
      if (it != g_own.end()) {
        BusWindow::Impl* w = it->second;
        // The thread that would have to answer: the loop thread, or the receive thread when there
        // is no loop. Through the socket it would wait for itself until the timeout.
        if ((w->loop && w->loop->IsLoopThread()) || (!w->loop && std::this_thread::get_id() == w->receiveThread))
          own = w;
      }
    }
    if (own) {
      WindowMessage m;
      m.msg = msg;
      m.wParam = wParam;
      m.lParam = lParam;
      if (msg == kWmCopyData) {
        m.dwData = dwData;
        m.data = static_cast<const uint8_t*>(data);
        m.size = size;
      }
      int64_t r = own->proc(m);
      if (result) *result = r;
      return true;
    }
  }

  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? kBusSendTimeoutMs : timeoutMs);
  Fd fd = ConnectTo(*title, deadline);
  if (!fd) {
    SetLastError(errno == EACCES ? kErrorAccessDenied : kErrorInvalidWindowHandle);
    return false;
  }
  BusFrame f;
  f.kind = kind;
  f.msg = msg;
  f.wParam = wParam;
  f.lParam = lParam;
  f.dwData = msg == kWmCopyData ? dwData : 0;
  f.senderHwnd = senderTitle.empty() ? 0 : wParam;
  f.target = *title;
  f.sender = senderTitle;
  const bool withBlock = msg == kWmCopyData || kind == kKindPost;
  std::vector<uint8_t> head = EncodeBusFrameHead(f, withBlock ? static_cast<uint32_t>(size) : 0);
  uint8_t reply[kReplySize];
  if (!WriteAll(fd.get(), head.data(), head.size(), deadline) ||
      (withBlock && size > 0 && !WriteAll(fd.get(), static_cast<const uint8_t*>(data), size, deadline)) ||
      !ReadAll(fd.get(), reply, sizeof reply, deadline)) {
    // A peer that closes without a reply gives ECONNRESET, which counts as a missing window unless
    // the time has run out too.
    bool timedOut = errno == ETIMEDOUT || RemainingMs(deadline) == 0;
    SetLastError(timedOut ? kErrorTimeout : kErrorInvalidWindowHandle);
    if (timedOut)
      DebugPrintf("window bus: \"%s\" did not answer within %d ms", title->c_str(), timeoutMs);
    return false;
  }
  ByteReader rr(reply, sizeof reply);
  uint32_t magic = rr.u32();
  uint32_t status = rr.u32();
  int64_t answer = rr.i64();
  if (magic != kReplyMagic || status != kStatusHandled) {
    SetLastError(kErrorInvalidWindowHandle);
    return false;
  }
  if (result) *result = answer;
  return true;
}

}  // namespace

Hwnd FindWindow(std::string_view title) {
  if (title.empty() || title.size() > kBusMaxTitle) return 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(1000);
  // Connecting and closing without a byte is the whole test; Serve knows it by the empty stream.
  // The 1 s covers a full backlog.
  Fd fd = ConnectTo(title, deadline);
  if (!fd) return 0;
  Hwnd h = HwndOfTitle(title);
  Remember(h, title);
  return h;
}

bool SendCopyData(Hwnd to, Hwnd from, uint64_t dwData, const void* data, size_t size, int timeoutMs,
                  int64_t* result) {
  return Transact(to, kKindSend, kWmCopyData, from, 0, dwData, data, size, timeoutMs, result);
}

bool SendMessage(Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam, int timeoutMs, int64_t* result) {
  return Transact(to, kKindSend, msg, wParam, lParam, 0, nullptr, 0, timeoutMs, result);
}

bool PostMessage(Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam) {
  // The loop thread may post to its own window: the receive thread replies before the handler is
  // queued.
  return Transact(to, kKindPost, msg, wParam, lParam, 0, nullptr, 0, kBusSendTimeoutMs, nullptr);
}

bool PostMessageBlock(Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam, const void* data, size_t size) {
  // The block has been written to the socket in full when this returns true, so the caller may
  // free it.
  return Transact(to, kKindPost, msg, wParam, lParam, 0, data, size, kBusSendTimeoutMs, nullptr);
}

}  // namespace plat
