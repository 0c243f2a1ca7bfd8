#pragma once
// Interface of every message-body parser and builder of the wall family.
#include <cstdint>
#include <vector>

class IMsgParser {
 public:
  virtual ~IMsgParser() = default;
  // Id of the body last parsed or built; 0xFFFF before either.
  virtual uint16_t GetMessageW() = 0;
  // Reads a received body (already unscrambled). Never reads past body + length.
  virtual bool Parse(uint16_t id, const uint8_t* body, int length) = 0;
  // A copy of the built body; false when there is none.
  virtual bool GetMessageBody(std::vector<uint8_t>& out, uint16_t& length) = 0;
};
