/*
 * Downloads one file from a file server over a TCP connection made for that call. Download checks
 * the names, forms the local path, connects and leaves the exchange to Transfer: request out,
 * reply with the remote size in, acknowledgement with the start offset out, then the file's bytes
 * and a closing FIN. A download that replaces an existing file goes through DownloadTemp, a
 * resumed one is written in place. The cancel flag is looked at between steps and during waits.
 * Sizes, type, start time and socket are members set anew by each download, so one object can run
 * only one at a time.
 */
#include "fetchclient/FileCopyClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "fetchclient/DownloadTemp.h"
#include "platform/Bytes.h"
#include "platform/DebugOut.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace fs = std::filesystem;

namespace {

// Printed as the function name in Transfer's debug lines; the numbers that follow it there are
// fixed values, not lines of this source.
constexpr const char* kReceiveFile = "FileCopyClient::ReceiveFile";
constexpr uint32_t kErrorCancelled = 1223;   // the download was cancelled
constexpr uint32_t kErrorHandleDiskFull = 39;

// Closes a file descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Resets fd so that the destructor does not close the same number again, which might by then
  // belong to another file.
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Goes on after short writes: if 600 of 1000 bytes are taken, the next round offers the other 400.
// On failure the caller reads errno to tell a full disk from other errors.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// The time-out is at least 1 ms, so WaitReadable polls at least once unless cancelled. An empty
// server address leaves both address and port at their initial values.
FileCopyClient::FileCopyClient(std::string_view nodeId, std::string_view serverAddr, int serverPort,
                               int receiveTimeoutMs)
    : nodeId_(nodeId.substr(0, kNodeIdLen)), receiveTimeoutMs_(receiveTimeoutMs > 0 ? receiveTimeoutMs : 1) {
  if (!serverAddr.empty()) {
    serverAddr_ = std::string(serverAddr.substr(0, 63));
    serverPort_ = serverPort;
  }
}

// The types listed always start from byte 0; for the others Transfer takes a shorter local file as
// the first part of the remote one and asks for the rest.
bool FileCopyClient::Resumes(FileType type) {
  switch (type) {
    case 1: case 2: case 4: case 8: case 9: return false;
    default: return true;
  }
}

// Type 5 with folder "news" and file "a.mp4" gives "Dnews\a.mp4": the prefix letter stands
// directly before the folder. A type without a prefix gives an empty string.
std::string FileCopyClient::RequestName(FileType type, std::string_view remoteFolder, std::string_view fileName) {
  const char* prefix = nullptr;
  switch (type) {
    case 1: prefix = "S"; break;
    case 2: case 3: case 4: case 8: case 9: prefix = "C"; break;
    case 5: prefix = "D"; break;
    case 6: prefix = "R"; break;
    default: return {};
  }
  // The server names files Windows-style: folder, backslash, file.
  std::string name = prefix;
  name.append(remoteFolder);
  name += '\\';
  name.append(fileName);
  return name;
}

std::vector<uint8_t> FileCopyClient::BuildRequest(std::string_view nodeId, std::string_view requestName) {
  // Room for the worst case: one UTF-8 byte becomes at most one UTF-16 unit of two bytes, and the
  // + 1 is the terminator.
  plat::ByteWriter w(kRequestHeader + 2 * (requestName.size() + 1));
  w.bytes(kMagic, 4);
  w.u8(0);
  w.bytes("MID", 3);
  w.u8(0);
  std::string id(nodeId.substr(0, kNodeIdLen));
  // Zero padding keeps the id field at a fixed width, so what follows starts at the same position
  // for every node.
  id.resize(kNodeIdLen, '\0');
  w.bytes(id);
  w.u8(0);
  w.bytes("FNAME", 5);
  w.u8(0);
  std::vector<uint8_t> name = plat::Utf8ToUtf16Le(requestName);
  w.bytes(name.data(), name.size());
  w.u16(0);
  return w.take();
}

// Seventeen bytes: magic 4, zero, "ACK", zero, offset 8. The offset is the number of bytes already
// here, so the server is asked for the rest only.
std::vector<uint8_t> FileCopyClient::BuildAck(int64_t offset) {
  plat::ByteWriter w(kAckSize);
  w.bytes(kMagic, 4);
  w.u8(0);
  w.bytes("ACK", 3);
  w.u8(0);
  w.i64(offset);
  return w.take();
}

std::vector<uint8_t> FileCopyClient::BuildFin() {
  plat::ByteWriter w(kFinSize);
  w.bytes(kMagic, 4);
  w.u8(0);
  w.bytes("FIN", 3);
  w.u8(0);
  return w.take();
}

// Takes the magic, one byte that is not looked at, and the 8-byte size. A negative size parses
// successfully; Transfer reads it as a file the server does not have.
bool FileCopyClient::ParseReply(const uint8_t* data, size_t len, int64_t& remoteSize) {
  plat::ByteReader r(data, len);
  uint8_t magic[4];
  if (!r.bytes(magic, 4) || std::string_view(reinterpret_cast<char*>(magic), 4) != kMagic) return false;
  r.skip(1);
  remoteSize = r.i64();
  return r.ok();
}

// Keeps the joined path directly inside the chosen folder: "clip.mp4" passes, while "../clip.mp4",
// "a\b" and "c:x" do not. An empty name fails too, so Download tests for an empty remote folder
// first.
bool FileCopyClient::IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0' || c == ':') return false;
  return true;
}

