/*
 * Keeps the connection settings between downloads and builds a new FileCopyClient from them for
 * each one, which does the transfer itself. The setters drop empty or out-of-range values, so an
 * earlier setting stays in force. A changed setting counts from the next download.
 */
#include "fetchclient/FileReceiver.h"

#include <new>

#include "fetchclient/DownloadTemp.h"
#include "fetchclient/FileCopyClient.h"
#include "platform/DebugOut.h"
#include "platform/LastError.h"
#include "platform/Paths.h"

FileReceiver::FileReceiver() = default;

FileReceiver::FileReceiver(std::string_view serverAddr, unsigned short port) {
  SetServerAddr(serverAddr);
  SetServerPort(port);
}

// Defined here, where FileCopyClient is a complete type: the unique_ptr to it cannot be destroyed
// or move-assigned with the forward declaration in the header.
FileReceiver::~FileReceiver() = default;
FileReceiver::FileReceiver(FileReceiver&&) noexcept = default;
FileReceiver& FileReceiver::operator=(FileReceiver&&) noexcept = default;

void FileReceiver::SetServerAddr(std::string_view addr) {
  if (addr.empty()) return;
  serverAddr_ = std::string(addr.substr(0, 15));
}

void FileReceiver::SetServerPort(unsigned short port) {
  // 1023 is accepted and 1022 ignored, leaving the port as it was.
  if (port >= kMinPort) serverPort_ = port;
}

void FileReceiver::SetNetAddr(std::string_view nodeId) { nodeId_ = std::string(nodeId.substr(0, 15)); }

void FileReceiver::SetReceiveTimeOut(int ms) {
  if (ms > 0) receiveTimeoutMs_ = ms;
}

int FileReceiver::GetFileFromServer(std::string_view remoteFolder, std::string_view fileName,
                                    std::string_view localFolder, std::string_view fileName2, FileType type,
                                    const std::atomic<bool>* cancel, std::string_view /*reserved*/) {
  // One client per download; the one of the last download is released here.
  client_.reset(new (std::nothrow) FileCopyClient(nodeId_, serverAddr_, serverPort_, receiveTimeoutMs_));
  if (!client_) {
    plat::SetLastError(plat::kErrorNotEnoughMemory);
    return kDownloadFailed;
  }
  return client_->Download(remoteFolder, fileName, localFolder, fileName2, type, cancel);
}

int FileReceiver::RemoveStaleTemporaries(std::string_view repositoryFolder) {
  if (repositoryFolder.empty()) return 0;
  return DownloadTemp::RemoveStale(plat::MapWindowsPath(repositoryFolder));
}

bool FileReceiver::IsTemporaryName(std::string_view name) {
  pid_t pid = 0;
  return DownloadTemp::ParseName(name, pid);
}
