/*
 * Turns a printf-style message into one fixed-size record and hands it to a log-sender window.
 * Both SendLog2LogSender forms check their pointers and meet in Send, which formats the text, has
 * BuildRecord pack it with the mapped type and kind, and opens the channel for that one record.
 * Once opened, the channel is closed again before Send returns, whether or not the record went
 * out.
 */
#include "eventjournal/LogWriter.h"

#include <platform/Bytes.h>
#include <platform/DebugOut.h>

#include <cstdarg>
#include <cstdio>

LogWriter::LogWriter() = default;
LogWriter::~LogWriter() = default;

// Exactly one set bit gives its position plus one, so 0x10 gives 5; zero or several bits, such as
// 0x03, give 0.
uint8_t LogWriter::MapType(unsigned char type) {
  for (int bit = 0; bit < 8; ++bit)
    if (type == (1u << bit)) return static_cast<uint8_t>(bit + 1);
  return 0;
}

uint8_t LogWriter::MapKind(unsigned char kind) {
  switch (kind) {
    case 0x01:
      return 1;
    case 0x02:
      return 2;
    case 0x04:
      return 3;
    default:
      return 0;
  }
}

std::vector<uint8_t> LogWriter::BuildRecord(unsigned char type, unsigned char kind, std::string_view text,
                                            plat::FileTime localTime) {
  plat::ByteWriter w(kRecordSize);
  w.zeros(4);  // the sender's object header; the receiver ignores it
  w.u8(MapType(type));
  w.u8(MapKind(kind));
  w.zeros(2);
  w.u32(static_cast<uint32_t>(localTime >> 32));
  w.u32(static_cast<uint32_t>(localTime & 0xFFFFFFFFu));
  // The fields before the text take 4 + 1 + 1 + 2 + 4 + 4 = 16 bytes, and 1024 units of text add
  // 2048, which gives kRecordSize.
  w.wideField(text, kTextUnits);
  return w.take();
}

bool LogWriter::Send(const std::string& address, unsigned char type, unsigned char kind, const char* format,
                     va_list args) {
  // The first vsnprintf uses up args, so a second pass for a text over 512 bytes needs its own
  // copy.
  va_list again;
  va_copy(again, args);
  std::string text(512, '\0');
  int n = std::vsnprintf(text.data(), text.size() + 1, format, args);
  if (n > static_cast<int>(text.size())) {
    text.assign(static_cast<size_t>(n), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  // A formatting error leaves an empty text, and the record is still sent.
  text.resize(n < 0 ? 0 : static_cast<size_t>(n));

  std::vector<uint8_t> record = BuildRecord(type, kind, text, plat::LocalFileTimeNow());
  std::string title = address + "\\" + kLogSenderTitle;
  if (!m_channel.Open(0, title, DT_LOG_MSG)) {
    TL_DBG("Failed to open IPC connection to : [%s] \n", title.c_str());
    return false;
  }
  bool sent = m_channel.Send(record.data(), static_cast<int>(record.size()));
  if (!sent) TL_DBG("Failed to send IPC msg to  : [%s] \n", title.c_str());
  m_channel.Close();
  return sent;
}

bool LogWriter::SendLog2LogSender(unsigned char type, unsigned char kind, const char* format, ...) {
  if (format == nullptr) {
    TL_DBG("Bad pointer at lpszFmt \n");
    return false;
  }
  std::string address;
  if (!m_network.GetLocalIpAddress(&address)) {
    TL_DBG("Failed to get Bind Address\n");
    return false;
  }
  va_list args;
  va_start(args, format);
  bool ok = Send(address, type, kind, format, args);
  va_end(args);
  return ok;
}

bool LogWriter::SendLog2LogSender(const char* address, unsigned char type, unsigned char kind, const char* format,
                                  ...) {
  if (format == nullptr) {
    TL_DBG("Bad pointer at lpszFmt \n");
    return false;
  }
  if (address == nullptr) {
    TL_DBG("Empty Bind Address\n");
    return false;
  }
  va_list args;
  va_start(args, format);
  bool ok = Send(address, type, kind, format, args);
  va_end(args);
  return ok;
}