bool FileCopyClient::Connect() {
  // Time spent since Download began, the sweep for stale temporaries included, comes off the
  // connect limit. The unsigned difference stays right when the tick counter wraps: from
  // 0xFFFFFFF0 to 0x10 is 32.
  uint32_t elapsed = plat::TickCount() - startTick_;
  if (elapsed >= kConnectLimitMs) return false;
  if (net_.CreateSocket(NetHandler::kTypeStream, NetHandler::kProtoTcp) != 0) return false;
  if (net_.Connect(serverAddr_, serverPort_, static_cast<int>(kConnectLimitMs - elapsed)) != 0) return false;
  // Receives wait in slices of their own; sends keep the time-out of the socket.
  return net_.SetTimeOut(receiveTimeoutMs_);
}

// Waits in short slices so a cancel is noticed long before the time-out; with slices of 100 and a
// time-out of 250 it polls for 100, 100 and 50. False means either cancelled, with the flag set
// and no error recorded, or failed, with the error recorded.
bool FileCopyClient::WaitReadable(const std::atomic<bool>* cancel, bool& cancelled) {
  int waited = 0;
  while (waited < receiveTimeoutMs_) {
    if (cancel != nullptr && cancel->load()) {
      cancelled = true;
      return false;
    }
    int slice = std::min(kCancelPollMs, receiveTimeoutMs_ - waited);
    pollfd p{net_.GetSocket(), POLLIN, 0};
    int r = ::poll(&p, 1, slice);
    // Also taken when the peer hung up or the socket failed; the recv that follows finds out
    // which.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) {
      net_.SetLastError(plat::SetLastErrorFromErrno(errno));
      return false;
    }
    waited += slice;
  }
  net_.SetLastError(plat::kWsaEtimedout);
  plat::SetLastError(plat::kWsaEtimedout);
  return false;
}

