#include "SharedMemory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <platform/DebugOut.h>
#include <platform/LastError.h>

#include "PipeName.h"

namespace {
// Both objects are named "Global\<name>" before hashing; the hash prefix keeps them apart by kind.
constexpr const char* kGlobal = "Global\\";
}  // namespace

std::string SharedMemory::SystemName(std::string_view name) {
  return "/" + pipepost_detail::HashedName("tilora-shm", std::string(kGlobal) + std::string(name));
}

SharedMemory::~SharedMemory() { Close(); }

bool SharedMemory::Create(std::string_view name, unsigned long protection, unsigned long size) {
  if (name.empty()) return false;
  Close();
  std::string full = std::string(kGlobal) + std::string(name);
  mutexName_ = "/" + pipepost_detail::HashedName("tilora-mtx", full);
  shmName_ = SystemName(name);
  bool writable = (protection & kPageReadWrite) != 0;
  // Every holder keeps a shared lock on the block; the one that closes last (an
  // exclusive lock succeeds) takes both names away. A holder that dies lets go of its
  // lock with it. A block whose name went away between the open and the lock is
  // another generation's: open the name again.
  bool created = false;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    fd = ::shm_open(shmName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
      fd = ::shm_open(shmName_.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0600);
      if (fd < 0 && errno == ENOENT) continue;
    }
    if (fd < 0) break;
    mapping_.reset(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return Fail(errno);
    // Another user's block is not ours to share.
    if (st.st_uid != geteuid()) {
      plat::DebugPrintf("shared memory \"%.*s\": held by another user\n", static_cast<int>(name.size()), name.data());
      mapping_.reset();
      shmName_.clear();
      mutexName_.clear();
      plat::SetLastError(plat::kErrorAccessDenied);
      return false;
    }
    while (::flock(fd, LOCK_SH) != 0)
      if (errno != EINTR) return Fail(errno);
    if (::fstat(fd, &st) != 0) return Fail(errno);
    if (st.st_nlink == 0) {
      mapping_.reset();
      fd = -1;
    }
  }
  if (fd < 0) return Fail(errno);
  // Opened only under the holder's lock, so that it is always the one the last holder
  // takes away with the block.
  mutex_ = ::sem_open(mutexName_.c_str(), O_CREAT, 0600, 1);
  if (mutex_ == SEM_FAILED) {
    mutex_ = nullptr;
    return Fail(errno);
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(errno);
  // A block smaller than asked would fault on a write past its end.
  if (static_cast<unsigned long>(st.st_size) < size) {
    if (!writable && !created) {
      Close();
      plat::SetLastError(plat::kErrorAccessDenied);
      return false;
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return Fail(errno);
  }
  size_ = size;
  if (protection & kPageReadWrite)
    viewAccess_ = kFileMapAllAccess;
  else if (protection & kPageReadOnly)
    viewAccess_ = kFileMapRead;
  else
    viewAccess_ = 0;
  return true;
}

bool SharedMemory::Fail(int err) {
  Close();
  plat::SetLastErrorFromErrno(err);
  return false;
}

int SharedMemory::Write(const char* data, int len) {
  if (!data || len <= 0 || static_cast<unsigned long>(len) > size_ || !mapping_) return -1;
  // A read-only block can't be written.
  if (viewAccess_ != kFileMapAllAccess) return -1;
  void* view = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, mapping_.get(), 0);
  if (view == MAP_FAILED) {
    plat::SetLastErrorFromErrno(errno);
    return -1;
  }
  std::memcpy(view, data, static_cast<size_t>(len));
  ::munmap(view, size_);
  return 0;
}

void SharedMemory::Close() {
  // The last holder takes the names away; while another holder has the block, its
  // name stays so that programs that open it later still meet it.
  if (mapping_ && ::flock(mapping_.get(), LOCK_EX | LOCK_NB) == 0) {
    if (!mutexName_.empty()) ::sem_unlink(mutexName_.c_str());
    if (!shmName_.empty()) ::shm_unlink(shmName_.c_str());
  }
  mapping_.reset();  // lets go of the lock
  if (mutex_) ::sem_close(mutex_);
  mutex_ = nullptr;
  shmName_.clear();
  mutexName_.clear();
  size_ = 0;
  viewAccess_ = 0;
}
