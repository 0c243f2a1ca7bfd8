// refreshkit: installs the software package in update/ below the program folder, or rolls
// a broken-off update back, showing its progress in a small status dialog.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include <platform/Paths.h>

#include "UpdateDlg.h"

int main(int argc, char** argv) {
  // One updater at a time on the machine; a second one leaves without a word.
  std::error_code ec;
  std::filesystem::create_directories(plat::DataRoot(), ec);
  const std::filesystem::path lockPath = plat::DataRoot() / "LumetraUpdate.lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 0;
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "refreshkit: no display\n");
    return 1;
  }
  refreshkit::CLumetraUpdateDlg dialog(refreshkit::UpdateDlgEnv::Default());
  dialog.DoModal();
  return 0;
}