// The time-out applies to each wait, not to the whole amount, so every piece that arrives starts
// it afresh. A connection closed before n bytes came is reported as a reset.
bool FileCopyClient::ReceiveExactly(uint8_t* out, size_t n, const std::atomic<bool>* cancel, bool& cancelled) {
  size_t got = 0;
  while (got < n) {
    if (!WaitReadable(cancel, cancelled)) return false;
    ssize_t r = ::recv(net_.GetSocket(), out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      net_.SetLastError(plat::SetLastErrorFromErrno(r < 0 ? errno : ECONNRESET));
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// The result of the send is ignored: the outcome of the download is already settled by what was
// received and written.
void FileCopyClient::SendFin() {
  std::vector<uint8_t> fin = BuildFin();
  net_.Send(fin.data(), static_cast<int>(fin.size()));
}

int FileCopyClient::Download(std::string_view remoteFolder, std::string_view fileName, std::string_view localFolder,
                             std::string_view fileName2, FileType type, const std::atomic<bool>* cancel) {
  startTick_ = plat::TickCount();
  type_ = type;
  localSize_ = remoteSize_ = received_ = 0;
  (void)fileName2;  // a second name; nothing reads it

  // Names from the server become a local path: each must stay one plain component.
  if (!IsPlainName(fileName) || (!remoteFolder.empty() && !IsPlainName(remoteFolder))) {
    TL_DBG("refuse download name \"%.*s\\%.*s\": not a plain name\n", static_cast<int>(remoteFolder.size()),
           remoteFolder.data(), static_cast<int>(fileName.size()), fileName.data());
    plat::SetLastError(plat::kErrorInvalidParameter);
    return kDownloadFailed;
  }
  std::string requestName = RequestName(type, remoteFolder, fileName);
  // Counted in UTF-16 units because that is how the name travels in the request.
  if (plat::Utf16Units(requestName) > kNameMaxUnits || localFolder.empty()) {
    TL_DBG("refuse download of %.*s: name too long or no local folder\n", static_cast<int>(fileName.size()),
           fileName.data());
    plat::SetLastError(plat::kErrorInvalidParameter);
    return kDownloadFailed;
  }
  fs::path localPath = plat::MapWindowsPath(localFolder) / std::string(fileName);
  if (cancel != nullptr && cancel->load()) {
    plat::SetLastError(kErrorCancelled);
    return kDownloadCancelled;
  }
  // What an earlier process's downloads left when it was killed goes before this one writes
  // (the local folder's parent is the repository of all content folders).
  DownloadTemp::RemoveStaleOnce(localPath.parent_path().parent_path());

  if (!Connect()) {
    plat::DebugPrintf("%s()-#%d: Failed to connect to FileServer : [%u]\n", "FileReceiver::GetFileFromServer", 87,
                      plat::GetLastError());
    // Connect can fail after the socket was created, so it is closed here as well.
    net_.CloseSocket();
    return kDownloadFailed;
  }
  Outcome o = Transfer(localPath, requestName, cancel);
  net_.CloseSocket();
  switch (o) {
    case Outcome::Complete: return kDownloadDone;
    case Outcome::Cancelled: return kDownloadCancelled;
    case Outcome::DiskSpace: return kDownloadDiskFull;
    case Outcome::Short: return kDownloadFailed;
    case Outcome::EarlyFailure:
      plat::DebugPrintf("%s()-#%d: DOWNLOAD ERROR CODE [%u]\n", "FileReceiver::GetFileFromServer", 96,
                        plat::GetLastError());
      // A cancel that was raised while a step was failing is reported as a cancel, not as a
      // failure.
      return (cancel != nullptr && cancel->load()) ? kDownloadCancelled : kDownloadFailed;
  }
  return kDownloadFailed;
}

FileCopyClient::Outcome FileCopyClient::Transfer(const fs::path& localPath, const std::string& requestName,
                                                 const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load()) {
    plat::SetLastError(kErrorCancelled);
    return Outcome::Cancelled;
  }
  std::error_code ec;
  // An error is not looked at here: without the folder, a later step such as statvfs or the
  // creation of the temporary fails and reports it.
  fs::create_directories(localPath.parent_path(), ec);

  struct stat st {};
  if (::stat(localPath.c_str(), &st) == 0) {
    // Opened only to prove that the existing file can be read; a folder or other non-regular file
    // in its place ends the download before anything is sent.
    Fd probe{::open(localPath.c_str(), O_RDONLY | O_CLOEXEC)};
    if (probe.fd < 0 || !S_ISREG(st.st_mode)) {
      plat::SetLastErrorFromErrno(probe.fd < 0 ? errno : EISDIR);
      TL_DBG("local file %s cannot be read\n", localPath.c_str());
      return Outcome::EarlyFailure;
    }
    localSize_ = st.st_size;
  } else {
    localSize_ = 0;
  }

  std::vector<uint8_t> request = BuildRequest(nodeId_, requestName);
  if (net_.Send(request.data(), static_cast<int>(request.size())) < 0) {
    plat::DebugPrintf("%s()-#%d: Failed to Send : [%u]\n", kReceiveFile, 241, net_.GetLastError());
    return Outcome::EarlyFailure;
  }
  bool cancelled = false;
  uint8_t reply[kReplySize];
  if (!ReceiveExactly(reply, sizeof reply, cancel, cancelled)) {
    if (cancelled) return Outcome::Cancelled;
    plat::DebugPrintf("%s()-#%d: Failed to Receive : [%u]\n", kReceiveFile, 262, net_.GetLastError());
    return Outcome::EarlyFailure;
  }
  if (!ParseReply(reply, sizeof reply, remoteSize_)) {
    plat::DebugPrintf("%s()-#%d: Invalid header in received packet\n", kReceiveFile, 281);
    return Outcome::EarlyFailure;
  }
  // Must come before the sizes are compared: otherwise a changed file of the same length would
  // count as already present and never be fetched.
  if (!Resumes(type_)) localSize_ = 0;

  if (remoteSize_ < 0) {
    // The server has no such file: reported as the reset the wall's reports name "File not found.".
    net_.SetLastError(plat::kWsaEconnreset);
    plat::SetLastError(plat::kWsaEconnreset);
    plat::DebugPrintf("%s()-#%d: Invalid remote file size\n", kReceiveFile, 315);
    return Outcome::EarlyFailure;
  }
  // A download from the start goes to a temporary beside the file and replaces it by a
  // rename once complete: the copy already there (perhaps on screen) stays whole until then.
  // Only a resumed download writes in place, since its partial file is what a later try
  // continues.
  const bool exists = ::stat(localPath.c_str(), &st) == 0;
  // For a resuming type equal length is taken as complete, without comparing content: 500 bytes
  // here and 500 there need no transfer. Types that restart have local size 0 by now and get in
  // only for an empty remote file.
  if (remoteSize_ == localSize_) {
    // Nothing to transfer. An empty remote file still replaces what lies here.
    if (remoteSize_ == 0) {
      DownloadTemp temp;
      if (!temp.Create(localPath) || !temp.Commit(localPath)) {
        plat::SetLastErrorFromErrno(errno);
        return Outcome::EarlyFailure;
      }
    }
    SendFin();
    return Outcome::Complete;
  }

  struct statvfs vfs {};
  if (::statvfs(localPath.parent_path().c_str(), &vfs) != 0) {
    plat::SetLastErrorFromErrno(errno);
    plat::DebugPrintf("%s()-#%d: Failed to get available disk space information\n", kReceiveFile, 338);
    return Outcome::EarlyFailure;
  }
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize, so space kept back
  // for root is not included.
  int64_t freeBytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  // A local file longer than the remote one cannot be its beginning. With 900 here and 600 there
  // the offset is 0 and 600 bytes remain; with 200 here it is 200 and 400 remain.
  if (localSize_ < 0 || localSize_ > remoteSize_) localSize_ = 0;
  int64_t offset = localSize_;
  int64_t remaining = remoteSize_ - offset;
  // The old copy is not counted as space to be gained, since it stays until the rename. The
  // comparison is strict: 400 bytes to come with 1400 free and a reserve of 1000 are refused.
  bool fits = type_ == FileTypeSchedule ? remaining + kScheduleSpare < freeBytes
                                        : remaining < freeBytes - spaceReserve_;
  if (!fits) {
    plat::SetLastError(kErrorHandleDiskFull);
    TL_DBG("not enough disk space for %s: %lld bytes to come, %lld free\n", localPath.c_str(),
           static_cast<long long>(remaining), static_cast<long long>(freeBytes));
    return Outcome::DiskSpace;
  }

  // A resuming type whose file does not exist yet is written in place even from byte 0, so that a
  // cut-off leaves a part the next try can continue.
  const bool viaTemp = offset == 0 && (!Resumes(type_) || exists);
  // A temporary that does not become the file goes, whatever the way out.
  DownloadTemp temp;
  Fd direct;
  // Open before acknowledging: a file that cannot be written never starts a transfer.
  const int inPlaceFlags = O_WRONLY | O_CLOEXEC | (offset == 0 ? (O_CREAT | O_TRUNC) : 0);
  bool opened = viaTemp ? temp.Create(localPath) : (direct.fd = ::open(localPath.c_str(), inPlaceFlags, 0644)) >= 0;
  const int fd = viaTemp ? temp.Fd() : direct.fd;
  const fs::path& writePath = viaTemp ? temp.Path() : localPath;
  if (!opened || ::lseek(fd, offset, SEEK_SET) != offset) {
    plat::SetLastErrorFromErrno(errno);
    TL_DBG("cannot open %s for writing : [%u]\n", writePath.c_str(), plat::GetLastError());
    SendFin();
    return Outcome::Short;
  }
  std::vector<uint8_t> ack = BuildAck(offset);
  if (net_.Send(ack.data(), static_cast<int>(ack.size())) < 0) return Outcome::Short;

  // Starts at the offset, so it counts bytes of the whole file and can be compared with
  // remoteSize_ directly.
  received_ = offset;
  std::vector<uint8_t> buffer(kReceiveSize);
  bool diskFull = false;
  bool failed = false;
  while (received_ < remoteSize_) {
    if (cancel != nullptr && cancel->load()) {
      plat::DebugOut("============== CANCEL DOWNLOAD ===============\n");
      cancelled = true;
      break;
    }
    // Never asks for more than the file still lacks, so nothing beyond its end gets written.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), remoteSize_ - received_));
    // Take what has arrived without a wait; wait (watching cancel) only when nothing has.
    ssize_t n = ::recv(net_.GetSocket(), buffer.data(), want, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitReadable(cancel, cancelled)) continue;
      if (!cancelled) {
        TL_DBG("server went silent at %lld of %lld bytes : [%u]\n", static_cast<long long>(received_),
               static_cast<long long>(remoteSize_), net_.GetLastError());
        failed = true;
      } else {
        plat::DebugOut("============== CANCEL DOWNLOAD ===============\n");
      }
      break;
    }
    if (n <= 0) {
      // The server closed (or failed) before the whole file came: the connection was cut
      // off, told apart from the reset that stands for a file the server lacks.
      net_.SetLastError(plat::SetLastErrorFromErrno(ECONNABORTED));
      TL_DBG("connection ended at %lld of %lld bytes\n", static_cast<long long>(received_),
             static_cast<long long>(remoteSize_));
      failed = true;
      break;
    }
    if (!WriteAll(fd, buffer.data(), static_cast<size_t>(n))) {
      int err = errno;
      plat::SetLastErrorFromErrno(err);
      // A used-up quota counts as a full disk, and the plain error set just before is then
      // replaced by the disk-full code.
      diskFull = err == ENOSPC || err == EDQUOT;
      if (diskFull) plat::SetLastError(kErrorHandleDiskFull);
      TL_DBG("write to %s failed: %s\n", writePath.c_str(), std::strerror(err));
      failed = true;
      break;
    }
    received_ += n;
  }
  if (cancelled) {
    // The temporary is removed, but a file written in place keeps what has arrived, for a later
    // resume.
    temp.Discard();
    direct.Close();
    SendFin();
    plat::SetLastError(kErrorCancelled);
    return Outcome::Cancelled;
  }
  if (!failed) SendFin();
  // Checked first because a full disk also sets failed, and would otherwise come out as Short.
  if (diskFull) return Outcome::DiskSpace;
  if (failed) return Outcome::Short;
  // Asks through the descriptor, since a temporary does not have its final name yet.
  if (::fstat(fd, &st) != 0) {
    plat::SetLastErrorFromErrno(errno);
    return Outcome::EarlyFailure;
  }
  if (st.st_size < remoteSize_) return Outcome::Short;
  // Success is told only once the file and its name would outlast a power cut.
  bool placed = false;
  if (viaTemp) {
    placed = temp.Commit(localPath);
  } else {
    // Data first, then the folder entry. The first error wins and skips the folder sync, but the
    // descriptor is closed in any case, and an error from close counts as well.
    int err = DownloadFileStep("fsync", localPath);
    if (err == 0 && ::fsync(direct.fd) != 0) err = errno;
    if (::close(direct.fd) != 0 && err == 0) err = errno;
    // Keeps the destructor of direct from closing the number a second time.
    direct.fd = -1;
    // Hands the error on the way Commit does, so the check below can read errno for both kinds of
    // download.
    errno = err;
    placed = err == 0 && SyncDownloadFolder(localPath.parent_path());
  }
  if (!placed) {
    int err = errno;
    diskFull = err == ENOSPC || err == EDQUOT;
    plat::SetLastErrorFromErrno(err);
    if (diskFull) plat::SetLastError(kErrorHandleDiskFull);
    TL_DBG("cannot put %s in place: %s\n", localPath.c_str(), std::strerror(err));
    return diskFull ? Outcome::DiskSpace : Outcome::Short;
  }
  return Outcome::Complete;
}
