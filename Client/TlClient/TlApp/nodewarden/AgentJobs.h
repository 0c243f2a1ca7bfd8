#pragma once
// The jobs the dispatcher runs on its workers: the state report, the watcher heartbeat,
// the configuration reload, the mode switch, the stop, the cancel and the relay of a
// signage-player command to the wall player.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <launchpad/ServiceObject.h>
#include <wireparse/TiloraParser.h>

#include "AgentSupport.h"

class ContentsUpdater;
class TiloAgent;
class TlScheduler;

// What the dispatcher shares with its jobs. Jobs hold it by shared pointer, so a job
// that outlives the dispatcher never reads freed flags.
struct DispatcherFlags {
  std::atomic<bool> signage{true};
  std::atomic<bool> edit{false};
  std::atomic<bool> contentsUpdating{false};
  std::atomic<bool> scheduleUpdating{false};
  std::atomic<bool> textUpdating{false};
};

// The header-only mode notice (0x3001 edit, 0x3002 play) to the wall player, data type 15.
bool SendModeChangeNotice(uint16_t messageId);

class TiloraState : public ServiceObject {
 public:
  struct Settings {
    std::string bindAddress, serverAddress, baseFolder;
    int controlPort = 0;
    bool edit = false;
    std::string scheduleId, lastScheduleId;
    NodeId nodeId{};
    bool hasNodeId = false;
  };
  TiloraState(Settings s, std::shared_ptr<DispatcherFlags> flags, TlScheduler* scheduler, const AgentPlayState& play);
  bool DoProcess(void* context) override;
  bool SendConfigUpdateNotice2Setup();

 private:
  Settings m_s;
  std::shared_ptr<DispatcherFlags> m_flags;
  TlScheduler* m_scheduler;
  AgentPlayState m_play;
};

class AgentHeartbeatReq : public ServiceObject {
 public:
  bool DoProcess(void* context) override;
};

class AgentConfigUpdate : public ServiceObject {
 public:
  explicit AgentConfigUpdate(TiloAgent* agent) : m_agent(agent) {}
  bool DoProcess(void* context) override;

 private:
  TiloAgent* m_agent;
};

class ControlModeSwitcher : public ServiceObject {
 public:
  ControlModeSwitcher(TlScheduler* scheduler, bool sceneControl, bool idlePlay, bool edit, std::string server,
                      std::string bind, int controlPort)
      : m_scheduler(scheduler),
        m_sceneControl(sceneControl),
        m_idlePlay(idlePlay),
        m_edit(edit),
        m_server(std::move(server)),
        m_bind(std::move(bind)),
        m_controlPort(controlPort) {}
  bool DoProcess(void* context) override;
  bool SendModeChangeMsg(uint16_t messageId) { return SendModeChangeNotice(messageId); }

 private:
  TlScheduler* m_scheduler;
  bool m_sceneControl, m_idlePlay, m_edit;
  std::string m_server, m_bind;
  int m_controlPort;
};

class StopObject : public ServiceObject {
 public:
  StopObject(ContentsUpdater* updater, std::unique_ptr<TiloraParser> parser, TlScheduler* scheduler)
      : m_updater(updater), m_parser(std::move(parser)), m_scheduler(scheduler) {}
  bool DoProcess(void* context) override;

 private:
  ContentsUpdater* m_updater;
  std::unique_ptr<TiloraParser> m_parser;
  TlScheduler* m_scheduler;
};

class CancelUpdate : public ServiceObject {
 public:
  CancelUpdate(ContentsUpdater* updater, int kind, std::unique_ptr<TiloraParser> parser, std::string server,
               int controlPort)
      : m_updater(updater), m_kind(kind), m_parser(std::move(parser)), m_server(std::move(server)),
        m_controlPort(controlPort) {}
  bool DoProcess(void* context) override;

 private:
  ContentsUpdater* m_updater;
  int m_kind;
  std::unique_ptr<TiloraParser> m_parser;
  std::string m_server;
  int m_controlPort;
};

class TransferCommand2Player : public ServiceObject {
 public:
  static constexpr int kWindowTries = 5;

  TransferCommand2Player(uint16_t code, std::vector<uint8_t> message) : m_code(code), m_message(std::move(message)) {}
  bool DoProcess(void* context) override;
  // The pause between looks for a missing player window (1 s; tests shorten it).
  static void SetRetryPause(int ms);

 private:
  uint16_t m_code;
  std::vector<uint8_t> m_message;
};
