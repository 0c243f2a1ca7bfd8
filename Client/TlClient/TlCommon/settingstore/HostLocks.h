#pragma once
// The three locks the layout model borrows from its host program. The wall player
// owns them for its whole run and registers them at start, before any layout is read;
// every other process (the agent, tests) gets a process-wide default set. A lock is
// never null and each one is re-entrant for the thread that holds it.
//
// Order when two are held: media contents before media sources; the scenes lock is
// never held together with another.
#include <mutex>

enum class HostLockId {
  kScenes = 0,         // scene list of a content
  kMediaContents = 1,  // media-contents groups of a content
  kMediaSources = 2,   // media sources of one media-contents group
};

class HostLocks {
 public:
  // The lock in force for id. Hold the returned reference for the unlock
  // (std::lock_guard / std::unique_lock do), since a later Register changes what
  // later calls return.
  static std::recursive_mutex& Get(HostLockId id);
  static std::recursive_mutex& Scenes() { return Get(HostLockId::kScenes); }
  static std::recursive_mutex& MediaContents() { return Get(HostLockId::kMediaContents); }
  static std::recursive_mutex& MediaSources() { return Get(HostLockId::kMediaSources); }

  // The host hands over its own locks; they must outlive every user of the layout
  // model (the player's application object does: they live until the process ends).
  static void Register(std::recursive_mutex& scenes, std::recursive_mutex& mediaContents,
                       std::recursive_mutex& mediaSources);
  // Back to the process-wide defaults (tests).
  static void Reset();
};
