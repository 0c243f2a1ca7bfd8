#pragma once
// A request queue as the programs keep one: a list under a lock.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ITlQueue.h"

namespace tltest {

// A request carrying one datagram and its sender.
struct DatagramRequest : ITlObject {
  std::vector<uint8_t> data;
  std::string sender;
  int port = 0;
};

class TestQueue : public ITlQueue {
 public:
  void Push(std::unique_ptr<ITlObject> item) override {
    if (!item) return;
    std::lock_guard<std::mutex> l(m_);
    q_.push_back(std::move(item));
  }
  std::unique_ptr<ITlObject> Pop() override {
    std::lock_guard<std::mutex> l(m_);
    if (q_.empty()) return nullptr;
    auto item = std::move(q_.front());
    q_.pop_front();
    return item;
  }

 private:
  std::mutex m_;
  std::deque<std::unique_ptr<ITlObject>> q_;
};

}  // namespace tltest
