/*
 * Helpers for the agent's jobs: they locate the configuration file, build and send window blocks
 * and server reports, and read and write the play state byte by byte. The configuration file's
 * name is process-wide state with a lock of its own, separate from AgentConfigFileLock, which
 * callers hold around a whole file sequence. The play state accessors fix the byte order
 * themselves, so the record does not depend on struct layout. Sending functions open their own
 * connection and close it before returning.
 */
#include "AgentSupport.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <hostkit/NetworkMgr.h>
#include <pipepost/IPCHandler.h>
#include <platform/Bytes.h>
#include <platform/DebugOut.h>
#include <platform/Text.h>
#include <platform/Time.h>
#include <settingstore/CConfigManager.h>
#include <sockhub/NetTcpCommClient.h>
#include <wireparse/MessageControl.h>
#include <wireparse/TiloraParser.h>

namespace {

constexpr const char* kFileName = "tilora.cfg";

struct ConfigFileName {
  std::mutex lock;
  std::string valueName;
  std::string prefix;
};

ConfigFileName& FileName() {
  static ConfigFileName n;
  return n;
}

}  // namespace

void SetAgentConfigFile(std::string_view valueName, std::string_view prefix) {
  ConfigFileName& n = FileName();
  std::lock_guard<std::mutex> g(n.lock);
  n.valueName = std::string(valueName);
  n.prefix = std::string(prefix);
}

bool OpenAgentConfigFile(CConfigManager& cm) {
  std::string name, prefix;
  {
    // The names are copied out so that this lock is not held while the file is opened.
    ConfigFileName& n = FileName();
    std::lock_guard<std::mutex> g(n.lock);
    name = n.valueName;
    prefix = n.prefix;
  }
  // A prefix counts only together with a value name: prefix "wall" opens wall_tilora.cfg, while a
  // prefix alone falls through to the plain name.
  if (!name.empty() && !prefix.empty()) return cm.Open(prefix + "_" + kFileName, name) != 0;
  if (!name.empty()) return cm.Open(kFileName, name) != 0;
  return cm.Open(kFileName) != 0;
}

std::mutex& AgentConfigFileLock() {
  static std::mutex m;
  return m;
}

bool GetAgentNodeId(NodeId& id, std::string_view ip) {
  NetworkMgr net;
  std::vector<uint8_t> mac;
  // Fewer than six bytes counts as no node id and leaves the caller's id untouched; a longer
  // address is cut to its first six.
  if (net.GetNodeID(&mac, ip) != 1 || mac.size() < id.size()) return false;
  std::memcpy(id.data(), mac.data(), id.size());
  return true;
}

std::array<uint8_t, _MessageHeader::kSize + 1> BuildNotice(const NodeId& node, uint16_t id) {
  _MessageHeader h;
  h.magic = kQRTASignature;
  h.major = 2;
  h.minor = 0;
  h.nodeId = node;
  h.messageId = id;
  h.bodyLength = 0;
  h.SetFileTime(plat::LocalFileTimeNow());
  // Zero-filled, so the byte after the copied header is already the trailing zero.
  std::array<uint8_t, _MessageHeader::kSize + 1> out{};
  plat::ByteWriter w;
  h.Write(w);
  std::memcpy(out.data(), w.data().data(), _MessageHeader::kSize);
  return out;
}

