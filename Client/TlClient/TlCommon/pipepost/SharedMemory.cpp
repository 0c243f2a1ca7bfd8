#include "SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <platform/DebugOut.h>
#include <platform/LastError.h>

#include "PipeName.h"

namespace {
// The original named both objects "Global\<name>"; here they live apart by kind.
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
  mutex_ = ::sem_open(mutexName_.c_str(), O_CREAT | O_EXCL, 0600, 1);
  mutexCreated_ = mutex_ != SEM_FAILED;
  if (!mutexCreated_ && errno == EEXIST) mutex_ = ::sem_open(mutexName_.c_str(), 0);
  if (mutex_ == SEM_FAILED) {
    mutex_ = nullptr;
    plat::SetLastErrorFromErrno(errno);
    return false;
  }
  bool writable = (protection & kPageReadWrite) != 0;
  int fd = ::shm_open(shmName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  created_ = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = ::shm_open(shmName_.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0600);
  if (fd < 0) {
    plat::SetLastErrorFromErrno(errno);
    return false;
  }
  mapping_.reset(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    plat::SetLastErrorFromErrno(errno);
    return false;
  }
  // Another user's block is not ours to share.
  if (st.st_uid != geteuid()) {
    plat::DebugPrintf("shared memory \"%.*s\": held by another user\n", static_cast<int>(name.size()), name.data());
    plat::SetLastError(plat::kErrorAccessDenied);
    mapping_.reset();
    return false;
  }
  // A block smaller than asked would fault on a write past its end.
  if (static_cast<unsigned long>(st.st_size) < size) {
    if (!writable && !created_) {
      plat::SetLastError(plat::kErrorAccessDenied);
      mapping_.reset();
      return false;
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      plat::SetLastErrorFromErrno(errno);
      mapping_.reset();
      return false;
    }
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
  mapping_.reset();
  // The creator takes the name away; programs that opened it keep their block.
  if (created_ && !shmName_.empty()) ::shm_unlink(shmName_.c_str());
  created_ = false;
  if (mutex_) {
    ::sem_close(mutex_);
    if (mutexCreated_ && !mutexName_.empty()) ::sem_unlink(mutexName_.c_str());
    mutex_ = nullptr;
  }
  mutexCreated_ = false;
  shmName_.clear();
  mutexName_.clear();
  size_ = 0;
  viewAccess_ = 0;
}
