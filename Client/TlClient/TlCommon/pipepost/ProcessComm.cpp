#include "ProcessComm.h"

#include <chrono>

#include <platform/DebugOut.h>

namespace {
constexpr unsigned long kPipeBuffer = 4096;
constexpr unsigned long kPipeAccessDuplex = 0x3;
constexpr unsigned long kPipeTypeMessage = 0x4 | 0x2;  // message type, message read mode
constexpr unsigned long kUnlimitedInstances = 255;
constexpr unsigned long kGenericReadWrite = 0xC0000000;
constexpr unsigned long kOpenExisting = 3;
constexpr long kStartWaitMs = 10000;
constexpr long kStopWaitMs = 5000;
constexpr auto kNoHandlerPause = std::chrono::milliseconds(500);
}  // namespace

bool ProcessCommClient::Connect(std::string_view pipeName) {
  return channel_.Open(pipeName, nullptr, kGenericReadWrite, 0, kOpenExisting, 0, nullptr);
}

bool ProcessCommClient::Send(const void* data, int len) { return channel_.Send(data, len); }

bool ProcessCommClient::Receive(std::vector<uint8_t>* data, int* len) {
  if (!data) return false;
  data->clear();
  data->shrink_to_fit();
  if (len) *len = 0;
  for (;;) {
    if (channel_.Receive(data, len)) return true;
    // A closed or broken pipe never delivers again: waiting on would hang for good.
    if (channel_.GetMode() != IPCHandler::kNamedPipe || channel_.IsBroken()) return false;
  }
}

ProcessCommServer::ProcessCommServer() = default;

ProcessCommServer::~ProcessCommServer() {
  if (thread_.joinable()) {
    handler_.store(nullptr);
    stop_.store(true);
    channel_.Interrupt();
    thread_.join();
  }
}

bool ProcessCommServer::Start(std::string_view pipeName) {
  if (thread_.joinable()) return false;
  if (!channel_.Open(pipeName, kPipeBuffer, kPipeBuffer, kPipeAccessDuplex, kPipeTypeMessage, kUnlimitedInstances, 0,
                     nullptr))
    return false;
  finished_.Reset();
  started_.Reset();
  stop_.store(false);
  running_.store(true);
  try {
    thread_ = std::thread(&ProcessCommServer::Listen, this);
  } catch (const std::system_error&) {
    running_.store(false);
    channel_.Close();
    return false;
  }
  // The thread tells its start, so this returns at once rather than after 10 s.
  started_.Wait(kStartWaitMs);
  return true;
}

bool ProcessCommServer::Stop() {
  handler_.store(nullptr);
  if (!thread_.joinable() || !running_.load()) return false;
  stop_.store(true);
  // Wakes a receive that waits; the pipe is closed once the thread is out.
  channel_.Interrupt();
  bool ended = finished_.Wait(kStopWaitMs);
  running_.store(false);
  if (!ended) return false;  // the destructor waits for it
  thread_.join();
  channel_.Close();
  return true;
}

void ProcessCommServer::Listen() {
  started_.Set();
  std::vector<uint8_t> data;
  int len = 0;
  while (!stop_.load()) {
    if (!channel_.Receive(&data, &len)) {
      // A client gone for good: wait for the stop instead of spinning on it.
      if (channel_.IsBroken()) {
        while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    if (ProcessCommService* h = handler_.load()) {
      h->ServiceHandler(&data, &len);
    } else {
      plat::DebugPrintf("No Service Handler...!!\n");
      std::this_thread::sleep_for(kNoHandlerPause);
    }
  }
  running_.store(false);
  finished_.Set();
}
