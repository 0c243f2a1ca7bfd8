#pragma once
// One IPv4 socket with its addresses, last error and time-out: the piece every server and
// client of the socket library is built from. Not part of the library's interface; the
// download client compiles its own copy.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class NetHandler {
 public:
  // Socket types and protocols as the callers pass them.
  static constexpr int kTypeStream = 1;
  static constexpr int kTypeDatagram = 2;
  static constexpr int kProtoTcp = 6;
  static constexpr int kProtoUdp = 17;

  static constexpr size_t kAddrTextMax = 31;   // address texts hold 31 characters
  static constexpr int kChunk = 1024;          // one receive of a TCP reply
  static constexpr int kDatagramMax = 2048;    // datagrams the servers deliver
  static constexpr int kPlayerDatagramMax = 786432;  // the player's picture-stream datagrams
  static constexpr int kWaitMs = 2000;         // receive-with-wait idle period
  static constexpr int kConnectTries = 4;      // rounds of the non-blocking connect
  static constexpr int kEnvelopeSize = 24;     // wall message envelope
  static constexpr int kEnvelopeLenOffset = 14;  // its 16-bit body length

  NetHandler() = default;
  // Closes a socket its owner left open (owners close first; this keeps the fd from leaking).
  virtual ~NetHandler();
  NetHandler(const NetHandler&) = delete;
  NetHandler& operator=(const NetHandler&) = delete;
  NetHandler(NetHandler&& other) noexcept;
  NetHandler& operator=(NetHandler&& other) noexcept;

  int CreateSocket(int type, int protocol);
  // CreateSocket of a UDP socket.
  int CreateUdpSocket() { return CreateSocket(kTypeDatagram, kProtoUdp); }
  int CloseSocket();
  // A datagram socket bound to a local unicast address listens on any address of that
  // address's adapter, so it also hears the subnet's broadcasts; a stream socket binds the
  // address itself. An empty address is any address.
  int Bind(std::string_view address, int port);
  // Receives one group's datagrams on port: binds the group, and remembers interfaceAddr
  // (empty: any) for JoinGroup.
  int BindGroup(std::string_view interfaceAddr, std::string_view group, int port);
  bool IsValidSocket();
  // One connect of the socket made by CreateSocket; with timeoutMs > 0 it waits at most that
  // long and the connected socket gets it as its send and receive time-out. A failure closes
  // the socket.
  int Connect(std::string_view address, int port, int timeoutMs = 0);
  // Makes a new TCP socket and connects it, waiting up to kConnectTries x timeoutMs; 1 or -1.
  int NonBlockConnect(int timeoutMs, std::string_view address, int port);
  bool SetTimeOut(int ms);
  int Send(const void* data, int len);
  // One framed wall message (24-byte envelope plus the body length at byte 14). The total
  // length, or -1 when the read failed or the peer closed before the whole frame came.
  int ReceiveMessage(std::vector<uint8_t>& data);
  // The same within timeoutMs for the whole frame (not above 0: each read waits as long as
  // the socket's own receive time-out); a frame not whole by then is -1 with WSAETIMEDOUT.
  int ReceiveMessage(std::vector<uint8_t>& data, int timeoutMs);
  // One receive of at most min(maxLen, 1024) bytes into data: the count, 0 when the peer
  // closed, -1 on error or time-out.
  int Receive(char* data, int* len, int maxLen);

  int OpenUnicast(std::string_view address, int port);
  int OpenBroadcast(std::string_view address, int port, std::string_view mask);
  int OpenMulticast(std::string_view group, std::string_view interfaceAddr, int port, bool loopback, int ttl);

  // Waits up to waitMs for one datagram of at most bufferLen bytes. The count; 0 after the
  // wait with sender "0.0.0.0" and port 0; -1 on error or for a datagram longer than the
  // buffer (dropped whole). The port is reported as it stands in the packet (network order).
  int ReceiveFromWait(uint8_t* buffer, int bufferLen, std::string* sender, int* senderPort, int waitMs = kWaitMs);
  // One datagram without waiting and without the sender; -1 when none or too long.
  int ReceiveFrom(uint8_t* buffer, int bufferLen);
  // ReceiveFromWait with the kWaitMs period: one datagram of at most buffer.size() bytes
  // (the wall player reads picture-stream datagrams of up to kPlayerDatagramMax with it).
  int ReceiveFrom(std::string* sender, std::span<uint8_t> buffer, int* senderPort);

  int JoinGroup(std::string_view group);
  int LeaveGroup();
  // Ends every wait on the socket (a stopping server's receive thread) without closing it.
  void Shutdown();
  // Sends a datagram to the destination set by an Open call.
  int SendTo(const void* data, int len);

  int GetSocket() const { return sock_; }
  int GetFamily() const { return family_; }
  int GetType() const { return type_; }
  int GetProtocol() const { return protocol_; }
  const std::string& GetBindAddr() const { return bindAddr_; }
  const std::string& GetGroupAddr() const { return groupAddr_; }
  uint32_t GetLastError() const { return lastError_.load(std::memory_order_relaxed); }
  void SetLastError(uint32_t e) { lastError_.store(e, std::memory_order_relaxed); }
  const sockaddr_in& GetSockAddr() const { return addr_; }
  int GetAddrLen() const { return addrLen_; }
  uint32_t GetTimeOut() const { return timeout_; }
  // The port the socket is bound to, in host order (0 when none).
  int GetLocalPort() const;
  // Takes the socket out of this object; the caller then owns it.
  int Release();

  // IPv4 text to an address in network order; "localhost" is the loopback address.
  static bool ParseAddress(std::string_view text, in_addr& out);
  static std::string AddressText(const in_addr& a);

 private:
  void StoreError(int err);
  void ClearError() { lastError_ = 0; }
  void SetAddr(std::string_view address, int port);

  int sock_ = -1;
  int family_ = 0;
  int type_ = 0;
  int protocol_ = 0;
  std::string bindAddr_;
  std::string groupAddr_;
  // Written by a server's receive thread, read by its owner.
  std::atomic<uint32_t> lastError_{0};
  sockaddr_in addr_{};
  int addrLen_ = sizeof(sockaddr_in);
  uint32_t timeout_ = 0;
};

// Starts and ends the socket layer for a process. Linux needs neither; the version rule
// is kept so that callers asking for a layer this system does not offer still learn it.
class NetSockUtil {
 public:
  virtual ~NetSockUtil() = default;
  // True when exactly major.minor is granted; 2.2 is the highest this layer offers.
  static bool InitSocket(unsigned char major, unsigned char minor);
  static void Cleanup();
};