bool SendToWindow(std::string_view title, int dataType, const void* data, int len, int tries, int pauseMs,
                  bool* found) {
  IPCHandler ipc;
  bool open = false;
  for (int i = 0; i < tries && !open; ++i) {
    open = ipc.Open(0, title, dataType);
    // No pause follows the last look: 5 tries at 1000 ms wait 4 seconds at most. Only opening is
    // repeated, never a failed send; found lets the caller tell the two failures apart.
    if (!open && i + 1 < tries) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  if (found != nullptr) *found = open;
  if (!open) return false;
  bool sent = ipc.Send(data, len);
  ipc.Close();
  return sent;
}

std::string AgentPlayState::Id(size_t offset) const {
  std::u16string s;
  // Reads at most 36 units, low byte first, and stops at the first zero, so a field lacking its
  // terminator cannot run into the next one.
  for (size_t i = 0; i + 1 < kIdUnits; ++i) {
    char16_t c = static_cast<char16_t>(bytes[offset + 2 * i] | (bytes[offset + 2 * i + 1] << 8));
    if (c == 0) break;
    s.push_back(c);
  }
  return plat::Utf16ToUtf8(s);
}

void AgentPlayState::SetId(size_t offset, std::string_view id) {
  std::u16string s = plat::Utf8ToUtf16(id);
  // The whole 74-byte field is cleared first, so a shorter id leaves no tail of the old one. The
  // loop stops at 36 units, which keeps the terminator; a 36-character idle id just fits.
  std::memset(bytes.data() + offset, 0, 2 * kIdUnits);
  for (size_t i = 0; i < s.size() && i + 1 < kIdUnits; ++i) {
    bytes[offset + 2 * i] = static_cast<uint8_t>(s[i] & 0xFF);
    bytes[offset + 2 * i + 1] = static_cast<uint8_t>(s[i] >> 8);
  }
}

int32_t AgentPlayState::Scene() const {
  // The top byte is widened to unsigned before the shift, because shifting it into the sign bit of
  // an int must be avoided. Four 0xFF bytes give -1.
  uint32_t v = bytes[224] | (bytes[225] << 8) | (bytes[226] << 16) | (static_cast<uint32_t>(bytes[227]) << 24);
  return static_cast<int32_t>(v);
}

void AgentPlayState::SetScene(int32_t scene) {
  uint32_t v = static_cast<uint32_t>(scene);
  for (int i = 0; i < 4; ++i) bytes[224 + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t AgentPlayState::Written() const {
  auto u32 = [this](size_t at) {
    return static_cast<uint64_t>(bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16)) |
           (static_cast<uint64_t>(bytes[at + 3]) << 24);
  };
  // The high half is stored first, but each half is little-endian: 0x01DA000012345678 lies as 00
  // 00 DA 01 at 228 and 78 56 34 12 at 232.
  return (u32(228) << 32) | u32(232);
}

void AgentPlayState::SetWritten(uint64_t ft) {
  for (int i = 0; i < 4; ++i) {
    bytes[228 + i] = static_cast<uint8_t>(ft >> (32 + 8 * i));
    bytes[232 + i] = static_cast<uint8_t>(ft >> (8 * i));
  }
}

void InitPlayStateRecord(AgentPlayState& rec) {
  rec.SetId(0, kIdleScheduleId);
  rec.SetId(74, kIdleContentId);
  rec.SetId(148, kIdleTextId);
  rec.SetScene(-1);
  std::memset(rec.bytes.data() + 228, 0, 8);
  rec.SetIdleMark(0);
}

void SetIdlePlayState(AgentPlayState& rec) {
  // A record already marked idle stays as it is, including its written time.
  if (rec.IdleMark() != 0) return;
  InitPlayStateRecord(rec);
  // Must follow the reset, which clears the mark.
  rec.SetIdleMark(1);
}

ReportOutcome SendServerReport(std::string_view server, int port, uint16_t messageId, std::string_view resultClass,
                               _TlResultStatus status, std::string_view resultId) {
  NodeId node{};
  if (!GetAgentNodeId(node)) return ReportOutcome::kNoNode;
  TiloraParser parser;
  MessageControl mc;
  // The message is built completely before connecting, so a build failure never opens a
  // connection.
  std::vector<uint8_t> msg;
  uint16_t len = 0;
  if (!parser.SetResultStatus(messageId, resultClass, status, {}, resultId, {}) ||
      !mc.SetMessageHeader(node.data(), 2, 2, messageId) || !mc.GetContent(msg, len, &parser))
    return ReportOutcome::kBuildFailed;
  NetTcpCommClient tcp;
  if (!tcp.Connect(server, port, kServerConnectTimeoutMs)) return ReportOutcome::kConnectFailed;
  // A partial send counts as a failure.
  if (tcp.Send(reinterpret_cast<const char*>(msg.data()), len) != len) {
    tcp.Close();
    return ReportOutcome::kSendFailed;
  }
  std::vector<uint8_t> reply;
  // kNoReply means the message was handed over in full but nothing came back, so the server may
  // still have received it.
  bool got = tcp.Receive(reply) > 0;
  tcp.Close();
  return got ? ReportOutcome::kReplied : ReportOutcome::kNoReply;
}
