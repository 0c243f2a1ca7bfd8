/*
 * Holds one error code per thread and translates errno values into Windows numbers. The
 * translation is a pure lookup; only the two setters change the stored code.
 */
#include "platform/LastError.h"

#include <cerrno>

namespace plat {
namespace {
// Per thread, so an error set by one thread never shows in another and no lock is needed; each new
// thread starts at 0.
thread_local uint32_t t_lastError = 0;
}

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t code) { t_lastError = code; }

// Several errno values can share one number, so the result can't be turned back: ECONNRESET and
// EPIPE both give 10054.
uint32_t ErrnoToWindows(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case EINTR: return kWsaEintr;
    case EBADF: return kWsaEnotsock;
    case EACCES: return kErrorAccessDenied;
    case EPERM: return kErrorAccessDenied;
    case EFAULT: return kWsaEfault;
    case EINVAL: return kWsaEinval;
    case EMFILE: return kWsaEmfile;
    case EAGAIN: return kWsaEwouldblock;
    case EINPROGRESS: return kWsaEwouldblock;  // a pending connect answers would-block
    case EALREADY: return kWsaEalready;
    case ENOTSOCK: return kWsaEnotsock;
    case EMSGSIZE: return kWsaEmsgsize;
    case EADDRINUSE: return kWsaEaddrinuse;
    case EADDRNOTAVAIL: return kWsaEaddrnotavail;
    case ENETDOWN: return kWsaEnetdown;
    case ENETUNREACH: return kWsaEnetunreach;
    case ECONNABORTED: return kWsaEconnaborted;
    case ECONNRESET: return kWsaEconnreset;
    case EPIPE: return kWsaEconnreset;
    case ENOBUFS: return kWsaEnobufs;
    case EISCONN: return kWsaEisconn;
    case ENOTCONN: return kWsaEnotconn;
    case ETIMEDOUT: return kWsaEtimedout;
    case ECONNREFUSED: return kWsaEconnrefused;
    case EHOSTUNREACH: return kWsaEhostunreach;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EEXIST: return kErrorAlreadyExists;
    case ENOSPC: return kErrorDiskFull;
    default: return static_cast<uint32_t>(err);
  }
}

// Takes the errno value as an argument, so a caller can save errno before other calls overwrite
// it: ECONNREFUSED stores and returns 10061.
uint32_t SetLastErrorFromErrno(int err) {
  t_lastError = ErrnoToWindows(err);
  return t_lastError;
}

}  // namespace plat
