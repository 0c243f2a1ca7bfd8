#pragma once
// Blocks of one size kept for reuse by the layout tree's most numerous large objects. A
// layout makes hundreds of them at once and frees them together when its content goes; the
// general allocator's path for blocks this large costs more than reading them from the
// file. Freed blocks are kept, up to kKeep of a size, for the next layout; any thread may
// take or give one. The address checker sees every block come from and go back to the
// general allocator, so a use after free still shows.
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define TL_RT_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TL_RT_POOL_OFF 1
#endif
#endif

template <size_t Size>
class RtBlockPool {
 public:
  static constexpr size_t kKeep = 1024;

  static void* Take() {
#ifndef TL_RT_POOL_OFF
    State& s = state;
    s.Lock();
    if (Free* f = s.head) {
      s.head = f->next;
      --s.count;
      s.Unlock();
      return f;
    }
    s.Unlock();
#endif
    return ::operator new(Size);
  }

  static void Give(void* p) {
    if (!p) return;
#ifndef TL_RT_POOL_OFF
    State& s = state;
    s.Lock();
    if (s.count < kKeep) {
      Free* f = static_cast<Free*>(p);
      f->next = s.head;
      s.head = f;
      ++s.count;
      s.Unlock();
      return;
    }
    s.Unlock();
#endif
    ::operator delete(p);
  }

 private:
  struct Free {
    Free* next;
  };
  static_assert(Size >= sizeof(Free));
  // Plain members only: the pool stays usable while other statics are destroyed at exit
  // (the blocks it holds then go with the process).
  struct State {
    std::atomic<bool> busy{false};
    Free* head = nullptr;
    size_t count = 0;
    void Lock() {
      while (busy.exchange(true, std::memory_order_acquire))
        while (busy.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    void Unlock() { busy.store(false, std::memory_order_release); }
  };
  static inline State state;
};

// Class-wide new and delete through the pool, for a class whose objects are exactly Size
// bytes; a derived class of another size goes to the general allocator.
#define RT_POOLED_CLASS(Class)                                                     \
  static void* operator new(size_t n) {                                           \
    return n == sizeof(Class) ? RtBlockPool<sizeof(Class)>::Take() : ::operator new(n); \
  }                                                                                \
  static void operator delete(void* p, size_t n) {                                \
    if (n == sizeof(Class))                                                        \
      RtBlockPool<sizeof(Class)>::Give(p);                                         \
    else                                                                           \
      ::operator delete(p);                                                        \
  }

// An allocator that takes room for exactly N elements from the pool (the room a list
// reserves for its usual few) and any other amount from the general allocator.
template <class T, size_t N>
struct RtPoolAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = RtPoolAllocator<U, N>;
  };
  RtPoolAllocator() = default;
  template <class U>
  RtPoolAllocator(const RtPoolAllocator<U, N>&) {}
  T* allocate(size_t n) {
    if (n == N) return static_cast<T*>(RtBlockPool<N * sizeof(T)>::Take());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (n == N)
      RtBlockPool<N * sizeof(T)>::Give(p);
    else
      std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const RtPoolAllocator<U, N>&) const {
    return true;
  }
};
