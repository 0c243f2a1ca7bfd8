// Decoded frames reused from pass to pass; a frame is free when its hold mask is 0.
#pragma once

#include <memory>
#include <vector>

#include "UAUtil.h"

class UAFramePool {
 public:
  // Frees what is held and allocates n frames, all or none.
  bool Fill(int n, int width, int height);
  // The first free frame, else a new one at the end when the pool may grow, else null.
  UAFrame* TakeFree();
  void ReleaseAll();
  void Empty();
  bool Ready() const { return ready_; }
  int Count() const { return static_cast<int>(frames_.size()); }

 private:
  bool ready_ = false;
  bool grow_ = true;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::unique_ptr<UAFrame>> frames_;
};
