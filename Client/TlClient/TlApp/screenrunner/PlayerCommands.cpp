#include "PlayerCommands.h"

#include <hostkit/NetworkMgr.h>
#include <pipepost/IPCHandler.h>
#include <platform/DebugOut.h>
#include <wireparse/MessageControl.h>
#include <wireparse/WatcherParser.h>

bool PlayerHeartbeatReq::DoProcess(void*) {
  NetworkMgr net;
  std::vector<uint8_t> node;
  if (net.GetNodeID(&node) != 1 || node.empty()) {
    TL_DBG("no node id: no heartbeat response\n");
    return false;
  }
  node.resize(6, 0);
  WatcherParser parser;
  if (!parser.SetHeartbeatResponse(kHeartbeatAppName)) return false;
  MessageControl mc;
  if (!mc.SetMessageHeader(node.data(), 2, 2, WatcherParser::kHeartbeatResponse)) return false;
  std::vector<uint8_t> message;
  uint16_t length = 0;
  if (!mc.GetContent(message, length, &parser)) return false;
  // Any adapter's address will do: it is only checked, not used.
  bool hasAddress = false;
  for (const NetAdapter& a : NetworkMgr::ListAdapters())
    for (const std::string& ip : a.ipv4)
      if (ip.rfind("127.", 0) != 0) hasAddress = true;
  if (!hasAddress) {
    TL_DBG("no local address: no heartbeat response\n");
    return false;
  }
  IPCHandler ipc;
  if (!ipc.Open(0, kAgentRequestWindowTitle, DT_HEARTBEAT_PLAYER)) {
    TL_DBG("no window [%s]: no heartbeat response\n", kAgentRequestWindowTitle);
    return false;
  }
  bool sent = ipc.Send(message.data(), length);
  ipc.Close();
  return sent;
}

bool ConfigUpdate::DoProcess(void*) {
  if (m_window == nullptr) return false;
  if (!m_window->ReloadConfig()) {
    TL_DBG("configuration reload failed; the running components keep their settings\n");
    return false;
  }
  return m_window->ApplyChangedConfig();
}
