#pragma once
// The agent program: start-up checks, the main window's creation, initialisation,
// configuration and run, and the release at exit.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <platform/EventLoop.h>

#include <platform/InstanceLock.h>

class TiloAgent;

constexpr const char* kAgentMutexName = "Lumetra Tilora 2 Agent";
constexpr const char* kOldAgentMutexName = "Lumetra Tilora Agent";

struct AgentCommandLine {
  std::string valueName;  // registry value naming the base folder ("-c", "-s")
  std::string prefix;     // file-name prefix ("-s")
};

class CnodewardenApp {
 public:
  CnodewardenApp();
  ~CnodewardenApp();

  // The command line after the program's name, joined by blanks.
  static AgentCommandLine ParseCommandLine(const std::string& line);
  bool InitInstance(const std::string& commandLine);
  int ExitInstance();
  bool HireAppErrorHandlers(std::string_view programFile);
  static int GetMajorVerOS();

  // Asks the running agent to end with this code (thread-safe).
  void Quit(int code);
  // Waits until Quit or one of the termination signals (blocked by the caller).
  void WaitForQuit();
  // How many times creation and initialisation are tried, and the pause between.
  void SetRetries(int windowTries, int initTries, int pauseMs);
  TiloAgent* GetAgent() { return m_agent.get(); }

 private:
  bool CreateAgentWindow();

  plat::EventLoop m_loop;
  std::unique_ptr<TiloAgent> m_agent;
  plat::InstanceLock m_instance;
  std::atomic<int> m_quitCode{-1};
  int m_windowTries = 121;
  int m_initTries = 20;
  int m_pauseMs = 1000;
};
