#pragma once
// The window bus: titled windows that other programs on this PC address by title.
// Each window listens on an abstract Unix stream socket named from a hash of its
// title (so each network namespace is its own PC, and no title can name a path);
// TILORA_BUS_PREFIX in the environment keeps side-by-side test runs apart. A send
// returns after the receiver's handler returned, or fails after its time-out; posted
// messages return once delivered. Peers of another user are refused at both ends.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

class EventLoop;

// A window handle: a stable number made from the title, 0 for no window.
using Hwnd = uint64_t;

constexpr uint32_t kWmCopyData = 0x004A;
// How long a send waits for the receiver's handler before it reports failure.
constexpr int kBusSendTimeoutMs = 30000;
// Largest block one message carries.
constexpr size_t kBusMaxBlock = 64u * 1024u * 1024u;
// Longest title, in bytes of UTF-8.
constexpr size_t kBusMaxTitle = 1024;

struct WindowMessage {
  uint32_t msg = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
  // WM_COPYDATA: the block's kind and bytes; a posted message may carry a block too (a
  // copy of a record the sender handed over). The bytes are valid while the handler runs.
  uint64_t dwData = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool posted = false;
};

// The window's handler; its result is the sender's answer.
using WindowProc = std::function<int64_t(const WindowMessage&)>;

class BusWindow {
 public:
  // Claims title and listens. Messages run the handler on loop's thread when a loop is
  // given (it must outlive the window), else on the window's own receive thread.
  // Null when the title is empty, too long or already held on this PC.
  static std::unique_ptr<BusWindow> Create(std::string_view title, WindowProc proc, EventLoop* loop = nullptr);
  // Stops listening; waits for a handler that runs on the receive thread. A window
  // with a loop is destroyed on that loop's thread (or after the loop ended): what
  // is still queued for it there is then dropped unhandled.
  ~BusWindow();
  BusWindow(const BusWindow&) = delete;
  BusWindow& operator=(const BusWindow&) = delete;

  Hwnd GetHwnd() const;
  const std::string& GetTitle() const;

  struct Impl;

 private:
  explicit BusWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The handle a title has (whether or not such a window exists).
Hwnd HwndOfTitle(std::string_view title);
// The title of a handle this process has seen (own windows, FindWindow, senders).
std::optional<std::string> TitleOfHwnd(Hwnd hwnd);
// The abstract socket name of a title (without the leading NUL).
std::string BusEndpointName(std::string_view title);

// One message as it travels between windows: a fixed little-endian head (magic "TLWB",
// version, kind, msg, wParam, lParam, dwData, sender handle), the target title, the
// sender title and the block, each of these three after its 32-bit length.
struct BusFrame {
  uint16_t kind = 0;  // kBusFrameSend or kBusFramePost
  uint32_t msg = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
  uint64_t dwData = 0;
  uint64_t senderHwnd = 0;
  std::string target;
  std::string sender;
  std::vector<uint8_t> block;
};
constexpr uint16_t kBusFrameSend = 1;
constexpr uint16_t kBusFramePost = 2;

// Fills exactly n bytes, or fails.
using BusReadFn = std::function<bool(uint8_t* p, size_t n)>;
// Reads one frame meant for the window titled self; every length is checked before
// anything is read or allocated. Empty on success, else why the frame is dropped.
std::string ReadBusFrame(const BusReadFn& read, std::string_view self, BusFrame* frame);
// The bytes of a frame up to and including its block length; the block follows.
std::vector<uint8_t> EncodeBusFrameHead(const BusFrame& frame, uint32_t blockSize);

// The window that bears exactly this title, 0 when none listens.
Hwnd FindWindow(std::string_view title);

// Sends WM_COPYDATA {dwData, size, data} with wParam = from; true once the receiver's
// handler returned within the time-out (its answer in *result).
bool SendCopyData(Hwnd to, Hwnd from, uint64_t dwData, const void* data, size_t size,
                  int timeoutMs = kBusSendTimeoutMs, int64_t* result = nullptr);
// A plain message, waited for like a send.
bool SendMessage(Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam, int timeoutMs = kBusSendTimeoutMs,
                 int64_t* result = nullptr);
// A plain message; true once the receiver took it, without waiting for its handler.
bool PostMessage(Hwnd to, uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0);
// A posted message carrying a copy of size bytes, in place of a record the receiver
// would have been handed to free.
bool PostMessageBlock(Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam, const void* data, size_t size);

}  // namespace plat
