#pragma once
// A named block of memory shared between programs, with a lock of the same name that
// its users take themselves.
#include <semaphore.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <pipepost/IPCHandler.h>

class SharedMemory {
 public:
  // Page protections of the calling form.
  static constexpr unsigned long kPageReadOnly = 0x02;
  static constexpr unsigned long kPageReadWrite = 0x04;
  static constexpr unsigned long kFileMapAllAccess = 0xF001F;
  static constexpr unsigned long kFileMapRead = 0x04;

  SharedMemory() = default;
  virtual ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Creates (or opens) the block and its lock; false for an empty name or a failure.
  bool Create(std::string_view name, unsigned long protection, unsigned long size);
  // Copies data to the start of the block: 0, or -1 for null data, a length of 0 or
  // less, above the size, or a block that can't be written.
  int Write(const char* data, int len);
  // Lets go of the block; the last of its holders takes its name and its lock's name
  // away.
  void Close();

  unsigned long GetSize() const { return size_; }
  unsigned long GetViewAccess() const { return viewAccess_; }
  // The shared-memory object's system name for a block name (for other programs).
  static std::string SystemName(std::string_view name);

 private:
  // Close, then the error number as the last error; false.
  bool Fail(int err);

  sem_t* mutex_ = nullptr;            // the named lock; sem_close'd by Close
  pipepost_detail::OwnedFd mapping_;  // holds a shared lock while this is a holder
  std::string shmName_;
  std::string mutexName_;
  unsigned long size_ = 0;
  unsigned long viewAccess_ = 0;
};
