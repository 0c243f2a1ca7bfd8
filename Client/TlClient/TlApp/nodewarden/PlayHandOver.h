#pragma once
// What the wall showed before the agent and its player ended (a package upgrade, a power
// cut) is handed to the player again at start: the layout and the text layout the player
// last played, as tilora.cfg remembers them (a stop clears them, so a stopped wall stays
// stopped). The player may start after the agent, so its window is waited for; a command
// of the server given first wins and the hand-over is dropped.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "AgentSupport.h"

class PlayerControl;

class PlayHandOver {
 public:
  // How often the player's window is looked for.
  static constexpr int kWindowPauseMs = 1000;
  // The text layout follows once the player's play state names a layout written after the
  // layout was handed over (the player may drop a text layout given while it loads one), or
  // after this long: a player that keeps no play state has loaded its layout by then.
  static constexpr int kTextWaitMs = 15000;
  static constexpr int kPlayStatePauseMs = 500;

  // What the player played last, from tilora.cfg; empty fields where nothing is remembered.
  struct Remembered {
    std::string vmid, contentId, contentFile, textId, textFile;
    bool HasLayout() const { return !contentId.empty() && !contentFile.empty(); }
    bool HasText() const { return !textId.empty() && !textFile.empty(); }
  };
  static Remembered ReadRemembered();

  // player and playState must outlive the hand-over (Stop ends it).
  PlayHandOver(PlayerControl* player, std::function<AgentPlayState()> playState);
  ~PlayHandOver();
  PlayHandOver(const PlayHandOver&) = delete;
  PlayHandOver& operator=(const PlayHandOver&) = delete;

  // Reads what is remembered now; starts handing it over when there is any. vmid: the
  // configuration's, for a file that names none.
  void Start(std::string_view vmid);
  void Stop();

 private:
  void Run(Remembered r, uint64_t given);
  // Waits for the player's window; false when stopped or a command came first.
  bool WaitForPlayer(uint64_t given);
  // false when stopped.
  bool Pause(int ms);

  PlayerControl* m_player;
  std::function<AgentPlayState()> m_playState;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};
