#pragma once
// The updater's file operations: deleting files and trees, copying a file or a tree
// into a folder (overwriting, or choosing a free copy name), moving every replaced file
// into a backup folder first, and creating folder paths. Failures never leave the public
// calls: they are remembered, logged and answered with false.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace refreshkit {

// Path kinds.
constexpr int kPathAbsent = 0;
constexpr int kPathFile = 1;
constexpr int kPathFolder = 2;
constexpr int kPathError = -1;

// One log line of the file operations (the caller's update log).
using FileLogFn = std::function<void(const std::string& line)>;

// A failure raised inside the operations: a message and a Windows error code (0 when the
// failure is a message only).
struct CFileFolExeption {
  std::string message;
  uint32_t code = 0;
  static CFileFolExeption FromCode(uint32_t code, int err);
  static CFileFolExeption FromMessage(std::string message);
};

// A copy is written beside its destination under this prefix and renamed over it once
// complete; a name with it is a copy that was cut off, never a file of the installation.
constexpr const char* kPartialPrefix = ".rkpart~";

// Test seam: called as each file is copied (half of it written), before each path is deleted and before a copy
// makes a folder, with the operation ("copy", "delete", "folder") and the path; a non-zero
// errno fails it.
using FileFaultFn = std::function<int(std::string_view op, const std::filesystem::path& path)>;
void SetFileFaultHook(FileFaultFn fn);

class DsFileFolControl {
 public:
  explicit DsFileFolControl(FileLogFn log = {});

  bool DeletePath(const std::filesystem::path& path);
  // Copies source (a file or a tree) into the folder destination. Every file that a copy
  // replaces is moved first to its relative place below backup (when not empty).
  bool CopyPath(const std::filesystem::path& source, const std::filesystem::path& destination,
                const std::filesystem::path& backup = {});
  bool MakeFolderPath(const std::filesystem::path& path);
  static int GetPathKind(const std::filesystem::path& path);
  // Deletes every copy cut off below root (symbolic links are not followed). False when one stays.
  static bool RemovePartials(const std::filesystem::path& root);
  static bool IsPartialName(const std::string& name);

  // Free copy name for a file name ("a.txt" -> "사본_a.txt" -> "사본(1)_a.txt" ...).
  static std::string NextCopyName(const std::string& fileName);

  void SetOverwrite(bool on) { m_bOverwrite = on; }
  // Checked between files: a set flag ends a copy or delete as failed.
  void SetCancelFlag(const std::atomic<bool>* flag) { m_pStop = flag; }
  // Files (and folders) the copy creates where none was, each told before it is made,
  // so that a failed update can be taken back completely.
  // Sources whose data came without permission bits (zip entries of DOS or NTFS hosts): a
  // file of the installation they replace keeps its execute bits.
  void SetKeepExecOf(std::set<std::filesystem::path> sources) { m_keepExec = std::move(sources); }
  using CreatedFn = std::function<bool(const std::filesystem::path& path, bool folder)>;
  void SetCreatedHook(CreatedFn fn) { m_created = std::move(fn); }

  int GetFilesCopied() const { return m_nFilesCopied; }
  const std::string& GetLastErrorText() const { return m_strError; }
  uint32_t GetLastErrorCode() const { return m_nErrorCode; }

 private:
  void DeleteOne(const std::filesystem::path& path);
  void CopyFileTo(const std::filesystem::path& src, const std::filesystem::path& dest,
                  const std::filesystem::path& backup);
  void CopyTree(const std::filesystem::path& src, const std::filesystem::path& dest,
                const std::filesystem::path& backup, const std::filesystem::path& skip);
  void MakeFolder(const std::filesystem::path& dir);
  void CheckStop();
  void Log(const std::string& line);

  bool m_bOverwrite = true;
  int m_nFilesCopied = 0;
  std::string m_strSrc, m_strDest;
  std::string m_strError = "No error";
  uint32_t m_nErrorCode = 0;
  int m_nDepthOffset = -1;
  const std::atomic<bool>* m_pStop = nullptr;
  CreatedFn m_created;
  std::set<std::filesystem::path> m_keepExec;
  FileLogFn m_log;
};

}  // namespace refreshkit
