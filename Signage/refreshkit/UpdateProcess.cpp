/*
 * Run carries an update from the package to the reboot on the worker's thread, reporting its
 * stages as step codes, while Fail ends it early. The package is copied into a fresh private
 * folder, and UnpackPackage checks and unpacks that copy. Files reach the installation after
 * unpacking has succeeded as a whole, and replaced ones are saved below the backup root, where
 * CRecoveryProcess looks for them. The update script runs from the installation after the copy, so
 * it is the newly delivered one if the package holds one.
 */
#include "UpdateProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <platform/FileWrite.h>
#include <platform/Paths.h>
#include <platform/Spawn.h>

#include "DsFileFolControl.h"
#include "PackageSignature.h"
#include "ZipUnpack.h"

extern char** environ;

namespace fs = std::filesystem;

namespace refreshkit {
namespace {

constexpr const char* kPackageName = "SoftwareDownload.zip";
constexpr const char* kSignatureSuffix = ".sig";
constexpr const char* kInstaller = "SetupKPX";
constexpr const char* kScript = "UpdateScript.sh";
constexpr const char* kOwnCopy = "refreshkitN.exe";
constexpr long kInstallerWaitMs = 60000;
constexpr size_t kScriptPiece = 1023;

// Copies a file into a private one, so the bytes checked are the bytes unpacked.
bool CopyPrivate(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // O_EXCL refuses a name that already exists, so the copy starts as a new file that other users
  // cannot read or write.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read of 0 bytes is the end of the file and a success; a negative result is a read error.
      ok = n == 0;
      break;
    }
    if (!plat::WriteAll(out, buf, size_t(n))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // close comes first in the expression so that it runs even after a failure, and its result
  // counts because a delayed write error can appear there.
  ok = ::close(out) == 0 && ok;
  return ok;
}

}  // namespace

CUpdateProcess::CUpdateProcess(WorkerHandler handler, RefreshEnv env)
    : CBaseProcess(kWorkerUpdate, std::move(handler), std::move(env)) {}

CUpdateProcess::~CUpdateProcess() {
  RequestStop();
  Join();
}

void CUpdateProcess::Fail(int code, const char* text) {
  Send(UM_UPDATE_STEP, code);
  // Leaves the failure text on screen for a second, since the dialog may close on
  // UM_UPDATE_FAILED.
  Wait(1000);
  Send(UM_UPDATE_FAILED);
  RK_LOG("{}", text);
  DoEnable();
}

// True means that the shell was started and has been waited for; the script's own exit status is
// not passed on. False means that the pipe or the start failed, and output is then unchanged.
bool CUpdateProcess::RunScript(const fs::path& script, std::string& output, int limitMs) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the shell. The duplicates made below on
  // 1 and 2 do not carry that flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // A group of its own, so that what it starts can be ended with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its pid, which is what lets kill
  // address the group as -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  std::string sh = "/bin/sh", path = script.string();
  char* argv[] = {sh.data(), path.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, sh.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  output.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  char buf[kScriptPiece];
  bool late = false;
  for (;;) {
    // The remaining time is worked out again on each pass, so steady output does not extend the
    // limit. With 60000 ms allowed and 45000 gone, poll waits at most 15000.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      late = ready == 0;
      break;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is reached when the last holder of the write end has closed it. The parent closed its
    // own copy above, as otherwise this end would not come.
    if (n <= 0) break;
    output.append(buf, size_t(n));
  }
  ::close(fds[0]);
  if (late) {
    RK_LOG("UpdateScript still running after {} ms : ended", limitMs);
    ::kill(-pid, SIGKILL);
  }
  int status = 0;
  // Collects the child so that no zombie stays behind, and repeats the wait when a signal
  // interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

bool CUpdateProcess::UnpackPackage(const std::string& fileName, const fs::path& root) {
  auto updateDir = plat::FindNoCase(m_strClientFolder, "Update");
  fs::path package = (updateDir ? *updateDir : m_strClientFolder / "Update") / fileName;
  fs::path privateCopy = m_runDir / "package.zip";
  if (!CopyPrivate(package, privateCopy)) {
    RK_LOG("Can't Find Update File : {}", package.string());
    return false;
  }
  // The signature lies beside the original package under the full name plus suffix:
  // SoftwareDownload.zip.sig. It is checked against the private copy, which a later change to the
  // original cannot affect.
  fs::path sig = package;
  sig += kSignatureSuffix;
  std::string why;
  if (!VerifyPackageSignature(privateCopy, sig, m_env.publicKey, why)) {
    RK_LOG("Update package refused : {}", why);
    return false;
  }
  std::vector<std::string> modeless;
  if (!UnpackZip(privateCopy, root, [](const std::string& l) { RK_LOG("{}", l); }, &modeless)) return false;
  // Stored as normalised paths below root, the same tree that Run hands to CopyWithBackup together
  // with this set.
  for (const auto& name : modeless) m_modeless.insert((root / name).lexically_normal());
  return true;
}

void CUpdateProcess::Run() {
  DoCommitAndDisableLive();
  RK_LOG("{}", ClearTempFolders() ? "Update Temp Folder Clear" : "Update Temp Folder Clear Fail");
  // The run's own temporary folder: nobody else can place or change a file in it.
  DsFileFolControl(nullptr).MakeFolderPath(m_env.tempParent);
  std::string tmpl = (m_env.tempParent / "rmtemp.XXXXXX").string();
  // mkdtemp replaces the six X in place and creates the folder with access for its owner alone. On
  // failure m_runDir stays empty, and the unpacking step below turns that into step 4.
  if (::mkdtemp(tmpl.data())) m_runDir = tmpl;
  fs::path files = m_runDir / "files";
  if (StopRequested()) return;
  KillPrograms();
  Send(UM_UPDATE_STEP, 1);
  Send(UM_UPDATE_STEP, 2);

  // The order matters: files is a usable path when m_runDir is set, and UnpackPackage needs both
  // the run folder and files to exist.
  if (m_runDir.empty() || ::mkdir(files.c_str(), 0700) != 0 || !UnpackPackage(kPackageName, files)) {
    Fail(4, "FAIL : Update Unzip Fail");
    return;
  }
  Send(UM_UPDATE_STEP, 3);
  RK_LOG("Update Unzip OK");
  if (StopRequested()) return;

  fs::path installer = files / kInstaller;
  if (::access(installer.c_str(), R_OK) != 0) {
    RK_LOG("KPX UPDATE : not found {}", kInstaller);
  } else {
    RK_LOG("KPX UPDATE_Step1: Started");
    pid_t pid = plat::SpawnProcess(installer.string(), {installer.string(), "/S"});
    if (pid > 0) {
      std::optional<int> ended;
      // Waits in slices of 100 ms, at most 600 of them for the 60000 ms limit, so a stop request
      // is noticed between slices.
      for (long waited = 0; !ended && waited < kInstallerWaitMs && !StopRequested(); waited += 100)
        ended = plat::WaitProcess(pid, 100);
      if (!ended) plat::ReleaseProcess(pid);
      RK_LOG("KPX UPDATE_Step2: Processed");
    }
    ::unlink(installer.c_str());
    RK_LOG("KPX UPDATE_Step3: Finished");
  }

  Send(UM_UPDATE_STEP, 5);
  // The installer was unlinked above, so it is not copied into the installation. A package that
  // held nothing else skips the copy and step 6.
  if (HasFiles(files)) {
    DsFileFolControl::RemovePartials(m_strClientFolder);
    if (!CopyWithBackup(files, m_strClientFolder, m_env.backupRoot / "Client", m_modeless)) {
      Fail(7, "FAIL : Update Lumetra File Fail");
      return;
    }
    Send(UM_UPDATE_STEP, 6);
    RK_LOG("Update Lumetra File OK");
  }

  fs::path script = m_strClientFolder / kScript;
  if (DsFileFolControl::GetPathKind(script) == kPathFile) {
    std::string output;
    RunScript(script, output);
    RK_LOG("****** UpdateScript Result");
    RK_LOG("{}", output);
  } else {
    RK_LOG("Update Fail : Not exist {} Files", kScript);
  }
  ::unlink((m_strClientFolder / kOwnCopy).c_str());

  Send(UM_UPDATE_STEP, 8);
  if (!DeleteTree(m_runDir)) {
    Fail(10, "FAIL : Update Temp File Delete Fail");
    return;
  }
  Send(UM_UPDATE_STEP, 9);
  RK_LOG("Update Temp File Delete OK");

  Send(UM_UPDATE_STEP, 11);
  if (!m_bIsUsingEWF) {
    uint32_t state = GetEwfState();
    if (state == 0) {
      Commit();
    } else {
      RK_LOG("EWF is not Enabled  rtn = {}", state);
      // Step 13 before UM_UPDATE_FAILED tells the dialog to carry on instead of closing; the run
      // then continues to the reboot.
      Send(UM_UPDATE_STEP, 13);
      Wait(1000);
      Send(UM_UPDATE_FAILED);
      RK_LOG("FAIL : Update TEWF is not Enabled");
    }
  }
  MakeShortcuts();
  RK_LOG("Make Lumetra ShortCut");
  // Deleted before step 12 clears the update status. If power fails between the two with the
  // backup gone, the next start's recovery finds nothing to restore, and the dialog clears the
  // status then.
  RK_LOG("{}", DeleteBackup() ? "Backup File Delete OK" : "Backup File Delete Fail");
  RK_LOG("After Update Reboot....");
  Send(UM_UPDATE_STEP, 12);
  DoEnable();
  Reboot();
  Wait(2000);
  Send(UM_UPDATE_DONE);
}

}  // namespace refreshkit
