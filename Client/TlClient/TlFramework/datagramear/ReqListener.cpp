/*
 * Runs one unicast and one multicast UDP server, with the listener itself as the handler of both.
 * A start stops and replaces the server of its kind, sets the handler, starts the thread and
 * records a tick; both stop calls go through StopServer, which frees the server only when its
 * thread has ended. A server whose start or stop failed stays owned, so a later stop, start or the
 * destructor can deal with it.
 */
#include "datagramear/ReqListener.h"

#include <new>

#include "platform/DebugOut.h"
#include "platform/LastError.h"
#include "platform/LdLog.h"
#include "platform/Time.h"

namespace {

// The listener's message lines carry these fixed places.
constexpr int kLineAllocUnicast = 72;
// Unlike __LINE__, these numbers stay the same when code moves; the tests look for them, as in
// "ReqListener::StopUnicast()-#167".
constexpr int kLineStartUnicast = 82;
constexpr int kLineBindAddr = 101;
constexpr int kLineGroupAddr = 107;
constexpr int kLineGroupPort = 113;
constexpr int kLineAllocMulticast = 123;
constexpr int kLineStartMulticast = 133;
constexpr int kLineLogMulticast = 135;
constexpr int kLineStopUnicastFail = 161;
constexpr int kLineStopUnicastBad = 167;
constexpr int kLineStopMulticastFail = 191;
constexpr int kLineStopMulticastBad = 197;

}  // namespace

// The subclass part is already destroyed here, so the handler is detached before the stop is asked
// for.
ReqListener::~ReqListener() {
  m_pOwned.reset();
  for (auto* server : {&m_pUdpUnicastSvr, &m_pUdpMulticastSvr}) {
    if (!*server) continue;
    (*server)->SetServiceHandler(nullptr);
    if (!(*server)->Stop())
      plat::DebugPrintf("%s()-#%d: server did not stop in time; waiting for its thread \n", "ReqListener::~ReqListener",
                        __LINE__);
    // The server's destructor waits for a thread that is still inside the handler.
    server->reset();
  }
}

// The queue is not owned: it must outlive the servers, and should be set before a start because
// the handlers run on receive threads.
bool ReqListener::SetDataQueue(ITlQueue* queue) {
  if (queue == nullptr) return false;
  m_pDataQueue = queue;
  return true;
}

bool ReqListener::StartUnicast(std::string_view bindAddr, int port) {
  unicastStartTick_ = 0;
  // A running server is stopped before it is replaced, never left running unowned.
  if (m_pUdpUnicastSvr && !StopUnicast()) return false;
  m_pUdpUnicastSvr.reset(new (std::nothrow) NetUdpCommServer());
  // The nothrow form of new returns null instead of throwing, which is what makes this check work.
  if (!m_pUdpUnicastSvr) {
    plat::DebugPrintf("%s()-#%d: Failed to alloc memory for unicast-server \n", "ReqListener::StartUnicast",
                      kLineAllocUnicast);
    return false;
  }
  // Set before Start, so the receive thread has its handler from the first datagram on.
  m_pUdpUnicastSvr->SetServiceHandler(this);
  if (!m_pUdpUnicastSvr->Start(bindAddr, port, false, {})) {
    plat::DebugPrintf("%s()-#%d: Failed to start unicast-server : [ERROR:%u] \n", "ReqListener::StartUnicast",
                      kLineStartUnicast, plat::GetLastError());
    return false;
  }
  unicastStartTick_ = plat::TickCount();
  return true;
}

bool ReqListener::StartMulticast(std::string_view bindAddr, int nGrpPort, std::string_view groupAddr) {
  multicastStartTick_ = 0;
  // The arguments are checked before a running group server is touched, so a refused call does not
  // stop it.
  if (bindAddr.size() > NetHandler::kAddrTextMax) {
    plat::DebugPrintf("%s()-#%d: Invalid lpszBindAddr \n", "ReqListener::StartMulticast", kLineBindAddr);
    return false;
  }
  if (groupAddr.empty()) {
    plat::DebugPrintf("%s()-#%d: Invalid lpszGroupAddr \n", "ReqListener::StartMulticast", kLineGroupAddr);
    return false;
  }
  if (nGrpPort <= 0) {
    plat::DebugPrintf("%s()-#%d: Invalid nGrpPort \n", "ReqListener::StartMulticast", kLineGroupPort);
    return false;
  }
  if (m_pUdpMulticastSvr && !StopMulticast()) return false;
  m_pUdpMulticastSvr.reset(new (std::nothrow) NetUdpCommServer());
  if (!m_pUdpMulticastSvr) {
    plat::DebugPrintf("%s()-#%d: Failed to alloc memory for multicast-server \n", "ReqListener::StartMulticast",
                      kLineAllocMulticast);
    return false;
  }
  m_pUdpMulticastSvr->SetServiceHandler(this);
  if (!m_pUdpMulticastSvr->Start(bindAddr, nGrpPort, true, groupAddr)) {
    // The entry gets place 135 while its text names 133, so the log reads
    // "ReqListener-#135|ReqListener::StartMulticast()-#133". Text over 255 characters is cut.
    char text[256];
    std::snprintf(text, sizeof text, "%s()-#%d: Failed to start multicast-server : [ERROR:%u] \n",
                  "ReqListener::StartMulticast", kLineStartMulticast, plat::GetLastError());
    // The log writer prints the same text to the debug output.
    plat::LdLogWriter::Write("ReqListener", kLineLogMulticast, plat::kLdLogError, text);
    return false;
  }
  multicastStartTick_ = plat::TickCount();
  return true;
}

// Takes the member by reference, so the reset empties the listener's own pointer. False means
// either that there was no server or that it did not stop in time.
bool ReqListener::StopServer(std::unique_ptr<NetUdpCommServer>& server, uint32_t& tick, bool unicast) {
  const char* fn = unicast ? "ReqListener::StopUnicast" : "ReqListener::StopMulticast";
  if (!server) {
    if (unicast)
      plat::DebugPrintf("%s()-#%d: Bad pointer at m_pUdpUnicastSvr \n", fn, kLineStopUnicastBad);
    else
      plat::DebugPrintf("%s()-#%d: Bad pointer at m_pUdpMulticastSvr \n", fn, kLineStopMulticastBad);
    return false;
  }
  // The handler stays detached even when Stop fails.
  server->SetServiceHandler(nullptr);
  bool stopped = server->Stop();
  if (stopped) {
    server.reset();
  } else if (unicast) {
    plat::DebugPrintf("%s()-#%d: Failed to stop unicast-server \n", fn, kLineStopUnicastFail);
  } else {
    plat::DebugPrintf("%s()-#%d: Failed to stop multicast-server \n", fn, kLineStopMulticastFail);
  }
  // Cleared after a failed stop too, so a non-null server with tick 0 is one that is not in
  // regular service.
  tick = 0;
  return stopped;
}

bool ReqListener::StopUnicast() { return StopServer(m_pUdpUnicastSvr, unicastStartTick_, true); }

bool ReqListener::StopMulticast() { return StopServer(m_pUdpMulticastSvr, multicastStartTick_, false); }
