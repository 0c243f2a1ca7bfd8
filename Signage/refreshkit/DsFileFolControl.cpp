/*
 * Copies and deletes files and trees with POSIX calls and turns failures into a remembered message
 * and Windows error code. The private steps throw CFileFolExeption; DeletePath and CopyPath catch
 * it and answer false, so one failure deep in a tree ends the whole operation. CopyPath trims its
 * paths, CopyTree walks the folders, and CopyFileTo moves the old file to the backup, writes a
 * partial and renames it into place. Nothing is rolled back here: files copied or deleted before a
 * failure stay so. Overwrite, cancel flag, created hook and keep-exec set must be set before the
 * copy starts.
 */
#include "DsFileFolControl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <platform/FileWrite.h>
#include <platform/LastError.h>

namespace fs = std::filesystem;

namespace refreshkit {
namespace {

constexpr uint32_t kErrorOperationAborted = 995;  // a stop asked between files
constexpr uint32_t kErrorNotSameDevice = 17;
constexpr size_t kCopyChunk = 1024 * 1024;
constexpr int kMaxCopyNames = 100000;

std::mutex g_faultMutex;
FileFaultFn g_fault;

// The hook runs with g_faultMutex held, so it must not call SetFileFaultHook or start a copy or
// delete here: the mutex is not recursive and the thread would block on itself.
int InjectedFault(std::string_view op, const fs::path& path) {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  return g_fault ? g_fault(op, path) : 0;
}

// Closes its descriptor on every way out, exceptions included. Copying is deleted because two
// owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool LStat(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

// The names are collected before the caller acts on them, so entries can be deleted during the
// walk and no directory handle stays open during recursion. Sorting gives a repeatable order. An
// empty list means an empty folder only when err is 0.
std::vector<std::string> ListFolder(const fs::path& dir, int& err) {
  std::vector<std::string> names;
  err = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    err = errno;
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Whether inner lies at or below outer, by their written form.
bool IsInside(const fs::path& inner, const fs::path& outer) {
  // Whole components are compared, not characters: /a/b/c and /a/b itself are inside /a/b, but
  // /a/bc is not. Symbolic links are not resolved.
  auto a = inner.lexically_normal(), b = outer.lexically_normal();
  auto ia = a.begin(), ib = b.begin();
  for (; ib != b.end(); ++ib, ++ia) {
    if (ib->empty()) continue;  // trailing separator
    if (ia == a.end() || *ia != *ib) return false;
  }
  return true;
}

fs::path Trimmed(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // A trailing separator leaves an empty file name, so "/a/b/" becomes "/a/b", while the root
  // stays as it is. The path comparisons in CopyPath and the filename() call in CopyFileTo rely on
  // this form.
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

}  // namespace

void SetFileFaultHook(FileFaultFn fn) {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  g_fault = std::move(fn);
}

CFileFolExeption CFileFolExeption::FromCode(uint32_t code, int err) {
  return CFileFolExeption{err ? std::string(std::strerror(err)) : std::string("Unknown error"), code};
}

CFileFolExeption CFileFolExeption::FromMessage(std::string message) { return CFileFolExeption{std::move(message), 0}; }

DsFileFolControl::DsFileFolControl(FileLogFn log) : m_log(std::move(log)) {}

void DsFileFolControl::Log(const std::string& line) {
  if (m_log) m_log(line);
}

void DsFileFolControl::CheckStop() {
  if (m_pStop && m_pStop->load()) throw CFileFolExeption{"Operation stopped", kErrorOperationAborted};
}

int DsFileFolControl::GetPathKind(const fs::path& path) {
  struct stat st {};
  // stat follows links, unlike LStat: a link to a folder counts as a folder and a dangling link as
  // absent. Other errors, such as a denied search, give kPathError rather than absent.
  if (::stat(path.c_str(), &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? kPathAbsent : kPathError;
  return S_ISDIR(st.st_mode) ? kPathFolder : kPathFile;
}

bool DsFileFolControl::DeletePath(const fs::path& path) {
  try {
    DeleteOne(Trimmed(path));
    return true;
  } catch (const CFileFolExeption& e) {
    m_strError = e.message;
    m_nErrorCode = e.code;
    Log(fmt::format("Delete Fail - Path : {}, Code : {}, String : {}", path.string(), e.code, e.message));
    return false;
  }
}

// Works depth first, since rmdir takes only an empty folder. A symbolic link is itself unlinked
// and its target left alone. An absent path reaches ListFolder, whose ENOENT makes the delete
// fail.
void DsFileFolControl::DeleteOne(const fs::path& path) {
  CheckStop();
  if (int err = InjectedFault("delete", path)) {
    Log(fmt::format("Delete File Fail : {}, Code : {}", path.string(), plat::ErrnoToWindows(err)));
    throw CFileFolExeption::FromCode(plat::ErrnoToWindows(err), err);
  }
  struct stat st {};
  if (LStat(path, st) && !S_ISDIR(st.st_mode)) {
    // Read-only files go without asking, as the installation expects.
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
    if (::unlink(path.c_str()) != 0) {
      int err = errno;
      Log(fmt::format("Delete File Fail : {}, Code : {}", path.string(), plat::ErrnoToWindows(err)));
      throw CFileFolExeption::FromCode(plat::ErrnoToWindows(err), err);
    }
    return;
  }
  int err = 0;
  for (const auto& name : ListFolder(path, err)) DeleteOne(path / name);
  if (err == 0 && ::rmdir(path.c_str()) != 0) err = errno;
  if (err != 0) {
    Log(fmt::format("RemoveDirectory Fail : {}, Code : {}", path.string(), plat::ErrnoToWindows(err)));
    throw CFileFolExeption::FromCode(plat::ErrnoToWindows(err), err);
  }
}

bool DsFileFolControl::MakeFolderPath(const fs::path& path) {
  if (GetPathKind(path) == kPathFolder) return true;
  fs::path prefix;
  for (const auto& part : path.lexically_normal()) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    // For /a/b the folders tried are /a and /a/b. EEXIST is accepted even when a file has the
    // name; the next mkdir or the final check then answers false. Folders made here are not told
    // to the created hook.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      Log(fmt::format("Fail to mkdir. {}", prefix.string()));
      return false;
    }
  }
  return GetPathKind(path) == kPathFolder;
}

void DsFileFolControl::MakeFolder(const fs::path& dir) {
  if (int err = InjectedFault("folder", dir)) {
    Log(fmt::format("CreateDirectory Fail : {}, Code : {}", dir.string(), plat::ErrnoToWindows(err)));
    throw CFileFolExeption::FromCode(plat::ErrnoToWindows(err), err);
  }
  // The record comes before mkdir: a cut between the two leaves only a record without a folder,
  // while the other order could leave a folder that nobody knows to remove. One level is made, so
  // the parent must exist.
  if (m_created && !m_created(dir, true)) throw CFileFolExeption::FromMessage("Can't record " + dir.string());
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    int err = errno;
    Log(fmt::format("CreateDirectory Fail : {}, Code : {}", dir.string(), plat::ErrnoToWindows(err)));
    throw CFileFolExeption::FromCode(plat::ErrnoToWindows(err), err);
  }
}

std::string DsFileFolControl::NextCopyName(const std::string& fileName) {
  static const std::string kCopy = "사본";
  fs::path p(fileName);
  std::string ext = p.extension().string();
  std::string name = p.stem().string();
  std::string out;
  size_t open = name.find('(');
  size_t close = name.find(')');
  if (name.find(kCopy) == std::string::npos) {
    out = kCopy + "_" + name;
  } else if (open == std::string::npos) {
    std::string rest = name;
    if (rest.rfind(kCopy + "_", 0) == 0) rest = rest.substr(kCopy.size() + 1);
    out = kCopy + "(1)_" + rest;
  } else if (close == std::string::npos || close < open) {
    out = kCopy + "_" + name;
  } else {
    // For "사본(1)_a" the parentheses enclose "1", so n is 1; tail finds ")_" at close, rest is "a",
    // and the result is "사본(2)_a" plus the extension.
    long n = std::strtol(name.substr(open + 1, close - open - 1).c_str(), nullptr, 10);
    size_t tail = name.find(")_", close);
    std::string rest = tail == std::string::npos ? name.substr(close + 1) : name.substr(tail + 2);
    out = fmt::format("{}({})_{}", kCopy, n + 1, rest);
  }
  return out + ext;
}

void DsFileFolControl::CopyFileTo(const fs::path& src, const fs::path& destDir, const fs::path& backup) {
  CheckStop();
  fs::path dest = destDir / src.filename();
  m_strSrc = src.string();
  m_strDest = dest.string();
  struct stat dst {};
  bool exists = LStat(dest, dst);
  // Each taken name leads to the next copy name until one is free. After this block dest does not
  // exist, so the backup step below has nothing to move.
  if (!m_bOverwrite) {
    for (int i = 0; exists && i < kMaxCopyNames; ++i) {
      dest = destDir / NextCopyName(dest.filename().string());
      exists = LStat(dest, dst);
    }
    if (exists) throw CFileFolExeption::FromCode(plat::kErrorAlreadyExists, EEXIST);
  }
  if (exists && S_ISDIR(dst.st_mode)) throw CFileFolExeption::FromMessage("Wrong operation");
  // Read now because the backup step takes the old file away, while its execute bits are needed
  // after the data is written. 0 means that no regular file is replaced.
  const mode_t replacedMode = exists && S_ISREG(dst.st_mode) ? dst.st_mode : 0;

  if (exists && !backup.empty()) {
    fs::path target = backup / dest.filename();
    // From this rename until place() runs, dest is absent and the backup holds the only old copy.
    // The backup folder must already exist: CopyTree makes it, but a caller copying a single file
    // has to provide it, or the copy fails here with the old file untouched.
    if (::rename(dest.c_str(), target.c_str()) != 0) {
      int err = errno;
      uint32_t code = err == EXDEV ? kErrorNotSameDevice : plat::ErrnoToWindows(err);
      Log(fmt::format("Move Backup File Error : {}, src : {}, target : {}", code, dest.string(), target.string()));
      if (err != EXDEV) {
        // Overwriting a file that was not saved could never be taken back.
        throw CFileFolExeption::FromCode(code, err);
      }
      // Another file system: the saved copy is complete before the original is replaced.
      DsFileFolControl saver(m_log);
      // A separate object keeps the saved copy out of m_nFilesCopied and away from the created
      // hook. Its empty backup argument ends the nesting at one level.
      saver.SetCancelFlag(m_pStop);
      saver.CopyFileTo(dest, backup, {});
      if (saver.m_nErrorCode) throw CFileFolExeption{saver.m_strError, saver.m_nErrorCode};
      plat::SyncFolder(backup);
    }
  } else if (!exists && m_created && !m_created(dest, false)) {
    throw CFileFolExeption::FromMessage("Can't record " + dest.string());
  }

  // The new file is written beside its place and renamed over it once complete, so a cut
  // leaves the file that was there (or its saved copy) whole.
  const fs::path part = destDir / (std::string(kPartialPrefix) + dest.filename().string());
  ::unlink(part.c_str());
  // Takes err by value, because the unlink and the log may change errno. It always throws, so the
  // code after a fail() call runs only when the step worked.
  auto fail = [&](int err) {
    ::unlink(part.c_str());
    Log(fmt::format("Copy Error File Path Src : {}, Dest : {}", src.string(), dest.string()));
    throw CFileFolExeption::FromCode(plat::ErrnoToWindows(err), err);
  };
  auto place = [&] {
    if (::rename(part.c_str(), dest.c_str()) != 0) fail(errno);
    plat::SyncFolder(destDir);
    ++m_nFilesCopied;
  };
  struct stat sst {};
  if (LStat(src, sst) && S_ISLNK(sst.st_mode)) {
    // A saved or restored symbolic link stays a link.
    std::vector<char> target(std::max<size_t>(size_t(sst.st_size) + 2, PATH_MAX));
    // One byte is held back for the terminator, which readlink does not write. The buffer has at
    // least PATH_MAX bytes because some file systems report a link size of 0.
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size() - 1);
    if (n < 0) fail(errno);
    target[size_t(n)] = '\0';
    if (int injected = InjectedFault("copy", dest)) fail(injected);
    if (::symlink(target.data(), part.c_str()) != 0) fail(errno);
    place();
    return;
  }

  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // The type is checked on the open descriptor, so the size, mode and times used below belong to
  // the very file being read.
  if (in.fd < 0 || ::fstat(in.fd, &sst) != 0 || !S_ISREG(sst.st_mode)) {
    int err = in.fd < 0 ? errno : EINVAL;
    Log(fmt::format("Copy Error File Path Src : {}, Dest : {}", src.string(), dest.string()));
    throw CFileFolExeption::FromCode(plat::ErrnoToWindows(err), err);
  }
  // O_EXCL refuses a name that reappeared after the unlink above. Mode 0600 holds until fchmod
  // sets the final bits.
  Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) fail(errno);
  std::vector<char> buf(kCopyChunk);
  off_t done = 0;
  // Continues from done up to limit in chunks of at most 1 MiB, checking for a stop before each
  // read, so a large file can be interrupted too. For 5 bytes the first call ends at 2 and the
  // second at 5. Bytes appended to the source after fstat are not copied.
  auto copyUpTo = [&](off_t limit) {
    while (done < limit) {
      CheckStop();
      ssize_t n = ::read(in.fd, buf.data(), std::min<off_t>(buf.size(), limit - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(errno);
      if (n == 0) break;
      if (!plat::WriteAll(out.fd, buf.data(), size_t(n))) fail(errno);
      done += n;
    }
  };
  // CheckStop throws without passing through fail(), so the partial has to be removed here as
  // well.
  try {
    copyUpTo(sst.st_size / 2);
    if (int injected = InjectedFault("copy", dest)) fail(injected);
    copyUpTo(sst.st_size);
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
  mode_t mode = sst.st_mode & 07777;
  // With source mode 0644 and a replaced file of 0755, 0111 is added and the result is 0755. The
  // lookup uses the normalized path, so the set must hold paths in that form.
  if (replacedMode && m_keepExec.count(src.lexically_normal())) mode |= replacedMode & 0111;
  if (::fchmod(out.fd, mode) != 0) fail(errno);
  struct timespec times[2] = {sst.st_atim, sst.st_mtim};
  ::futimens(out.fd, times);
  // The data must be on disk before place() renames it, or a power cut could leave the final name
  // on incomplete content.
  if (::fsync(out.fd) != 0) fail(errno);
  int fd = out.fd;
  // Cleared before the close so that the destructor does not close the number again. The result of
  // close counts because a late write error can surface there.
  out.fd = -1;
  if (::close(fd) != 0) fail(errno);
  place();
}

bool DsFileFolControl::IsPartialName(const std::string& name) {
  return name.rfind(kPartialPrefix, 0) == 0;
}

bool DsFileFolControl::RemovePartials(const fs::path& root) {
  struct stat st {};
  if (!LStat(root, st) || !S_ISDIR(st.st_mode)) return true;
  int err = 0;
  bool ok = true;
  for (const auto& name : ListFolder(root, err)) {
    const fs::path p = root / name;
    if (!LStat(p, st)) continue;
    if (S_ISDIR(st.st_mode)) {
      // The recursive call stands before ok, so an earlier failure does not short-circuit the rest
      // of the cleanup.
      ok = RemovePartials(p) && ok;
    } else if (IsPartialName(name) && ::unlink(p.c_str()) != 0 && errno != ENOENT) {
      ok = false;
    }
  }
  return ok && err == 0;
}

void DsFileFolControl::CopyTree(const fs::path& src, const fs::path& dest, const fs::path& backup,
                                const fs::path& skip) {
  struct stat st {};
  if (!LStat(dest, st)) {
    MakeFolder(dest);
  } else if (!S_ISDIR(st.st_mode)) {
    throw CFileFolExeption::FromMessage("Wrong operation");
  }
  // The backup folder only after the folder it mirrors: a backup folder whose original
  // is not there yet would be put back by a recovery as a folder the update never made.
  if (!backup.empty() && !MakeFolderPath(backup)) throw CFileFolExeption::FromMessage("Fail to mkdir. " + backup.string());
  int err = 0;
  auto names = ListFolder(src, err);
  if (err) throw CFileFolExeption::FromCode(plat::ErrnoToWindows(err), err);
  for (const auto& name : names) {
    CheckStop();
    fs::path from = src / name;
    // An entry that vanished since the listing is passed over and does not fail the copy.
    if (!LStat(from, st)) continue;
    if (IsPartialName(name)) {
      Log(fmt::format("Copy skips {}: a copy cut off", from.string()));
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      CopyFileTo(from, dest, backup);
    } else if (S_ISDIR(st.st_mode)) {
      if (!skip.empty() && from.lexically_normal() == skip) continue;  // our own destination
      CopyTree(from, dest / name, backup.empty() ? fs::path() : backup / name, skip);
    } else {
      Log(fmt::format("Copy skips {}: not a file or folder", from.string()));
    }
  }
}

bool DsFileFolControl::CopyPath(const fs::path& sourceIn, const fs::path& destinationIn, const fs::path& backupIn) {
  fs::path source = Trimmed(sourceIn), destination = Trimmed(destinationIn), backup;
  if (!backupIn.empty()) backup = Trimmed(backupIn);
  bool ok = true;
  try {
    struct stat st {};
    if (!LStat(source, st)) {
      Log(fmt::format("Copy Src Path : {}", source.string()));
      throw CFileFolExeption::FromMessage(source.string() + " not found");
    }
    if (S_ISDIR(st.st_mode)) {
      // Copying /a into /a/b sets skip to /a/b, so CopyTree does not descend into the folder it is
      // filling. When both paths are equal there is nothing to do, and that counts as success.
      fs::path skip = IsInside(destination, source) ? destination : fs::path();
      if (skip == source) return true;
      CopyTree(source, destination, backup, skip);
    } else if (source.parent_path() != destination) {
      struct stat dst {};
      if (!LStat(destination, dst)) MakeFolder(destination);
      CopyFileTo(source, destination, backup);
    }
  } catch (const CFileFolExeption& e) {
    // A later success does not clear these fields, so they describe a failure only right after a
    // call answered false.
    m_strError = e.message;
    m_nErrorCode = e.code;
    Log(fmt::format("Copy Fail - Source : {}, Dest : {}, Code : {}, String : {}", m_strSrc.empty() ? source.string() : m_strSrc,
                    m_strDest.empty() ? destination.string() : m_strDest, e.code, e.message));
    // Every failure is one, message-only ones too: a copy that broke off is never a success.
    ok = false;
  }
  m_nDepthOffset = -1;
  return ok;
}

}  // namespace refreshkit
