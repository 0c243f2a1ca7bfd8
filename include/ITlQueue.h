#pragma once
// A request queue shared by the request listeners (producers, on their receive threads) and
// the executer (consumer): implementations must be safe for concurrent Push and Pop.
#include <memory>

#include "ITlObject.h"

class ITlQueue {
 public:
  // Appends an item; the queue owns it from then on. A null item is ignored.
  virtual void Push(std::unique_ptr<ITlObject> item) = 0;
  // Removes and returns the oldest item, null when the queue is empty.
  virtual std::unique_ptr<ITlObject> Pop() = 0;
  virtual ~ITlQueue() = default;
};
