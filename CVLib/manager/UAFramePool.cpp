/*
 * Keeps a set of equally sized frames. TakeFree picks one by its zero hold mask but does not mark
 * it, so the taker must set a hold bit before the next call.
 */
#include "UAFramePool.h"

#include <new>

bool UAFramePool::Fill(int n, int width, int height) {
  Empty();
  try {
    std::vector<std::unique_ptr<UAFrame>> frames;
    for (int i = 0; i < n; ++i) {
      auto f = std::make_unique<UAFrame>();
      if (!UAFrameAllocate(*f, width, height)) return false;
      frames.push_back(std::move(f));
    }
    frames_.swap(frames);
  } catch (const std::bad_alloc&) {
    return false;
  }
  width_ = width;
  height_ = height;
  ready_ = true;
  return true;
}

UAFrame* UAFramePool::TakeFree() {
  for (auto& f : frames_) {
    if (f->hold == 0) return f.get();
  }
  if (!grow_ || !ready_) return nullptr;
  try {
    auto f = std::make_unique<UAFrame>();
    if (!UAFrameAllocate(*f, width_, height_)) return nullptr;
    // Growth moves only the owning pointers, so frames handed out earlier keep their addresses.
    frames_.push_back(std::move(f));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return frames_.back().get();
}

void UAFramePool::ReleaseAll() {
  for (auto& f : frames_) f->hold = 0;
}

void UAFramePool::Empty() {
  frames_.clear();
  ready_ = false;
}
