/*
 * Takes the agent program from its command line to a running TiloAgent and back down to an exit
 * code. InitInstance runs first and stops at the first step that fails; WaitForQuit then holds the
 * caller until a quit code exists, and ExitInstance releases what start-up built, however far it
 * got. The quit code is the state they share: -1 means keep running, and any thread may set it
 * through Quit. The event loop belongs to this object and is lent to the agent by pointer, so it
 * has to outlive the agent.
 */
#include "CnodewardenApp.h"

#include <signal.h>
#include <strings.h>
#include <sys/utsname.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <crashtrace/ExceptionTracer.h>
#include <hostkit/SystemMgr.h>
#include <platform/WindowBus.h>

#include "AgentLog.h"
#include "IpcDataType.h"
#include "TiloAgent.h"

namespace {

constexpr const char* kProgram = "nodewarden";
constexpr const char* kAppSource = ".\\nodewarden";
constexpr const char* kFn = "CnodewardenApp::InitInstance";
constexpr size_t kValueNameChars = 259;
constexpr size_t kPrefixChars = 15;

#define APP_LOG(fmt, ...) AGENT_LOG(LDLOG_LEVEL_TRACE, kAppSource, kFn, fmt __VA_OPT__(, ) __VA_ARGS__)

std::string TrimLeft(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b);
}

}  // namespace

CnodewardenApp::CnodewardenApp() {
  // The loop exists before the agent and can outlast it, so a timer with no agent behind it is
  // dropped.
  m_loop.SetTimerProc([this](uint32_t id) {
    if (m_agent) m_agent->OnTimer(id);
  });
}

// Defined here because the header only forward-declares TiloAgent, and deleting it needs the full
// type. After ExitInstance the pointer is already null and this does nothing.
CnodewardenApp::~CnodewardenApp() { m_agent.reset(); }

void CnodewardenApp::SetRetries(int windowTries, int initTries, int pauseMs) {
  m_windowTries = windowTries;
  m_initTries = initTries;
  m_pauseMs = pauseMs;
}

// Whatever doesn't parse gives empty fields rather than an error. "-c My Base" gives the value
// name "My Base", blanks included; "-s Base ab" gives the value name "Base" and the prefix "ab".
AgentCommandLine CnodewardenApp::ParseCommandLine(const std::string& line) {
  AgentCommandLine cl;
  std::istringstream in(line);
  std::string first;
  in >> first;
  if (first.size() > 2) return cl;
  std::string rest;
  std::getline(in, rest);
  rest = TrimLeft(rest);
  if (strcasecmp(first.c_str(), "-c") == 0) {
    cl.valueName = rest.substr(0, kValueNameChars);
  } else if (strcasecmp(first.c_str(), "-s") == 0) {
    size_t sp = rest.find(' ');
    if (sp == std::string::npos) return cl;  // a value name without prefix: the default file
    std::string prefix = TrimLeft(rest.substr(sp + 1)).substr(0, kPrefixChars);
    if (prefix.empty()) return cl;
    cl.valueName = rest.substr(0, sp);
    cl.prefix = prefix;
  }
  return cl;
}

int CnodewardenApp::GetMajorVerOS() {
  utsname u{};
  if (::uname(&u) != 0) return 0;
  // atoi stops at the first character that is no digit, so a release of "6.8.0-41" gives 6.
  return std::atoi(u.release);
}

bool CnodewardenApp::HireAppErrorHandlers(std::string_view programFile) {
  const char* fn = "CnodewardenApp::HireAppErrorHandlers";
  if (GetMajorVerOS() > 5)
    plat::DebugPrintf("%s()-#%d: no error reporting or restart service for [%.*s]: skipped\n", fn, __LINE__,
                      static_cast<int>(programFile.size()), programFile.data());
  bool ok = InstallCrashHandlers(kProgram);
  plat::DebugPrintf("%s()-#%d: %s \n", fn, __LINE__, ok ? "Succeeded" : "Failed");
  return ok;
}

// Each try builds a new agent, and a failed one is dropped at once, so m_agent is non-null only
// after Create succeeded.
bool CnodewardenApp::CreateAgentWindow() {
  m_agent = std::make_unique<TiloAgent>(&m_loop);
  if (m_agent->Create()) return true;
  m_agent.reset();
  return false;
}

