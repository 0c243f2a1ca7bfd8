#include "PlayerCommands.h"

#include <hostkit/NetworkMgr.h>
#include <pipepost/IPCHandler.h>
#include <platform/DebugOut.h>
#include <wireparse/MessageControl.h>
#include <wireparse/WatcherParser.h>

bool PlayerHeartbeatReq::DoProcess(void*) {
  NetworkMgr net;
  std::vector<uint8_t> node;
  if (net.GetNodeID(&node) != 1 || node.empty()) return false;
  node.resize(6, 0);
  WatcherParser parser;
  if (!parser.SetHeartbeatResponse(kHeartbeatAppName)) return false;
  MessageControl mc;
  if (!mc.SetMessageHeader(node.data(), 2, 2, WatcherParser::kHeartbeatResponse)) return false;
  std::vector<uint8_t> message;
  uint16_t length = 0;
  if (!mc.GetContent(message, length, &parser)) return false;
  std::string ip;
  if (!net.GetLocalIpAddress(&ip)) return false;
  IPCHandler ipc;
  if (!ipc.Open(0, kAgentRequestWindowTitle, DT_HEARTBEAT_PLAYER)) return false;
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
