#pragma once
// The commands the player builds itself: the heartbeat reply and the configuration update.
#include <launchpad/ServiceObject.h>

#include "PlayerPorts.h"

constexpr const char* kAgentRequestWindowTitle = "Lumetra Tilora Agent RL";
constexpr const char* kHeartbeatAppName = "screenrunner.exe";

class PlayerHeartbeatReq : public ServiceObject {
 public:
  bool DoProcess(void* context) override;
};

class ConfigUpdate : public ServiceObject {
 public:
  explicit ConfigUpdate(IPlayerWindow* window) : m_window(window) {}
  bool DoProcess(void* context) override;

 private:
  IPlayerWindow* m_window;
};
