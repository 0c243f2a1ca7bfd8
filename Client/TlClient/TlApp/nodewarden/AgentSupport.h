#pragma once
// Pieces the agent's jobs share: the configuration file they write, the node id, the
// wall player's window, header-only notices, the play state and the reports to the server.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <wireparse_records.h>
#include <WindowTitles.h>

class CConfigManager;

constexpr const char* kSetupWindowSuffix = "\\Lumetra Tilora Setup RL";
constexpr const char* kWatcherWindowSuffix = "\\Lumetra Tilora Program Watcher RL";
constexpr const char* kAgentProgramName = "nodewarden.exe";
constexpr int kServerConnectTimeoutMs = 3000;

using NodeId = std::array<uint8_t, 6>;

// The file the agent's configuration was loaded from: the "-s" pair, when one was given.
void SetAgentConfigFile(std::string_view valueName, std::string_view prefix);
// Opens that tilora.cfg for one open-write-save-close sequence; the caller holds
// AgentConfigFileLock() around the whole sequence so concurrent jobs never interleave.
bool OpenAgentConfigFile(CConfigManager& cm);
std::mutex& AgentConfigFileLock();

// MAC of the first adapter (ip empty) or of the adapter holding ip; false when none.
bool GetAgentNodeId(NodeId& id, std::string_view ip = {});

// A header-only wall message built by hand: "QRTA", version 2.0, the node id, the id,
// body length 0, the local time high word first; and one zero byte after it (25 bytes).
std::array<uint8_t, _MessageHeader::kSize + 1> BuildNotice(const NodeId& node, uint16_t id);

// One block to the window of that title with the data type; false when the window is
// missing or the send fails. tries > 1: a missing window is looked for again every pauseMs.
bool SendToWindow(std::string_view title, int dataType, const void* data, int len, int tries = 1, int pauseMs = 1000,
                  bool* found = nullptr);

// The wall player's 240-byte play state (schedule id at 0, content id at 74, text id at
// 148, each 37 UTF-16 units; scene at 224; FILETIME at 228/232; idle mark at 236).
struct AgentPlayState {
  static constexpr size_t kSize = 240;
  static constexpr size_t kIdUnits = 37;
  std::array<uint8_t, kSize> bytes{};

  std::string ScheduleId() const { return Id(0); }
  std::string ContentId() const { return Id(74); }
  std::string TextId() const { return Id(148); }
  int32_t Scene() const;
  // When the player wrote the record (FILETIME of local time; 0 for none).
  uint64_t Written() const;
  void SetWritten(uint64_t ft);
  uint8_t IdleMark() const { return bytes[236]; }
  void SetIdleMark(uint8_t v) { bytes[236] = v; }
  std::string Id(size_t offset) const;
  void SetId(size_t offset, std::string_view id);
  void SetScene(int32_t scene);
};

constexpr const char* kIdleScheduleId = "IDLESCHE-DULE-ID00-0000-000000000000";
constexpr const char* kIdleContentId = "IDLECONT-ENTI-D000-0000-000000000000";
constexpr const char* kIdleTextId = "IDLETEXT-ID00-0000-0000-000000000000";

// The three ids become the idle identifiers, scene -1, time 0, byte 236 = 0.
void InitPlayStateRecord(AgentPlayState& rec);
// Nothing when byte 236 is set; otherwise as InitPlayStateRecord and byte 236 = 1.
void SetIdlePlayState(AgentPlayState& rec);

// A Result report to the wall server on a connection of its own: connect, send, read one
// reply (its content is not used), close. What happened, for the callers' logs.
enum class ReportOutcome { kNoNode, kBuildFailed, kConnectFailed, kSendFailed, kNoReply, kReplied };
ReportOutcome SendServerReport(std::string_view server, int port, uint16_t messageId, std::string_view resultClass,
                               _TlResultStatus status, std::string_view resultId = {});
