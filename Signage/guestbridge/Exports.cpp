// The three C entry points the signage player's agent calls. Built twice: once as
// guestbridge, once as guestrelay (TL_BRIDGE_RELAY set), each with its own manager.
#include <memory>
#include <mutex>
#include <string_view>

#include "BridgeManager.h"

#define BRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

#ifdef TL_BRIDGE_RELAY
const bridge::Variant& kVariant = bridge::kGuestRelay;
#else
const bridge::Variant& kVariant = bridge::kGuestBridge;
#endif

std::mutex g_lock;
// Shared with calls still waiting for a reply, so a destroy meanwhile can't pull the
// manager from under them; the last holder frees it.
std::shared_ptr<bridge::BridgeManager> g_manager;

// Unloading the library frees a manager that was never destroyed.
struct Unload {
  ~Unload() {
    std::shared_ptr<bridge::BridgeManager> m;
    {
      std::lock_guard<std::mutex> g(g_lock);
      m.swap(g_manager);
    }
  }
} g_unload;

}  // namespace

BRIDGE_EXPORT void InitAppProtocol() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_manager) g_manager = std::make_shared<bridge::BridgeManager>(kVariant);
}

// info: UTF-8 text, or null for none. -1 before InitAppProtocol.
BRIDGE_EXPORT int SendAppProtocol(int type, int command, const char* info) {
  std::shared_ptr<bridge::BridgeManager> m;
  {
    std::lock_guard<std::mutex> g(g_lock);
    m = g_manager;
  }
  if (!m) return -1;
  return m->Send(type, command, info != nullptr ? std::string_view(info) : std::string_view());
}

BRIDGE_EXPORT void DestroyAppProtocol() {
  std::shared_ptr<bridge::BridgeManager> m;
  {
    std::lock_guard<std::mutex> g(g_lock);
    m.swap(g_manager);
  }
}
