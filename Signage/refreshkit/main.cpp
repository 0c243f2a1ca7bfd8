// refreshkit: installs the software package in update/ below the program folder, or rolls
// a broken-off update back, showing its progress in a small status dialog.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <platform/Paths.h>

#include "DsFileFolControl.h"
#include "QuietCaches.h"
#include "UpdateDlg.h"

namespace {

// For the tests that cut a run off as a power failure would: TILORA_REFRESHKIT_HALT_AT=N
// names each point the run passes (a worker message once the dialog handled it, a file
// copied, deleted or a folder made) on stderr, and holds the run for good at the Nth.
std::atomic<long> g_points{0};
long g_haltAt = 0;

void Checkpoint(const std::string& what) {
  const long k = ++g_points;
  std::fprintf(stderr, "checkpoint %ld %s\n", k, what.c_str());
  if (k != g_haltAt) return;
  std::fprintf(stderr, "halted %ld\n", k);
  std::fflush(stderr);
  for (;;) ::pause();
}

void InstallCheckpoints(refreshkit::UpdateDlgEnv& env) {
  const char* v = std::getenv("TILORA_REFRESHKIT_HALT_AT");
  if (v == nullptr || (g_haltAt = std::strtol(v, nullptr, 10)) <= 0) return;
  refreshkit::SetFileFaultHook([](std::string_view op, const std::filesystem::path& p) {
    Checkpoint(std::string(op) + " " + p.string());
    return 0;
  });
  auto make = env.makeWorker;
  env.makeWorker = [make](int kind, refreshkit::WorkerHandler handler) {
    return make(kind, [handler](uint32_t msg, uint64_t wParam) {
      handler(msg, wParam);
      Checkpoint("msg " + std::to_string(msg) + " " + std::to_string(wParam));
    });
  };
}

}  // namespace

int main(int argc, char** argv) {
  // One updater at a time on the machine; a second one leaves, saying so on stderr only.
  std::error_code ec;
  std::filesystem::create_directories(plat::DataRoot(), ec);
  const std::filesystem::path lockPath = plat::DataRoot() / "LumetraUpdate.lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "refreshkit: another update holds %s\n", lockPath.c_str());
    return 0;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "refreshkit: no display\n");
    return 1;
  }
  auto env = refreshkit::UpdateDlgEnv::Default();
  InstallCheckpoints(env);
  refreshkit::CLumetraUpdateDlg dialog(env);
  dialog.DoModal();
  return 0;
}
