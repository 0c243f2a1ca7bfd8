// crowdgauge: the audience-measurement program beside the signage player.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <ldutil/LdLogWriter.h>
#include <ldutil/LoUtil.h>
#include <platform/EventLoop.h>
#include <platform/Paths.h>

#include "Shell.h"

namespace {

std::atomic<cg::CrowdgaugeWnd*> g_wnd{nullptr};
plat::EventLoop* g_loop = nullptr;

std::string ProgramName(const char* argv0) {
  std::string n = std::filesystem::path(argv0 != nullptr ? argv0 : "crowdgauge").stem().string();
  return n.empty() ? "crowdgauge" : n;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  // SIGTERM is taken by one thread, which stops measuring like WM_CLOSE does.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  SetLogConfig(1, 0, LoCConfig::GetInstance(0)->IsMakeDump());
  LdLogWriter(".\\crowdgauge", __LINE__, LDLOG_LEVEL_INFO)("===============================================");
  LdLogWriter(".\\crowdgauge", __LINE__, LDLOG_LEVEL_INFO)("AMS : %s Started.", cg::kWindowTitle);

  // One instance per PC: a lock on a file named after the program, released by the
  // system when the process ends however it ends.
  const std::string name = ProgramName(argv[0]);
  std::error_code ec;
  std::filesystem::create_directories(plat::DataRoot(), ec);
  const std::filesystem::path lockPath = plat::DataRoot() / (name + ".instance");
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    LdLogWriter(".\\crowdgauge", __LINE__, LDLOG_LEVEL_TRACE)("AMS : ERROR_ALREADY_EXISTS.");
    return 0;
  }

  std::thread([term] {
    int sig = 0;
    while (sigwait(&term, &sig) == 0) {
      if (sig != SIGTERM) continue;
      cg::CrowdgaugeWnd* wnd = g_wnd.load();
      if (wnd == nullptr || g_loop == nullptr ||
          !g_loop->Post([wnd] { wnd->Shutdown("AMS : recv SIGTERM"); })) {
        LdLogWriter(".\\crowdgauge", __LINE__, LDLOG_LEVEL_INFO)("AMS : recv SIGTERM");
        std::_Exit(cg::kExitCode);
      }
    }
  }).detach();

  // The signage player starts its own parts first.
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));

  plat::EventLoop loop;
  std::unique_ptr<cg::CrowdgaugeWnd> wnd;
  loop.SetTimerProc([&wnd](uint32_t id) {
    if (id == cg::kFlushTimer && wnd) wnd->ReportAMSDataToDatabase();
  });
  if (!loop.Start()) return 1;
  g_loop = &loop;
  loop.Invoke([&] { wnd = std::make_unique<cg::CrowdgaugeWnd>(loop); });
  g_wnd.store(wnd.get());
  // The window thread does the work; this one only waits for the end.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
