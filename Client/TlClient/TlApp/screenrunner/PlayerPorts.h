#pragma once
// What the dispatcher needs of the layout locator, of the main window and of the
// commands, as interfaces: the locator and most commands are built on top of them.
#include <chrono>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <launchpad/ServiceObject.h>

#include "PlayerObject.h"

using BodyDigest = std::array<uint8_t, 16>;

class ILayoutLocator {
 public:
  virtual ~ILayoutLocator() = default;
  // The busy claim: set while an operation of the locator runs.
  virtual bool IsBusy() = 0;
  virtual bool StopPlayingContents() = 0;
  virtual void UpdateWallID() = 0;
  virtual bool HideIdentifyNumber() = 0;
  virtual bool StopPatternImage() = 0;
  virtual bool StopText() = 0;
  virtual std::string GetStatusFolder() = 0;
  virtual void SetPlaylistDigest(const BodyDigest& digest) = 0;
  // The scene sync's largest seen elapsed time starts again.
  virtual void ResetSceneSyncElapsed() = 0;
};

class IPlayerWindow {
 public:
  virtual ~IPlayerWindow() = default;
  // Inverts the paused flag and tells the media builder; the new state.
  virtual bool TogglePause() = 0;
  virtual bool CaptureScreen() = 0;
  virtual bool GetBindingAddress(std::string* address) = 0;
  // Reloads the configuration from the remembered file, under the window's lock.
  virtual bool ReloadConfig() = 0;
  virtual bool ApplyChangedConfig() = 0;
};

// One command to build: the request's type and payload and what the dispatcher adds.
struct CommandRequest {
  uint32_t type = 0;
  std::unique_ptr<PlayerPayload> payload;
  ILayoutLocator* locator = nullptr;
  IPlayerWindow* window = nullptr;
  bool on = false;  // identify number or pattern on; the pattern flag for template commands
  std::string idlePath;
  std::string bindAddr;
  std::string layoutFolder;
  std::string templateId;
  std::string templateName;
  // A request from the network means nothing once the wall has moved on: its command is
  // dropped when it comes to run after this instant (never, for the agent's requests).
  std::chrono::steady_clock::time_point staleAfter = std::chrono::steady_clock::time_point::max();
};

// Builds the commands of the play, template, identify, pattern, ticker and scene-control
// requests; null when none is built for the type.
class IPlayerCommands {
 public:
  virtual ~IPlayerCommands() = default;
  virtual std::unique_ptr<ServiceObject> MakeCommand(CommandRequest& request) = 0;
};
