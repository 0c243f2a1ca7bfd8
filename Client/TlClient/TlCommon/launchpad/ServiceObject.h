#pragma once
// A one-shot job for the worker pool; it carries all its data in its derived class.
class ServiceObject {
 public:
  virtual ~ServiceObject() = default;
  virtual bool DoProcess(void* context) = 0;
  bool DelegateProcess(void* context) { return DoProcess(context); }
};
