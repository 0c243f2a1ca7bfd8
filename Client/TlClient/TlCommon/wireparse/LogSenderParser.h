#pragma once
// Log-sender records (ids with bit 0x4000) kept as raw bytes to be handed on, and the
// placeholder parser of the setup program's messages.
#include <cstdint>
#include <vector>

#include <wireparse/IMsgParser.h>
#include <wireparse_records.h>

class LogSenderParser : public IMsgParser {
 public:
  uint16_t GetMessageW() override { return m_messageId; }
  bool Parse(uint16_t id, const uint8_t* body, int length) override;
  // Hands the stored body over once: the parser's copy is emptied.
  bool GetMessageBody(std::vector<uint8_t>& out, uint16_t& length) override;

 private:
  uint16_t m_messageId = kNoMessage;
  uint16_t m_bodyLength = 0;
  std::vector<uint8_t> m_body;
};

class SetupParser : public IMsgParser {
 public:
  uint16_t GetMessageW() override { return m_messageId; }
  bool Parse(uint16_t, const uint8_t*, int) override { return false; }
  bool GetMessageBody(std::vector<uint8_t>&, uint16_t&) override { return false; }

 private:
  uint16_t m_messageId = kNoMessage;
};
