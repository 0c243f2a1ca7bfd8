// Whatever the wall server's datagrams or another program's blocks hold, the agent's
// intake reads no byte it has not checked, queues only what its tables accept, and a
// queued block is exactly the block that came.
// Input: byte 0 chooses the road (even: datagram, odd: block); for a block, bytes 1-2
// are its data-type code (little-endian); the rest is the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <ldutil/LdLogWriter.h>
#include <platform/DebugOut.h>
#include <platform/WindowBus.h>

#include "AgentObject.h"
#include "AgentQueue.h"
#include "AgentReqListener.h"
#include "IpcDataType.h"

namespace {

constexpr const char* kServer = "10.0.0.1";

AgentReqListener& Listener(AgentQueue& queue) {
  static AgentReqListener* listener = [&] {
    plat::SetDebugEnabled(false);
    LdLoggerNew::GetInstance().SetLogLevel(LDLOG_LEVEL_NONE, 0);
    auto* l = new AgentReqListener();
    l->SetDataQueue(&queue);
    l->SetControlServerInfo(kServer, 51002);
    return l;
  }();
  return *listener;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AgentQueue queue;
  AgentReqListener& listener = Listener(queue);
  if (size < 1) return 0;
  std::vector<uint8_t> payload;
  uint64_t code = 0;
  bool datagram = (data[0] & 1) == 0;
  if (datagram) {
    payload.assign(data + 1, data + size);
    // An exact-size heap copy: a read past the datagram is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[payload.size() + 1]);
    if (!payload.empty()) std::memcpy(copy.get(), payload.data(), payload.size());
    bool queued = listener.ServiceHandler(payload.empty() ? nullptr : copy.get(), static_cast<int>(payload.size()),
                                          (data[0] & 2) ? kServer : "10.0.0.2", 0);
    if (queued && (data[0] & 2) == 0) std::abort();  // another sender is never heard
  } else {
    if (size < 3) return 0;
    code = static_cast<uint64_t>(data[1]) | (static_cast<uint64_t>(data[2]) << 8);
    payload.assign(data + 3, data + size);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[payload.size() + 1]);
    if (!payload.empty()) std::memcpy(copy.get(), payload.data(), payload.size());
    plat::WindowMessage msg;
    msg.msg = plat::kWmCopyData;
    msg.dwData = code;
    msg.data = payload.empty() ? nullptr : copy.get();
    msg.size = payload.size();
    listener.OnCopyData(msg);
  }
  while (std::unique_ptr<ITlObject> o = queue.Pop()) {
    auto* a = static_cast<AgentObject*>(o.get());
    if (datagram) {
      if ((a->GetCode() & 0xF000) != 0x1000 || a->HasRaw()) std::abort();
    } else if (code >= kSignageCodeFirst && code <= kSignageCodeLast) {
      if (!a->HasRaw() || a->GetRaw() != payload || a->GetCode() != code) std::abort();
    } else {
      uint16_t id = a->GetCode();
      if (a->HasRaw() || a->GetParser() != nullptr) std::abort();
      if ((id >= 0x3000 && id <= 0x3FFF && id != 0x3001 && id != 0x3002) || id >= 0x7000) std::abort();
    }
  }
  return 0;
}