bool CnodewardenApp::InitInstance(const std::string& commandLine) {
  plat::SetDebugTag(kProgram);
  LdLoggerNew::GetInstance().SetLogName(kProgram);
  HireAppErrorHandlers("nodewarden.exe");
  SystemMgr sys;
  if (!sys.SetFirewallExcetion("Lumetra Tilora Agent"))
    plat::DebugPrintf("[WARNING] Tilora Agent: Failed to set exception to firewall setting\n");

  AgentCommandLine cl = ParseCommandLine(commandLine);
  APP_LOG("Started()\n");
  // Both names are checked before anything is started: the older agent's lock is only looked for,
  // while this agent's own is taken and kept until ExitInstance.
  if (plat::InstanceLock::Exists(kOldAgentMutexName)) {
    APP_LOG("[WARNING] Tilora Agent: Lumetra Tilora 1 is on running\n");
    return false;
  }
  if (!m_instance.Acquire(kAgentMutexName)) {
    APP_LOG("Tilora Agent is alreay running....\n");
    return false;
  }
  if (!m_loop.Start()) return false;

  bool created = false;
  // No pause follows the last try, so the defaults of 121 tries and 1000 ms wait 120 seconds at
  // most between them.
  for (int i = 0; i < m_windowTries && !created; ++i) {
    created = CreateAgentWindow();
    if (!created) {
      APP_LOG("Failed to Create TlAgent\n");
      if (i + 1 < m_windowTries) std::this_thread::sleep_for(std::chrono::milliseconds(m_pauseMs));
    }
  }
  if (!created) {
    APP_LOG("[CRITICAL] Cannot create Agent Window\n");
    return false;
  }
  bool initialised = false;
  for (int i = 0; i < m_initTries && !initialised; ++i) {
    // A Quit from another thread ends the retries here, before the next attempt rather than after
    // all of them.
    if (m_quitCode.load() >= 0) return false;
    initialised = m_agent->Initialize();
    if (!initialised) {
      APP_LOG("Failed to Init Socket %d times\n", i + 1);
      if (i + 1 < m_initTries) std::this_thread::sleep_for(std::chrono::milliseconds(m_pauseMs));
    }
  }
  if (!initialised) return false;
  if (!m_agent->LoadConfig(cl.valueName, cl.prefix)) {
    APP_LOG("Failed to load config\n");
    return false;
  }
  if (!m_agent->Run()) {
    APP_LOG("Failed to run TlAgent\n");
    return false;
  }
  m_agent->StartHeartbeat();
  APP_LOG("[CORVEX] TlAgent is ready to roll!\n");
  // Telling the other window is a courtesy: if it is absent or the post fails, that is logged and
  // start-up still succeeds.
  if (plat::Hwnd w = plat::FindWindow(kSignageAgentTitle);
      w == 0 || !plat::PostMessage(w, DT_KTLR2KSGN_NOTICE_SCREENRUNNER_STARTED, 0, 0))
    APP_LOG("FAILED to POST NODEWARDEN STARTED MSG to LO.AGENT\n");
  return true;
}

void CnodewardenApp::Quit(int code) {
  int expected = -1;
  // Only the first code counts: after Quit(3), a later Quit(0) finds 3 instead of -1 and changes
  // nothing.
  m_quitCode.compare_exchange_strong(expected, code);
}

void CnodewardenApp::WaitForQuit() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  while (m_quitCode.load() < 0) {
    // The wait is cut into slices of 100 ms because Quit sends no signal; its code is noticed when
    // the current slice ends.
    timespec slice{0, 100 * 1000 * 1000};
    siginfo_t info{};
    if (sigtimedwait(&set, &info, &slice) > 0) Quit(0);
  }
}

int CnodewardenApp::ExitInstance() {
  plat::DebugPrintf("%s()-#%d\n", "CnodewardenApp::ExitInstance", __LINE__);
  if (m_agent) m_agent->ReleaseObjects();
  m_loop.Quit();
  // The agent is destroyed before the instance lock is released, so another process can't take the
  // lock while this agent still exists.
  m_agent.reset();
  m_instance.Release();
  int code = m_quitCode.load();
  return code < 0 ? 0 : code;
}
