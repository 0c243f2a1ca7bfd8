/*
 * Turns play, stop and idle requests into wall messages for the player's request window. A public
 * call checks its arguments, builds a Command and hands it to Post, which puts it in the one slot
 * under m_lock, raises the given count and wakes the thread. PollHandler then runs on that thread,
 * empties the slot and sends without holding the lock. The slot is no queue: a command posted
 * before the thread has taken the last one replaces it. Start must have succeeded first, or the
 * calls return false.
 */
#include "PlayerControl.h"

#include <vector>

#include <platform/Text.h>
#include <wireparse/MessageControl.h>
#include <wireparse/TiloraParser.h>

#include "AgentLog.h"
#include "IpcDataType.h"

namespace {
constexpr const char* kPlayerControlSource = ".\\PlayerControl";
constexpr size_t kPlayerBindChars = 15;
// This limit and the two below count UTF-16 units, not bytes, so a UTF-8 string may take more
// bytes than its limit.
constexpr size_t kIdChars = 36;
constexpr size_t kTypeChars = 9;
constexpr size_t kFileChars = 259;
}  // namespace

PlayerControl::~PlayerControl() {
  // The thread calls PollHandler on this object, so it is ended here, while the slot, the lock and
  // the addresses still exist.
  if (m_thread) m_thread->Stop();
  m_thread.reset();
}

// nodeId must point to at least m_nodeId.size() bytes. A running thread picks the new node id up
// with the next command it takes.
bool PlayerControl::SetAddresses(std::string_view bindAddress, const uint8_t* nodeId) {
  if (bindAddress.empty() || nodeId == nullptr) return false;
  std::lock_guard<std::mutex> g(m_lock);
  m_bindAddress = std::string(bindAddress.substr(0, kPlayerBindChars));
  std::copy(nodeId, nodeId + m_nodeId.size(), m_nodeId.begin());
  return true;
}

bool PlayerControl::Start() {
  if (m_thread) return true;
  // Kept in m_thread only once it has started, since the other methods read a non-null m_thread as
  // ready to take commands.
  auto thread = std::make_unique<PollThread>();
  if (!thread->Start(this)) return false;
  m_thread = std::move(thread);
  m_thread->SetPollingTime(-1);
  return true;
}

bool PlayerControl::Post(Command cmd, const uint64_t* seen) {
  if (!m_thread) return false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Compared under the same lock that guards the increment, so no command can slip in between
    // the check and the store. With seen 3 and a count of 4 the play is refused and the newer
    // command stays.
    if (seen != nullptr && *seen != m_given) return false;
    m_pending = std::move(cmd);
    ++m_given;
  }
  return m_thread->WakeUpThread();
}

uint64_t PlayerControl::Given() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_given;
}

std::optional<PlayerControl::Command> PlayerControl::PlayCommand(std::string_view vmid, std::string_view contentId,
                                                                std::string_view fileName, int16_t scene) {
  if (plat::Utf16Units(vmid) != 5) {
    plat::DebugPrintf("Invalid VMID\n");
    return std::nullopt;
  }
  // At least 36 units are needed; a longer id is cut to its first 36 below.
  if (plat::Utf16Units(contentId) <= 35) {
    plat::DebugPrintf("Invalid File ID\n");
    return std::nullopt;
  }
  if (fileName.empty()) {
    plat::DebugPrintf("Invalid Filename\n");
    return std::nullopt;
  }
  Command c;
  c.id = TiloraParser::kPlayContents;
  c.vmid = std::string(vmid);
  c.contentId = plat::TruncateUtf16Units(contentId, kIdChars);
  c.fileName = plat::TruncateUtf16Units(fileName, kFileChars);
  c.scene = static_cast<int16_t>(scene - 1);
  return c;
}

bool PlayerControl::Play(std::string_view vmid, std::string_view contentId, std::string_view fileName, int16_t scene) {
  std::optional<Command> c = PlayCommand(vmid, contentId, fileName, scene);
  return c && Post(std::move(*c));
}

