/*
 * Turns incoming messages into PlayerObject requests and pushes them to the data queue.
 * ServiceHandler takes datagrams and marks them as the network's; OnCopyData takes blocks sent to
 * the request window and leaves them on the agent's road. Both pick a parser by message id and
 * hand the parsed body over in a PlayerPayload, whose ownership goes to the queue. The two accept
 * different sets of ids, so a new message has to be added to each road that should take it.
 */
#include "PlayerReqListener.h"

#include <pipepost/IPCHandler.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <wireparse/MessageControl.h>

#include "PlayerObject.h"

namespace {

constexpr const char* kSource = "screenrunner";

bool InSignageRange(uint64_t code) { return code >= kSignageCodeFirst && code <= kSignageCodeLast; }

}  // namespace

PlayerReqListener::~PlayerReqListener() { DestroyRequestWindow(); }

bool PlayerReqListener::CreateRequestWindow(plat::EventLoop* loop) {
  if (m_window) return true;
  m_hwnd.store(plat::HwndOfTitle(kPlayerRequestWindowTitle));
  m_window = plat::BusWindow::Create(
      kPlayerRequestWindowTitle,
      [this](const plat::WindowMessage& msg) -> int64_t {
        if (msg.msg != plat::kWmCopyData) return 0;
        return OnCopyData(msg) ? 1 : 0;
      },
      loop);
  // Takes back the handle stored before Create, so GetRequestHwnd gives 0 when there is no window.
  if (!m_window) m_hwnd.store(0);
  return m_window != nullptr;
}

void PlayerReqListener::DestroyRequestWindow() {
  // The window goes first, because its handler opens each block with m_hwnd; the handle is cleared
  // once no window is left to use it.
  m_window.reset();
  m_hwnd.store(0);
}

plat::Hwnd PlayerReqListener::GetRequestHwnd() const { return m_hwnd.load(); }

// Returns false on every path, also after a push, so the result does not tell whether the datagram
// was taken.
bool PlayerReqListener::ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int senderPort) {
  if (data == nullptr || len <= 0) return false;
  ITlQueue* queue = GetDataQueue();
  MessageControl mc;
  uint16_t id = mc.SetMessageData(data, len);
  if (id == 0xFFFF) {
    plat::DebugPrintf("%s()-#%d: drop datagram of %d bytes from %.*s:%d: not a wall message\n",
                      "PlayerReqListener::ServiceHandler", __LINE__, len, static_cast<int>(senderAddr.size()),
                      senderAddr.data(), senderPort);
    return false;
  }
  if (queue == nullptr) return false;
  auto payload = std::make_unique<PlayerPayload>();
  // Edit mode is switched for the whole wall and kept across restarts: say who asked.
  if (id == 0x3001 || id == 0x3002)
    plat::LdLogWriter::Printf(kSource, __LINE__, 5, "%s()-#%d: 0x%04x (%s mode) from %.*s:%d\n",
                              "PlayerReqListener::ServiceHandler", __LINE__, id, id == 0x3001 ? "edit" : "play",
                              static_cast<int>(senderAddr.size()), senderAddr.data(), senderPort);
  // The id picks the parser: 0x3003 goes to the scene-control parser, 0x1010 to the Tilora parser,
  // 0x3101 carries no body. An id such as 0x5001, which the request window accepts, is dropped
  // here.
  if (id >= 0x3001 && id <= 0x3005) {
    auto parser = std::make_unique<SceneCtrlParser>();
    if (mc.Parse(parser.get())) payload->sceneCtrl = std::move(parser);
  } else if (id >= 0x1000 && id <= 0x1FFF) {
    auto parser = std::make_unique<TiloraParser>();
    if (mc.Parse(parser.get())) payload->tilora = std::move(parser);
  } else if (id == 0x3101 || id == 0x3102) {
    payload.reset();
  } else {
    plat::DebugPrintf("%s()-#%d: drop 0x%04x from %.*s:%d: not taken on this port\n",
                      "PlayerReqListener::ServiceHandler", __LINE__, id, static_cast<int>(senderAddr.size()),
                      senderAddr.data(), senderPort);
    return false;
  }
  // A body that did not parse leaves both members empty. The request is still queued, with a null
  // payload, so whoever takes it must test for null.
  if (payload && !payload->sceneCtrl && !payload->tilora) payload.reset();
  queue->Push(std::make_unique<PlayerObject>(id, std::move(payload), PlayerObject::Road::Network));
  return false;
}

