#pragma once
// The player program: start-up checks, the main window's creation, initialisation,
// configuration and run, and the release at exit.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <platform/EventLoop.h>

#include <platform/InstanceLock.h>

class TiloPlayer;

constexpr const char* kPlayerMutexName = "Lumetra Tilora 2 Player";
constexpr const char* kOldAgentMutexName = "Lumetra Tilora Agent";

struct PlayerCommandLine {
  enum Mode { kDefault, kValue, kSimulation } mode = kDefault;
  std::string valueName;
  std::string address;
};

class CscreenrunnerApp {
 public:
  CscreenrunnerApp();
  ~CscreenrunnerApp();

  // The command line as the program got it after its name, joined by blanks.
  static PlayerCommandLine ParseCommandLine(const std::string& line);
  bool InitInstance(const std::string& commandLine);
  int ExitInstance();
  // Asks the running player to end with this code (thread-safe).
  void Quit(int code);
  // Waits until Quit or one of the termination signals (blocked by the caller).
  void WaitForQuit();
  // How many times creation and initialisation are tried, and the pause between.
  void SetRetries(int windowTries, int initTries, int pauseMs);

  // Locks of the layout model and the current content.
  std::recursive_mutex m_scenesLock;
  std::recursive_mutex m_mediaSourcesLock;
  std::recursive_mutex m_currentContentLock;
  std::recursive_mutex m_mediaContentsLock;

 private:
  bool CreatePlayerWindow();

  plat::EventLoop m_loop;
  std::unique_ptr<TiloPlayer> m_player;
  plat::InstanceLock m_instance;
  std::atomic<int> m_quitCode{-1};
  int m_windowTries = 121;
  int m_initTries = 20;
  int m_pauseMs = 1000;
};
