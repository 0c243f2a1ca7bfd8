#pragma once
// Interface of the mobile-console body parser: as IMsgParser, with a 32-bit body length.
#include <cstdint>
#include <vector>

class IMobileMsgParser {
 public:
  virtual ~IMobileMsgParser() = default;
  virtual uint16_t GetMessageW() = 0;
  virtual bool Parse(uint16_t id, const uint8_t* body, int length) = 0;
  virtual bool GetMessageBody(std::vector<uint8_t>& out, uint32_t& length) = 0;
};