// False only when the channel cannot be opened. After that each path closes it and returns true,
// also for a block that is dropped, so true does not mean that a request was queued.
bool PlayerReqListener::OnCopyData(const plat::WindowMessage& msg) {
  IPCHandler ipc;
  if (!ipc.Open(GetRequestHwnd(), static_cast<plat::Hwnd>(msg.wParam), &msg)) return false;
  const uint8_t* data = nullptr;
  int len = 0;
  if (!ipc.Receive(&data, &len) || data == nullptr || len < 0) {
    ipc.Close();
    return true;
  }
  ITlQueue* queue = GetDataQueue();
  uint64_t code = msg.dwData;
  // Inside this range the window message's own code becomes the request type. Outside it the code
  // is ignored and the id is read from the block's header.
  if (InSignageRange(code)) {
    auto payload = std::make_unique<PlayerPayload>();
    if (code == DT_KSGN2KTLR_SCHEDULE_PUBLISH_PLAYLIST) {
      plat::LdLogWriter::Printf(kSource, __LINE__, 5, "%s()-#%d: DT_KSGN2KTLR_SCHEDULE_PUBLISH_PLAYLIST\n",
                                "PlayerReqListener::OnCopyData", __LINE__);
      // The playlist record is read whole later: a shorter block cannot hold it.
      if (static_cast<size_t>(len) < kLmMsgScheduleObjSize) {
        plat::LdLogWriter::Printf(kSource, __LINE__, 5, "%s()-#%d: drop playlist block of %d bytes: shorter than its record\n",
                                  "PlayerReqListener::OnCopyData", __LINE__, len);
        ipc.Close();
        return true;
      }
      // Copied before the channel closes, so the queued request does not depend on the received
      // buffer.
      payload->raw.assign(data, data + len);
    } else {
      auto corvex = std::make_unique<CorvexMessageControl>();
      if (corvex->SetCorvexMessageData(data, static_cast<size_t>(len)) < 0) {
        plat::DebugPrintf("%s()-#%d: drop %u block of %d bytes: bad server message\n", "PlayerReqListener::OnCopyData",
                          __LINE__, static_cast<unsigned>(code), len);
        ipc.Close();
        return true;
      }
      payload->corvex = std::move(corvex);
    }
    // The type is cut to its low 16 bits by PlayerObject, so the consumer compares against that.
    if (queue != nullptr) queue->Push(std::make_unique<PlayerObject>(static_cast<uint32_t>(code), std::move(payload)));
    ipc.Close();
    return true;
  }
  MessageControl mc;
  uint16_t id = mc.SetMessageData(data, len);
  if (id == 0xFFFF || queue == nullptr) {
    ipc.Close();
    return true;
  }
  std::unique_ptr<PlayerPayload> payload;
  switch (id) {
    case 0x1010:
    case 0x1011: {
      auto parser = std::make_unique<TiloraParser>();
      // Stricter than the datagram road: a body that does not parse drops the whole request.
      if (!mc.Parse(parser.get())) {
        plat::DebugPrintf("%s()-#%d: drop 0x%04x: body does not parse\n", "PlayerReqListener::OnCopyData", __LINE__, id);
        ipc.Close();
        return true;
      }
      payload = std::make_unique<PlayerPayload>();
      payload->tilora = std::move(parser);
      break;
    }
    // These ids are queued by id alone with a null payload, even if the block had a body.
    case 0x1013:
    case 0x3001:
    case 0x3002:
    case 0x5001:
    case 0x6001:
      break;
    default:
      ipc.Close();
      return true;
  }
  queue->Push(std::make_unique<PlayerObject>(id, std::move(payload)));
  ipc.Close();
  return true;
}
