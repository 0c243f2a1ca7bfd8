/*
 * Turns datagrams and window blocks into AgentObject requests on the queue that GetDataQueue
 * returns. A datagram must come from the configured server, carry a 0x1000-range id and have a
 * body that parses, and it enters the queue under a limit. A window block is either a relayed
 * command, queued with a copy of its bytes, or a wall message, of which only the id is queued.
 * SetControlServerInfo has to come first: until then the stored address is empty and matches no
 * sender, so the UDP road drops everything.
 */
#include "AgentReqListener.h"

#include <pipepost/IPCHandler.h>
#include <wireparse/MessageControl.h>
#include <wireparse/TiloraParser.h>

#include "AgentLog.h"
#include "AgentObject.h"
#include "AgentQueue.h"
#include "IpcDataType.h"

namespace {

constexpr const char* kListenerSource = ".\\AgentReqListener";
constexpr size_t kServerAddrChars = 15;  // an IPv4 text

// Wall messages the request window takes: 0x0000-0x2FFF, 0x4000-0x6FFF and the two
// edit-mode notices.
bool IsAcceptedWindowId(uint16_t id) {
  // Bit 15 set refuses an id, and so do bits 12 and 13 set together. 0x1002 passes because bit 13
  // is clear, 0x7000 fails, and 0x3001 would fail too if it were not named.
  bool b12 = (id & 0x1000) != 0, b13 = (id & 0x2000) != 0, b15 = (id & 0x8000) != 0;
  return (!b12 && !b15) || (!b13 && !b15) || id == 0x3001 || id == 0x3002;
}

}  // namespace

AgentReqListener::~AgentReqListener() {
  // The window's callback captures this object, so the window goes before the members that
  // callback uses.
  DestroyRequestWindow();
  for (auto* server : {&m_pUdpUnicastSvr, &m_pUdpMulticastSvr}) {
    if (!*server) continue;
    (*server)->SetServiceHandler(nullptr);
    (*server)->Stop();
    server->reset();
  }
}

bool AgentReqListener::SetControlServerInfo(std::string_view address, int port) {
  // Seven characters is the shortest dotted IPv4 text, such as 1.2.3.4. A refused call leaves the
  // previous address and port in force.
  if (address.size() < 7 || port <= 0) return false;
  std::lock_guard<std::mutex> g(m_serverLock);
  m_serverAddr = std::string(address.substr(0, kServerAddrChars));
  m_controlPort = port;
  return true;
}

std::string AgentReqListener::ServerAddress() const {
  // Returns a copy made under the lock, since a receive thread compares it while another thread
  // may be setting a new address.
  std::lock_guard<std::mutex> g(m_serverLock);
  return m_serverAddr;
}

bool AgentReqListener::CreateRequestWindow(plat::EventLoop* loop) {
  // A repeated call keeps the existing window and the loop it was created with; the new loop
  // argument is then ignored.
  if (m_window) return true;
  // The bus refuses peers of another user before a block gets here.
  m_window = plat::BusWindow::Create(
      kAgentRequestWindowTitle,
      [this](const plat::WindowMessage& msg) -> int64_t {
        if (msg.msg != plat::kWmCopyData) return 0;
        return OnCopyData(msg) ? 1 : 0;
      },
      loop);
  return m_window != nullptr;
}

void AgentReqListener::DestroyRequestWindow() { m_window.reset(); }

plat::Hwnd AgentReqListener::GetRequestHwnd() const { return m_window ? m_window->GetHwnd() : 0; }

int AgentReqListener::GetUnicastPort() const { return m_pUdpUnicastSvr ? m_pUdpUnicastSvr->GetLocalPort() : 0; }

