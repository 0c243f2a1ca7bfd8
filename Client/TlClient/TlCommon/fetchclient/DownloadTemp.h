#pragma once
// The temporary a download from the start writes beside its file, ".dl-<pid>-<n>.part":
// locked while it is written, renamed over the file once complete (file and folder synced
// before success is told), and removed by a later start of a download client once the
// process that wrote it is gone. Internal to the library.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

class DownloadTemp {
 public:
  DownloadTemp() = default;
  ~DownloadTemp() { Discard(); }
  DownloadTemp(const DownloadTemp&) = delete;
  DownloadTemp& operator=(const DownloadTemp&) = delete;

  // A new temporary beside localPath, open for reading and writing. False with errno set.
  bool Create(const std::filesystem::path& localPath);
  int Fd() const { return fd_; }
  const std::filesystem::path& Path() const { return path_; }
  // Puts the complete temporary in place of localPath: the same bytes already there stay
  // untouched; otherwise file sync, rename, folder sync. False with errno set; the
  // temporary is gone either way.
  bool Commit(const std::filesystem::path& localPath);
  // Closes and removes the temporary (nothing when it was committed).
  void Discard();

  // ".dl-<pid>-<n>.part" with both numbers in decimal.
  static bool ParseName(std::string_view name, pid_t& pid);
  // Removes the temporaries of gone processes in folder and its direct subfolders: only
  // regular files named as ours, owned by this user, whose writer is no live process of
  // this user and whose lock nobody holds. Links are neither followed nor removed. Returns
  // how many went.
  static int RemoveStale(const std::filesystem::path& folder);
  // RemoveStale, once per process for each folder.
  static void RemoveStaleOnce(const std::filesystem::path& folder);

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Runs a file step of a download through the test seam: 0 to go on, else an errno.
int DownloadFileStep(std::string_view op, const std::filesystem::path& path);
// Flushes a folder so a rename or removal in it outlasts a power cut. False with errno set.
bool SyncDownloadFolder(const std::filesystem::path& folder);
