#pragma once
// The calling thread's last error, holding the Windows numbers that reach logs and peers.
#include <cstdint>

namespace plat {

// Numbers the system's messages carry.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorBufferOverflow = 111;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorTimeout = 1460;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kWsaEintr = 10004;
constexpr uint32_t kWsaEbadf = 10009;
constexpr uint32_t kWsaEacces = 10013;
constexpr uint32_t kWsaEfault = 10014;
constexpr uint32_t kWsaEinval = 10022;
constexpr uint32_t kWsaEmfile = 10024;
constexpr uint32_t kWsaEwouldblock = 10035;
constexpr uint32_t kWsaEinprogress = 10036;
constexpr uint32_t kWsaEalready = 10037;
constexpr uint32_t kWsaEnotsock = 10038;
constexpr uint32_t kWsaEmsgsize = 10040;
constexpr uint32_t kWsaEaddrinuse = 10048;
constexpr uint32_t kWsaEaddrnotavail = 10049;
constexpr uint32_t kWsaEnetdown = 10050;
constexpr uint32_t kWsaEnetunreach = 10051;
constexpr uint32_t kWsaEconnaborted = 10053;
constexpr uint32_t kWsaEconnreset = 10054;
constexpr uint32_t kWsaEnobufs = 10055;
constexpr uint32_t kWsaEisconn = 10056;
constexpr uint32_t kWsaEnotconn = 10057;
constexpr uint32_t kWsaEtimedout = 10060;
constexpr uint32_t kWsaEconnrefused = 10061;
constexpr uint32_t kWsaEhostunreach = 10065;

uint32_t GetLastError();
void SetLastError(uint32_t code);

// Socket errno values map to the WSA numbers, file errno values to the system ones;
// anything else passes through unchanged.
uint32_t ErrnoToWindows(int err);
// Stores ErrnoToWindows(err) and returns it.
uint32_t SetLastErrorFromErrno(int err);

}  // namespace plat
