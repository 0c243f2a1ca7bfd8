#pragma once
// A named pipe's two ends: the server, a thread that hands every message to a
// handler, and the client with a blocking receive.
#include <atomic>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

#include <pipepost/IPCHandler.h>
#include <platform/Event.h>

class ProcessCommService {
 public:
  // One message; the handler may take the block (move it out); a block it leaves is
  // reused for the next message.
  virtual bool ServiceHandler(std::vector<uint8_t>* data, int* len) = 0;
  bool DelegateService(std::vector<uint8_t>* data, int* len) { return ServiceHandler(data, len); }

 protected:
  ~ProcessCommService() = default;
};

class ProcessCommClient {
 public:
  // Connects to the pipe; false when no server holds the name (or it stays busy).
  bool Connect(std::string_view pipeName);
  bool Send(const void* data, int len);
  // Releases what data held, then waits for the next message. False only when the
  // server closed its end, so that no message can come any more.
  bool Receive(std::vector<uint8_t>* data, int* len);
  void Close() { channel_.Close(); }

 private:
  IPCHandler channel_;
};

class ProcessCommServer {
 public:
  ProcessCommServer();
  // A listening thread still running is stopped and waited for here.
  virtual ~ProcessCommServer();
  ProcessCommServer(const ProcessCommServer&) = delete;
  ProcessCommServer& operator=(const ProcessCommServer&) = delete;

  void SetServiceHandler(ProcessCommService* handler) { handler_.store(handler); }
  bool IsRunning() const { return running_.load(); }
  // Makes the pipe, waits until a client connects (blocking), starts the listening
  // thread; true once it runs.
  bool Start(std::string_view pipeName);
  // Clears the handler, ends the listening thread (waits at most 5000 ms) and closes
  // the pipe. False when no thread was running or it did not end in time.
  bool Stop();

 private:
  void Listen();

  IPCHandler channel_;
  std::atomic<ProcessCommService*> handler_{nullptr};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  plat::Event started_{true, false};
  plat::Event finished_{true, false};
  std::thread thread_;
};
