/*
 * Starts the player, keeps the process alive until something asks it to quit, and takes the player
 * down again. InitInstance must come first: it parses the command line, refuses to start beside
 * another holder of the named locks, starts the loop, then creates and initialises the player with
 * retries. WaitForQuit then blocks until m_quitCode leaves -1, through a signal or the callback
 * given to the player. ExitInstance releases everything and turns that code into the exit status.
 */
#include "CscreenrunnerApp.h"

#include <signal.h>
#include <strings.h>
#include <time.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <crashtrace/ExceptionTracer.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <settingstore/HostLocks.h>

#include "ScreenrunnerConfig.h"
#include "TiloPlayer.h"

namespace {

constexpr const char* kAppSource = "screenrunner";
constexpr const char* kFn = "CscreenrunnerApp::InitInstance";

// fmt must be a string literal, since it is joined to the prefix. __VA_OPT__ drops the comma when
// a call has no arguments.
#define APP_LOG(fmt, ...) \
  plat::LdLogWriter::Printf(kAppSource, __LINE__, 5, "%s()-#%d: " fmt, kFn, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

}  // namespace

CscreenrunnerApp::CscreenrunnerApp() {
  HostLocks::Register(m_scenesLock, m_mediaContentsLock, m_mediaSourcesLock);
  // m_player is null before creation, after a failed try and after shutdown, so a timer has to
  // test it.
  m_loop.SetTimerProc([this](uint32_t id) {
    if (m_player) m_player->OnTimer(id);
  });
}

CscreenrunnerApp::~CscreenrunnerApp() {
  // The player goes first, while the locks are still registered.
  m_player.reset();
  HostLocks::Reset();
}

// A count of 0 skips its loop in InitInstance, and startup then fails. The pause serves both
// loops.
void CscreenrunnerApp::SetRetries(int windowTries, int initTries, int pauseMs) {
  m_windowTries = windowTries;
  m_initTries = initTries;
  m_pauseMs = pauseMs;
}

PlayerCommandLine CscreenrunnerApp::ParseCommandLine(const std::string& line) {
  PlayerCommandLine cl;
  std::istringstream in(line);
  std::string first;
  in >> first;
  if (first.size() > 2) return cl;
  std::string rest;
  std::getline(in, rest);
  size_t b = rest.find_first_not_of(' ');
  rest = b == std::string::npos ? std::string() : rest.substr(b);
  if (strcasecmp(first.c_str(), "-c") == 0) {
    cl.mode = PlayerCommandLine::kValue;
    cl.valueName = rest;
  } else if (strcasecmp(first.c_str(), "-s") == 0) {
    cl.mode = PlayerCommandLine::kSimulation;
    size_t sp = rest.find(' ');
    cl.valueName = rest.substr(0, sp);
    if (sp != std::string::npos) {
      cl.address = rest.substr(sp + 1);
      size_t a = cl.address.find_first_not_of(' ');
      cl.address = a == std::string::npos ? std::string() : cl.address.substr(a);
      // 15 characters hold the longest dotted IPv4 address, 255.255.255.255.
      if (cl.address.size() > 15) cl.address.resize(15);
    }
  }
  return cl;
}

bool CscreenrunnerApp::CreatePlayerWindow() {
  m_player = std::make_unique<TiloPlayer>(&m_loop, [this](int code) { Quit(code); });
  if (m_player->Create()) return true;
  // Dropping the failed player lets the next try build a new one.
  m_player.reset();
  return false;
}

bool CscreenrunnerApp::InitInstance(const std::string& commandLine) {
  plat::SetDebugTag(kAppSource);
  plat::LdLogWriter::SetLogName(kAppSource);
  InstallCrashHandlers(kAppSource);
  plat::DebugPrintf("%s()-#%d: Succeeded \n", "CscreenrunnerApp::HireAppErrorHandlers", __LINE__);

  PlayerCommandLine cl = ParseCommandLine(commandLine);
  if (cl.mode == PlayerCommandLine::kSimulation && !ScreenrunnerConfig::IsValidAddress(cl.address)) {
    // The address names this instance's file: anything but an IPv4 address is refused.
    APP_LOG("refused address [%s]: not an IPv4 address\n", cl.address.c_str());
    return false;
  }
  APP_LOG("Started\n");
  if (plat::InstanceLock::Exists(kOldAgentMutexName)) {
    APP_LOG("[WARNING] Tilora Player: Lumetra Tilora 1 is on running\n");
    return false;
  }
  if (!m_instance.Acquire(kPlayerMutexName)) {
    APP_LOG("Tilora Player is alreay running....\n");
    return false;
  }
  if (!m_loop.Start()) return false;

  bool created = false;
  for (int i = 0; i < m_windowTries && !created; ++i) {
    created = CreatePlayerWindow();
    if (!created) {
      APP_LOG("Failed to Create Screenrunner\n");
      if (i + 1 < m_windowTries) std::this_thread::sleep_for(std::chrono::milliseconds(m_pauseMs));
    }
  }
  if (!created) {
    APP_LOG("[CRITICAL] Cannot create Player Window\n");
    return false;
  }
  bool initialised = false;
  for (int i = 0; i < m_initTries && !initialised; ++i) {
    // The player may already have called Quit from its callback; further tries would only delay
    // the exit.
    if (m_quitCode.load() >= 0) return false;
    initialised = m_player->Initialize(cl.valueName, cl.address);
    if (!initialised) {
      APP_LOG("Failed to Init Socket %d times\n", i);
      if (i + 1 < m_initTries) std::this_thread::sleep_for(std::chrono::milliseconds(m_pauseMs));
    }
  }
  if (!initialised) return false;
  APP_LOG("OK to Init Socket\n");
  if (!m_player->LoadConfig(cl.valueName, cl.address)) {
    APP_LOG("Failed to load config\n");
    return false;
  }
  if (!m_player->Run()) {
    APP_LOG("Failed to run Screenrunner\n");
    return false;
  }
  m_player->Play();
  return true;
}

void CscreenrunnerApp::Quit(int code) {
  // Only the first code is kept: Quit(3) followed by Quit(0) leaves 3.
  int expected = -1;
  m_quitCode.compare_exchange_strong(expected, code);
}

void CscreenrunnerApp::WaitForQuit() {
  // sigtimedwait needs these signals blocked in every thread, or their normal handling may run
  // instead.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  while (m_quitCode.load() < 0) {
    // Quit only sets the atomic and wakes nobody, so the wait is cut into 100 ms slices to notice
    // it.
    timespec slice{0, 100 * 1000 * 1000};
    siginfo_t info{};
    if (sigtimedwait(&set, &info, &slice) > 0) Quit(0);
  }
}

int CscreenrunnerApp::ExitInstance() {
  plat::LdLogWriter::Printf(kAppSource, __LINE__, 5, "%s()-#%d\n", "CscreenrunnerApp::ExitInstance", __LINE__);
  if (m_player) m_player->Release();
  m_loop.Quit();
  m_player.reset();
  m_loop.Quit();
  m_instance.Release();
  int code = m_quitCode.load();
  // Still negative means nobody called Quit, which counts as a normal exit.
  return code < 0 ? 0 : code;
}
