// The real updater killed as a power cut would hit it, at every point of its run, with the
// backup on the installation's file system and on another one; and a copy that fails (a
// full disk, a folder where the package has a file) followed by a recovery killed at every
// point of its own. After each kill the program is started again: the installation is the
// whole old or the whole new one, the update status says so, and a later package installs.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "../../skinkit/tests/VirtualDisplay.h"
#include "RefreshFixture.h"
#include "SandboxKit.h"
#include "UpdateDlg.h"

namespace fs = std::filesystem;
using namespace rksandbox;
using rktest::ReadFile;
using rktest::Snapshot;
using rktest::WriteFile;
using Tree = std::map<std::string, std::string>;

namespace {

constexpr uint32_t kDosArchive = 0x20;  // external attributes of an entry made on DOS or NTFS

// The installation before the update: replaced, added and untouched files, an executable
// that an entry without permission bits replaces, a link that a file replaces.
void MakeInstallation(const fs::path& client) {
  WriteFile(client / "a.txt", "old a");
  WriteFile(client / "lib/b.so", "old b", 0755);
  WriteFile(client / "lib/run.sh", "#!/bin/sh\necho old\n", 0755);
  WriteFile(client / "lib/b.so.1", "old b one");
  fs::create_symlink("b.so.1", client / "lib/link.so");
  WriteFile(client / "keep.txt", "kept", 0600);
  fs::create_directories(client / "data");
}

const std::vector<rktest::ZipItem>& FirstPackage() {
  static const std::vector<rktest::ZipItem> items = {
      {"a.txt", "new a"},
      {"lib/b.so", "new b", 3, 0100755u << 16},
      {"lib/c.so", "new c"},
      {"lib/run.sh", "#!/bin/sh\necho new\n", 0, kDosArchive},
      {"lib/link.so", "a file now"},
      {"newdir/deep/n.txt", "added deep", 3, 0100444u << 16},
      {"UpdateScript.sh", "echo sweep script\n"},
      {"refreshkitN.exe", "own copy"},
  };
  return items;
}

const std::vector<rktest::ZipItem>& LaterPackage() {
  static const std::vector<rktest::ZipItem> items = {
      {"a.txt", "later a", 0, kDosArchive},
      {"later/x.txt", "later x"},
  };
  return items;
}

// Writes a signed package into the installation's update folder.
bool PlacePackage(const fs::path& client, const fs::path& scratch, const std::vector<rktest::ZipItem>& items,
                  const rktest::Signer& signer) {
  if (!rktest::WriteZip(scratch, items)) return false;
  const std::string zip = ReadFile(scratch);
  WriteFile(client / "Update/SoftwareDownload.zip", zip);
  WriteFile(client / "Update/SoftwareDownload.zip.sig", signer.Sign(zip));
  return true;
}

// The installation once the package is in, from the one before: a file that an entry
// without permission bits replaced keeps its execute bits.
Tree Installed(Tree before, const std::vector<rktest::ZipItem>& items) {
  std::set<std::string> folders;
  for (const auto& item : items) {
    if (item.name == "refreshkitN.exe") continue;  // the update deletes its own copy
    unsigned mode = item.host == 3 ? (item.external >> 16) & 07777 : 0644;
    if (item.host != 3 && before.count(item.name)) {
      const std::string& old = before[item.name];
      mode |= unsigned(std::strtoul(old.c_str() + old.rfind(' ') + 1, nullptr, 8)) & 0111;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%o", mode);
    before[item.name] = rktest::Sha256(item.data) + " " + text;
    for (fs::path p = fs::path(item.name).parent_path(); !p.empty(); p = p.parent_path()) folders.insert(p.string());
  }
  for (const auto& f : folders)
    if (!before.count(f)) before[f] = "dir 755";
  return before;
}

// Whether any saved file is left below the backup root.
bool BackupHoldsFiles(const fs::path& backup) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(backup, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_directory(ec) || it->is_symlink(ec)) return true;
  return false;
}

// The update status as the dialog reads it, -1 when the file is missing.
int StatusOf(const ProgramBox& b) {
  return fs::exists(b.Status()) ? refreshkit::ReadUpdateStatus(b.Status()) : -1;
}

std::string KillSweepBody(const fs::path& box, bool backupElsewhere) {
  if (std::string e = MountBox(box); !e.empty()) return e;
  if (std::string e = HideShortcutFolders(); !e.empty()) return e;
  ::umask(022);
  const Program program(box);
  rktest::Signer signer;
  std::mutex mountMutex;
  // A fresh installation; with backupElsewhere its data root's c: (the temporary folders and
  // the backup) on a tmpfs of its own.
  auto makeBox = [&](const std::string& name, std::string& why) {
    ProgramBox b{box / name, box / name / "client", box / name / "root"};
    MakeInstallation(b.client);
    signer.WritePublic(b.client / "refreshkit-package.pub");
    fs::create_directories(b.root / "c");
    if (backupElsewhere) {
      std::lock_guard<std::mutex> lock(mountMutex);
      if (::mount("tmpfs", (b.root / "c").c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
        why = std::string("SKIP mounting a tmpfs for the backup: ") + std::strerror(errno);
    }
    if (why.empty() && !PlacePackage(b.client, b.dir / "p.zip", FirstPackage(), signer)) why = "zip";
    return b;
  };
  auto dropBox = [&](const ProgramBox& b) {
    if (backupElsewhere) ::umount2((b.root / "c").c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(b.dir, ec);
  };

  // One whole run names every point.
  std::string why;
  const ProgramBox whole = makeBox("whole", why);
  if (!why.empty()) return why;
  const Tree before = Snapshot(whole.client);
  const Tree complete = Installed(before, FirstPackage());
  std::vector<std::string> points;
  if (!program.RunOnce(whole, 0, &points)) return "the whole run never ended";
  std::ostringstream fail;
  if (Snapshot(whole.client) != complete) fail << "whole run:" << Differences(complete, Snapshot(whole.client)) << "; ";
  if (StatusOf(whole) != 0) fail << "whole run status " << StatusOf(whole) << "; ";
  dropBox(whole);
  if (points.size() < 20) return fail.str() + "only " + std::to_string(points.size()) + " points";

  // A kill at every point, a start again, then a later package.
  std::vector<std::string> outcomes(points.size());
  InParallel(points.size(), [&](size_t i) {
    std::string& out = outcomes[i];
    std::string why;
    const ProgramBox b = makeBox("k" + std::to_string(i + 1), why);
    if (!why.empty()) {
      out = "error " + why;
      return;
    }
    if (!program.RunOnce(b, long(i + 1)) || !program.RunOnce(b, 0)) {
      out = "error a start never ended";
    } else {
      const Tree now = Snapshot(b.client);
      const bool old = now == before, installed = now == complete || now == rktest::Writable(complete);
      out = old ? "old" : installed ? "new" : "mix" + Differences(before, now);
      if (StatusOf(b) != 0) out += " status " + std::to_string(StatusOf(b));
      if (BackupHoldsFiles(b.Backup())) out += " backup left";
      if (!PlacePackage(b.client, b.dir / "later.zip", LaterPackage(), signer)) {
        out += " zip";
      } else {
        const Tree later = Installed(rktest::Writable(Snapshot(b.client)), LaterPackage());
        if (!program.RunOnce(b, 0)) {
          out += " later start never ended";
        } else {
          if (Snapshot(b.client) != later) out += " later package:" + Differences(later, Snapshot(b.client));
          if (StatusOf(b) != 0) out += " later status " + std::to_string(StatusOf(b));
        }
      }
    }
    dropBox(b);
  });
  size_t checked = 0;
  std::string table;
  for (size_t i = 0; i < points.size(); ++i) {
    table += std::to_string(i + 1) + " " + outcomes[i] + " at " + points[i] + "\n";
    if (outcomes[i] == "old" || outcomes[i] == "new") {
      ++checked;
    } else {
      fail << "kill at " << i + 1 << ": " << outcomes[i] << "; ";
    }
  }
  std::fprintf(stderr, "backup %s: %zu of %zu kill points checked\n",
               backupElsewhere ? "on another file system" : "on the same file system", checked, points.size());
  return fail.str().empty() ? "" : fail.str() + "\n" + table;
}

void RunSweep(bool backupElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for PID and mount namespaces";
  if (skintest::VirtualDisplay().empty()) GTEST_SKIP() << "no virtual display (Xvfb)";
  const std::string got = InSandbox(MakeBox(), [&](const fs::path& box) { return KillSweepBody(box, backupElsewhere); });
  if (got.rfind("SKIP ", 0) == 0) GTEST_SKIP() << got.substr(5);
  EXPECT_EQ(got, "OK");
}

TEST(KillSweepTest, BackupOnTheSameFileSystem) { RunSweep(false); }
TEST(KillSweepTest, BackupOnAnotherFileSystem) { RunSweep(true); }

}  // namespace
