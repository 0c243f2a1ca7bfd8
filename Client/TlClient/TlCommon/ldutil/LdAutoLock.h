#pragma once
// Holds a lock for the life of the object (the callers' critical sections are recursive).
#include <mutex>

class LdAutoLock {
 public:
  explicit LdAutoLock(std::recursive_mutex& lock) : m_lock(lock) { m_lock.lock(); }
  ~LdAutoLock() { m_lock.unlock(); }
  LdAutoLock(const LdAutoLock&) = delete;
  LdAutoLock& operator=(const LdAutoLock&) = delete;

 private:
  std::recursive_mutex& m_lock;
};
