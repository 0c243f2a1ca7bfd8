#pragma once
// The agent's one way of telling its own wall player what to play: callers leave one
// command in a single slot and wake the control's own thread, which builds the wall
// message and sends it to the player's request window, so callers never wait on the player.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <launchpad/PollService.h>
#include <launchpad/PollThread.h>

#include "AgentSupport.h"

class PlayerControl : public PollService {
 public:
  static constexpr int kSendTries = 5;
  static constexpr int kNoCommand = -1;

  PlayerControl() = default;
  // Stops the thread (a send in progress ends first).
  virtual ~PlayerControl();
  PlayerControl(const PlayerControl&) = delete;
  PlayerControl& operator=(const PlayerControl&) = delete;

  bool SetAddresses(std::string_view bindAddress, const uint8_t* nodeId);
  bool Start();
  // VMID of exactly 5 characters, content id of more than 35, a file name; the player
  // gets scene - 1 (scenes count from 1 here and from 0 at the player).
  bool Play(std::string_view vmid, std::string_view contentId, std::string_view fileName, int16_t scene);
  bool Stop(std::string_view id, std::string_view type);
  bool PlayIdle();
  // Commands given since the control was made.
  uint64_t Given() const;
  // Play, but only while no command was given after the count seen: what was played
  // before a restart never replaces what the server asked for since.
  bool PlayUnlessGivenSince(uint64_t seen, std::string_view vmid, std::string_view contentId, std::string_view fileName,
                            int16_t scene);

  uint32_t PollHandler() override;

  // The pause between looks for a missing player window (1 s; tests shorten it).
  void SetRetryPause(int ms) { m_retryPauseMs = ms; }

 private:
  struct Command {
    int id = kNoCommand;
    std::string vmid, contentId, fileName, type;
    int16_t scene = 0;
  };
  // None when the arguments are refused (with the refusal's line).
  static std::optional<Command> PlayCommand(std::string_view vmid, std::string_view contentId,
                                              std::string_view fileName, int16_t scene);
  // seen: post only while the given count still equals it.
  bool Post(Command cmd, const uint64_t* seen = nullptr);

  std::unique_ptr<PollThread> m_thread;
  mutable std::mutex m_lock;  // the slot and the addresses; the thread takes a copy
  Command m_pending;
  uint64_t m_given = 0;
  std::string m_bindAddress;
  NodeId m_nodeId{};
  std::atomic<int> m_retryPauseMs{1000};
};
