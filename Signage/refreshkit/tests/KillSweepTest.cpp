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

// The last lines the program logged, to tell why a start left the status as it was.
std::string LogTail(const ProgramBox& b) {
  std::vector<std::string> lines;
  std::istringstream in(LogOf(b));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::string tail = " (log:";
  for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) tail += " | " + lines[i];
  return tail + ")";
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
    std::string stuck;
    if (!program.RunOnce(b, long(i + 1), nullptr, &stuck) || !program.RunOnce(b, 0, nullptr, &stuck)) {
      out = "error " + stuck;
    } else {
      const Tree now = Snapshot(b.client);
      const bool old = now == before, installed = now == complete || now == rktest::Writable(complete);
      out = old ? "old" : installed ? "new" : "mix" + Differences(before, now);
      if (StatusOf(b) != 0) out += " status " + std::to_string(StatusOf(b)) + LogTail(b) + " start " + stuck;
      if (BackupHoldsFiles(b.Backup())) out += " backup left";
      if (!PlacePackage(b.client, b.dir / "later.zip", LaterPackage(), signer)) {
        out += " zip";
      } else {
        const Tree later = Installed(rktest::Writable(Snapshot(b.client)), LaterPackage());
        if (!program.RunOnce(b, 0, nullptr, &stuck)) {
          out += " later start " + stuck;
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

// A copy that fails: the update turns into a recovery, which fails too while the cause
// stays (the disk is full) or is killed at each of its points. The saved files are never
// lost, and a start after the cause is gone puts the old installation back.
std::string CopyFailureBody(const fs::path& box, bool fullDisk) {
  if (std::string e = MountBox(box); !e.empty()) return e;
  if (std::string e = HideShortcutFolders(); !e.empty()) return e;
  ::umask(022);
  const Program program(box);
  rktest::Signer signer;
  std::string big(200 * 1024, '\0');
  uint32_t x = 12345;
  for (char& c : big) c = char((x = x * 1103515245u + 12345u) >> 24);  // does not compress
  const std::map<std::string, std::string> originals = {{"a.txt", "old a"}, {"big.bin", big}};
  const std::vector<rktest::ZipItem> package = {
      {"a.txt", "new a"}, {"big.bin", std::string(200 * 1024, 'N')}, {"lib/c.so", "new c"}};
  std::mutex mountMutex;
  auto makeBox = [&](const std::string& name, std::string& why) {
    ProgramBox b{box / name, box / name / "client", box / name / "root"};
    fs::create_directories(b.client);
    fs::create_directories(b.root);
    if (fullDisk) {
      std::lock_guard<std::mutex> lock(mountMutex);
      if (::mount("tmpfs", b.client.c_str(), "tmpfs", 0, "size=512k,mode=0755") != 0)
        why = std::string("SKIP mounting a small tmpfs: ") + std::strerror(errno);
    }
    for (const auto& [name, data] : originals) WriteFile(b.client / name, data);
    WriteFile(b.client / "keep.txt", "kept");
    fs::create_directories(b.client / "lib");
    signer.WritePublic(b.client / "refreshkit-package.pub");
    if (why.empty() && !PlacePackage(b.client, b.dir / "p.zip", package, signer)) why = "zip";
    if (fullDisk) {
      // Room for the small files, not for the new big one.
      struct statvfs vs {};
      ::statvfs(b.client.c_str(), &vs);
      const long room = long(vs.f_bavail * vs.f_frsize) - 150 * 1024;
      if (room > 0) WriteFile(b.client / "filler", std::string(size_t(room), 'f'));
    } else {
      WriteFile(b.client / "lib/c.so/inner.txt", "in the way");
    }
    return b;
  };
  auto removeCause = [&](const ProgramBox& b) {
    std::error_code ec;
    if (fullDisk) fs::remove(b.client / "filler", ec);
    else fs::rename(b.client / "lib/c.so", b.dir / "moved", ec);
    return !ec;
  };
  auto dropBox = [&](const ProgramBox& b) {
    if (fullDisk) ::umount2(b.client.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(b.dir, ec);
  };
  // Each original is in the installation or saved.
  auto lost = [&](const ProgramBox& b) {
    std::string out;
    for (const auto& [name, data] : originals)
      if (ReadFile(b.client / name) != data && ReadFile(b.Backup() / "Client" / name) != data) out += " lost " + name;
    return out;
  };
  // After a kill (or none): the originals survive; a start with the cause still there, then,
  // while the status still asks for a recovery, one with the cause removed puts them back.
  auto finish = [&](const ProgramBox& b, const Tree& before) {
    std::string out = lost(b);
    if (!program.RunOnce(b, 0)) return out + " start never ended";
    out += lost(b);
    Tree expected = before;
    if (StatusOf(b) != 0) {
      if (!removeCause(b)) return out + " cause not removed";
      for (auto it = expected.begin(); it != expected.end();)
        it = (it->first == "filler" || it->first.rfind("lib/c.so", 0) == 0) ? expected.erase(it) : std::next(it);
      if (!program.RunOnce(b, 0)) return out + " start without the cause never ended";
    }
    if (StatusOf(b) != 0) out += " status " + std::to_string(StatusOf(b));
    if (Snapshot(b.client) != expected) out += " not the old installation:" + Differences(expected, Snapshot(b.client));
    return out;
  };

  std::string why;
  const ProgramBox listed = makeBox("listed", why);
  if (!why.empty()) return why;
  const Tree before = Snapshot(listed.client);
  std::vector<std::string> points;
  if (!program.RunOnce(listed, 0, &points)) return "the first start never ended";
  size_t failed = 0;
  while (failed < points.size() && points[failed] != "msg 1028 0") ++failed;
  if (failed + 1 >= points.size()) return "no recovery after the failed copy";
  std::ostringstream fail;
  if (fullDisk && StatusOf(listed) != 1) fail << "recovery on a full disk left status " << StatusOf(listed) << "; ";
  if (std::string e = finish(listed, before); !e.empty()) fail << "no kill:" << e << "; ";
  dropBox(listed);

  // The recovery killed at each of its points.
  const size_t first = failed + 1, count = points.size() - first;
  std::vector<std::string> outcomes(count);
  InParallel(count, [&](size_t i) {
    std::string why;
    const ProgramBox b = makeBox("r" + std::to_string(i), why);
    if (!why.empty()) outcomes[i] = why;
    else if (!program.RunOnce(b, long(first + i + 1))) outcomes[i] = "never held";
    else outcomes[i] = finish(b, before);
    dropBox(b);
  });
  size_t checked = 0;
  for (size_t i = 0; i < count; ++i) {
    if (outcomes[i].empty()) ++checked;
    else fail << "kill at " << first + i + 1 << " (" << points[first + i] << "):" << outcomes[i] << "; ";
  }
  std::fprintf(stderr, "%s: %zu of %zu recovery kill points checked\n", fullDisk ? "full disk" : "folder in the way",
               checked, count);
  return fail.str();
}

void RunCopyFailure(bool fullDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for PID and mount namespaces";
  if (skintest::VirtualDisplay().empty()) GTEST_SKIP() << "no virtual display (Xvfb)";
  const std::string got = InSandbox(MakeBox(), [&](const fs::path& box) { return CopyFailureBody(box, fullDisk); });
  if (got.rfind("SKIP ", 0) == 0) GTEST_SKIP() << got.substr(5);
  EXPECT_EQ(got, "OK");
}

TEST(KillSweepTest, CopyFailureOnAFullDiskThenRecoveryKilledAtEveryPoint) { RunCopyFailure(true); }
TEST(KillSweepTest, CopyFailureOnAFolderInTheWayThenRecoveryKilledAtEveryPoint) { RunCopyFailure(false); }

}  // namespace