bool PlayerControl::PlayUnlessGivenSince(uint64_t seen, std::string_view vmid, std::string_view contentId,
                                         std::string_view fileName, int16_t scene) {
  std::optional<Command> c = PlayCommand(vmid, contentId, fileName, scene);
  return c && Post(std::move(*c), &seen);
}

bool PlayerControl::Stop(std::string_view id, std::string_view type) {
  if (type.empty()) {
    plat::DebugPrintf("Invalid Type\n");
    return false;
  }
  if (!m_thread) return false;
  Command c;
  c.id = TiloraParser::kStopPlay;
  c.contentId = plat::TruncateUtf16Units(id, kIdChars);
  c.type = plat::TruncateUtf16Units(type, kTypeChars);
  return Post(std::move(c));
}

bool PlayerControl::PlayIdle() {
  if (!m_thread) {
    plat::DebugPrintf("Bad Pointer at PollHandler\n");
    return false;
  }
  Command c;
  c.id = TiloraParser::kPlayIdleContent;
  c.fileName = "IDLE";
  return Post(std::move(c));
}

uint32_t PlayerControl::PollHandler() {
  Command c;
  NodeId node;
  {
    // Taken out whole: a wake that finds the slot empty (the start, or a command already
    // sent) sends nothing twice.
    std::lock_guard<std::mutex> g(m_lock);
    c = std::move(m_pending);
    m_pending = Command();
    node = m_nodeId;
  }
  TiloraParser parser;
  bool built = false;
  switch (c.id) {
    case TiloraParser::kPlayContents: built = parser.SetPlayContents(c.vmid, c.contentId, c.fileName, c.scene); break;
    case TiloraParser::kStopPlay: built = parser.SetStopContents(c.type, c.contentId); break;
    case TiloraParser::kPlayIdleContent: built = parser.SetPlayIdleContent(c.fileName); break;
    // An empty slot has the id kNoCommand and ends here.
    default: return 0;
  }
  MessageControl mc;
  std::vector<uint8_t> msg;
  uint16_t len = 0;
  // A message that can't be built is dropped: the slot was emptied above, so nothing tries it
  // again.
  if (!built || !mc.SetMessageHeader(node.data(), 2, 2, static_cast<uint16_t>(c.id)) ||
      !mc.GetContent(msg, len, &parser))
    return 0;
  const char* title = kPlayerRequestWindowTitle;
  switch (c.id) {
    case TiloraParser::kPlayContents:
      plat::DebugPrintf("#%d: PlayerControl] Sending Play Message to %s : [%s]\n", __LINE__, title, c.fileName.c_str());
      LdLogWriter(kPlayerControlSource, __LINE__, LDLOG_LEVEL_TRACE)("#%d: PlayerControl] Sending Play Message to %s : [%s]\n",
                                                        __LINE__, title, c.fileName.c_str());
      break;
    case TiloraParser::kStopPlay:
      plat::DebugPrintf("#%d: PlayerControl] Sending Stop Message to %s : [%s]\n", __LINE__, title, c.type.c_str());
      LdLogWriter(kPlayerControlSource, __LINE__, LDLOG_LEVEL_TRACE)("#%d: PlayerControl] Sending Stop Message to %s : [%s]\n",
                                                        __LINE__, title, c.type.c_str());
      break;
    default:
      plat::DebugPrintf("#%d: PlayerControl] Sending PlayIdle Message to %s\n", __LINE__, title);
      LdLogWriter(kPlayerControlSource, __LINE__, LDLOG_LEVEL_TRACE)("#%d: PlayerControl] Sending PlayIdle Message to %s\n",
                                                        __LINE__, title);
      break;
  }
  bool found = false;
  // m_lock is free during the tries, so callers can post or replace the next command while this
  // waits for the window.
  SendToWindow(title, DT_PLAY_CONTENTS, msg.data(), len, kSendTries, m_retryPauseMs.load(), &found);
  if (!found)
    plat::DebugPrintf("#%d: PlayerControl] player window not found: command 0x%04x dropped\n", __LINE__, c.id);
  return 0;
}
