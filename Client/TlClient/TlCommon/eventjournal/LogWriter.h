#pragma once
// Sends one log record at a time to the log-sender program of this PC, a window titled
// "<IPv4 address>\Lumetra Tilora Log Sender RL". Nothing is queued: a record that can't
// be delivered is dropped after a debug line and the caller sees false.
#include <hostkit/NetworkMgr.h>
#include <pipepost/IPCHandler.h>
#include <platform/Time.h>

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class LogWriter {
 public:
  static constexpr size_t kRecordSize = 2064;
  static constexpr size_t kTextUnits = 1024;  // text field, terminator included
  static constexpr int DT_LOG_MSG = 2;        // data type of a log record
  static constexpr const char* kLogSenderTitle = "Lumetra Tilora Log Sender RL";

  LogWriter();
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // To the log sender at this PC's own address (the first adapter's).
  bool SendLog2LogSender(unsigned char type, unsigned char kind, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // To the log sender whose title carries the given address.
  bool SendLog2LogSender(const char* address, unsigned char type, unsigned char kind, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  // The record as sent: type and kind as bit numbers plus one, the local time's
  // FILETIME high word first, the text cut to 1023 UTF-16 units and terminated.
  static std::vector<uint8_t> BuildRecord(unsigned char type, unsigned char kind, std::string_view text,
                                          plat::FileTime localTime);
  static uint8_t MapType(unsigned char type);
  static uint8_t MapKind(unsigned char kind);

 private:
  bool Send(const std::string& address, unsigned char type, unsigned char kind, const char* format, va_list args);

  IPCHandler m_channel;
  NetworkMgr m_network;
};
