#include "PeerMail.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>

#include <platform/LdLog.h>

namespace peermail {
namespace {

constexpr const char* kMailSource = "screenrunner";

struct Letter {
  SendFn send;
  DoneFn done;
};

// One window's messages and the thread that sends them. It lives as long as the program:
// a thread still waiting on a hung window at exit ends with the process.
struct Box {
  std::string title;
  std::deque<Letter> waiting;
  bool sending = false;
  uint64_t dropped = 0;
};

struct Post_ {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable idle;
  std::map<std::string, Box*, std::less<>> boxes;
};

Post_& Office() {
  static Post_* office = new Post_;  // never destroyed: see Box
  return *office;
}

void Run(Box* box) {
  Post_& o = Office();
  std::unique_lock<std::mutex> g(o.lock);
  for (;;) {
    o.wake.wait(g, [box] { return !box->waiting.empty(); });
    Letter letter = std::move(box->waiting.front());
    box->waiting.pop_front();
    box->sending = true;
    g.unlock();
    plat::Hwnd w = plat::FindWindow(box->title);
    bool sent = letter.send ? letter.send(w) : false;
    if (letter.done) letter.done(sent);
    letter = Letter{};
    g.lock();
    box->sending = false;
    o.idle.notify_all();
  }
}

void* RunBox(void* box) {
  Run(static_cast<Box*>(box));
  return nullptr;
}

}  // namespace

bool Queue(std::string_view title, SendFn send, DoneFn done) {
  Post_& o = Office();
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> g(o.lock);
    auto it = o.boxes.find(title);
    if (it == o.boxes.end()) {
      auto* box = new Box;
      box->title = std::string(title);
      // A plain detached thread: its only state is the box, which the office keeps, so a
      // thread still waiting at exit holds nothing the leak checker could call lost.
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t thread;
      const int rc = pthread_create(&thread, &attr, &RunBox, box);
      pthread_attr_destroy(&attr);
      if (rc != 0) {
        delete box;
        return false;
      }
      it = o.boxes.emplace(box->title, box).first;
    }
    Box* box = it->second;
    if (box->waiting.size() < kMaxWaiting) {
      box->waiting.push_back(Letter{std::move(send), std::move(done)});
      o.wake.notify_all();
      return true;
    }
    dropped = ++box->dropped;
  }
  // The window has not taken its last messages for a while: it is hung or gone.
  if (dropped == 1 || dropped % 100 == 0)
    plat::LdLogWriter::Printf(kMailSource, __LINE__, 5,
                              "%s()-#%d: [%.*s] does not take its messages: %zu wait, %llu dropped so far\n",
                              "peermail::Queue", __LINE__, static_cast<int>(title.size()), title.data(), kMaxWaiting,
                              static_cast<unsigned long long>(dropped));
  if (done) done(false);
  return false;
}

bool Post(std::string_view title, uint32_t msg, uint64_t wParam, int64_t lParam, DoneFn done) {
  return Queue(
      title, [=](plat::Hwnd w) { return w != 0 && plat::PostMessage(w, msg, wParam, lParam); }, std::move(done));
}

bool Send(std::string_view title, uint32_t msg, uint64_t wParam, int64_t lParam, DoneFn done) {
  return Queue(
      title, [=](plat::Hwnd w) { return w != 0 && plat::SendMessage(w, msg, wParam, lParam); }, std::move(done));
}

bool CopyData(std::string_view title, uint64_t dwData, std::vector<uint8_t> block, DoneFn done) {
  auto data = std::make_shared<std::vector<uint8_t>>(std::move(block));
  return Queue(
      title,
      [dwData, data](plat::Hwnd w) { return w != 0 && plat::SendCopyData(w, 0, dwData, data->data(), data->size()); },
      std::move(done));
}

bool Flush(int ms) {
  Post_& o = Office();
  std::unique_lock<std::mutex> g(o.lock);
  return o.idle.wait_for(g, std::chrono::milliseconds(ms), [&o] {
    for (auto& [title, box] : o.boxes)
      if (box->sending || !box->waiting.empty()) return false;
    return true;
  });
}

}  // namespace peermail