bool AgentReqListener::ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int) {
  const char* fn = "AgentReqListener::ServiceHandler";
  if (senderAddr.empty()) return false;
  // Only the wall server is listened to; anyone else is dropped without a word (the
  // silence ticks with sender "0.0.0.0" end here too).
  if (senderAddr != ServerAddress()) return false;
  if (data == nullptr || len <= 0) return false;
  MessageControl mc;
  uint16_t id = mc.SetMessageData(data, len);
  // 0xFFFF would fail the range test anyway; it is tested by itself to choose the log text. 0x1004
  // passes, 0x2004 does not.
  if (id == 0xFFFF || (id & 0xF000) != 0x1000) {
    plat::DebugPrintf("%s()-#%d: drop datagram of %d bytes from the wall server: %s\n", fn, __LINE__, len,
                      id == 0xFFFF ? "not a wall message" : "not a wall request id");
    return false;
  }
  ITlQueue* queue = GetDataQueue();
  if (queue == nullptr) return false;
  std::unique_ptr<AgentObject> req;
  // A message without a body is queued with a null parser, so whoever handles the request must
  // check GetParser.
  if (mc.GetBodyLength() > 0) {
    auto parser = std::make_unique<TiloraParser>();
    if (!mc.Parse(parser.get())) {
      plat::DebugPrintf("%s()-#%d: drop 0x%04x from the wall server: body does not parse\n", fn, __LINE__, id);
      return false;
    }
    AGENT_LOG(LDLOG_LEVEL_TRACE, kListenerSource, fn, "AgentObject Construction.\n");
    req = std::make_unique<AgentObject>(id, std::move(parser));
  } else {
    req = std::make_unique<AgentObject>(id);
  }
  // The limit exists only on AgentQueue; another ITlQueue takes the request without one. With 100
  // requests waiting, the next is deleted here and false is returned.
  if (auto* bounded = dynamic_cast<AgentQueue*>(queue)) {
    if (!bounded->PushBounded(std::move(req), kMaxQueuedServerRequests)) {
      AGENT_LOG(LDLOG_LEVEL_ERROR, kListenerSource, fn, "Request queue full: request 0x%04X from the wall server dropped\n", id);
      return false;
    }
    return true;
  }
  queue->Push(std::move(req));
  return true;
}

bool AgentReqListener::OnCopyData(const plat::WindowMessage& msg) {
  const char* fn = "AgentReqListener::OnCopyData";
  IPCHandler ipc;
  if (!ipc.Open(GetRequestHwnd(), static_cast<plat::Hwnd>(msg.wParam), &msg)) return false;
  const uint8_t* data = nullptr;
  int len = 0;
  // An empty block is valid, even with a null pointer; only a null pointer with a positive length
  // is refused. Each exit from here on closes the handler.
  if (!ipc.Receive(&data, &len) || len < 0 || (data == nullptr && len > 0)) {
    ipc.Close();
    return false;
  }
  ITlQueue* queue = GetDataQueue();
  uint64_t code = msg.dwData;
  if (code >= kSignageCodeFirst && code <= kSignageCodeLast) {
    if (IsLoggedSignageCode(code))
      AGENT_LOG(LDLOG_LEVEL_TRACE, kListenerSource, fn, "CORVEX MESSAGE RECEIVED [%d][%s]\n", static_cast<int>(code),
                IpcDataTypeName(code));
    // The playlist command is relayed as one fixed-size block: any other size cannot be it.
    if (code == DT_KSGN2KTLR_SCHEDULE_PUBLISH_PLAYLIST && static_cast<size_t>(len) != kPlaylistBlockSize) {
      AGENT_LOG(LDLOG_LEVEL_ERROR, kListenerSource, fn, "drop playlist block of %d bytes: it must be %zu\n", len,
                kPlaylistBlockSize);
      ipc.Close();
      return false;
    }
    if (queue != nullptr)
      queue->Push(std::make_unique<AgentObject>(static_cast<uint16_t>(code), std::vector<uint8_t>(data, data + len)));
    ipc.Close();
    return true;
  }
  // Codes outside the signage range are read as wall messages. Any body is ignored and the request
  // carries the id alone, through the unbounded Push.
  MessageControl mc;
  uint16_t id = mc.SetMessageData(data, len);
  bool taken = id != 0xFFFF && IsAcceptedWindowId(id) && queue != nullptr;
  if (taken) queue->Push(std::make_unique<AgentObject>(id));
  ipc.Close();
  return taken;
}
