#pragma once
// Fetches one file at a time from the wall server's download port into the content
// repository, resuming a partial file where the type allows it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Kind of a download: its request prefix and whether a partial local file is resumed.
enum FileType : int {
  FileTypeSchedule = 1,   // "S", from the start, 512 bytes spare on disk
  FileTypeContent = 2,    // "C", from the start
  FileTypeResume = 3,     // "C", resumed
  FileTypeContent4 = 4,   // "C", from the start
  FileTypeDownload = 5,   // "D", resumed
  FileTypeReport = 6,     // "R", resumed
  FileTypeContent8 = 8,   // "C", from the start
  FileTypeContent9 = 9,   // "C", from the start
};

// Results of GetFileFromServer.
constexpr int kDownloadDone = 0;
constexpr int kDownloadFailed = -1;
constexpr int kDownloadCancelled = -2;
constexpr int kDownloadDiskFull = -3;

// Test seam: called before each file step of a download with the step and its path:
// "create" (a temporary), "fsync" (of a temporary), "rename" (the file it becomes),
// "syncfolder", "remove" (a temporary left by a download that was cut off). A non-zero
// errno fails the step. An empty function takes the seam away.
using DownloadFileOpFn = std::function<int(std::string_view op, const std::filesystem::path& path)>;
void SetDownloadFileOpHook(DownloadFileOpFn fn);

class FileCopyClient;

class FileReceiver {
 public:
  static constexpr unsigned short kMinPort = 1023;     // lower ports are refused
  static constexpr int kDefaultReceiveTimeoutMs = 30000;

  FileReceiver();
  FileReceiver(std::string_view serverAddr, unsigned short port);
  ~FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;
  FileReceiver(FileReceiver&&) noexcept;
  FileReceiver& operator=(FileReceiver&&) noexcept;

  // Ignored when empty; at most 15 characters are kept.
  void SetServerAddr(std::string_view addr);
  // Accepted only above 1022.
  void SetServerPort(unsigned short port);
  // The PC's node id (12 hexadecimal digits); at most 15 characters are kept.
  void SetNetAddr(std::string_view nodeId);
  // How long one receive may wait for the server before the download fails.
  void SetReceiveTimeOut(int ms);

  // Downloads remoteFolder\fileName into localFolder/fileName. remoteFolder and fileName
  // come from outside and must be plain names (no separator, "..", drive or NUL).
  // localFolder is the caller's own folder ("\" and drive letters are mapped). cancel may
  // be set by another thread at any time. 0 done, -1 failed, -2 cancelled, -3 disk full.
  int GetFileFromServer(std::string_view remoteFolder, std::string_view fileName, std::string_view localFolder,
                        std::string_view fileName2, FileType type, const std::atomic<bool>* cancel,
                        std::string_view reserved = {});

  // Removes what downloads cut off (a killed program) left in repositoryFolder and its
  // direct subfolders: only this user's ".dl-<pid>-<n>.part" files whose process is gone
  // and that nobody writes. The first download of a process below a repository folder (the
  // parent of its local folder) does this too. Returns how many went.
  static int RemoveStaleTemporaries(std::string_view repositoryFolder);
  // Whether a file name is one a download writes before the file is complete: never content.
  static bool IsTemporaryName(std::string_view name);

 private:
  std::unique_ptr<FileCopyClient> client_;
  std::string serverAddr_;
  std::string nodeId_;
  unsigned short serverPort_ = 0;
  int receiveTimeoutMs_ = kDefaultReceiveTimeoutMs;
};
