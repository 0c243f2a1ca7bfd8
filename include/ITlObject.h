#pragma once
// A queued request: a concrete subclass that the consumer recognises.

class ITlObject {
 public:
  virtual ~ITlObject() = default;
};
