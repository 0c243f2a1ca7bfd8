#pragma once
// A parser that records what it was handed and builds a given body.
#include <cstdint>
#include <string>
#include <vector>

#include <wireparse/IMsgParser.h>

class FakeParser : public IMsgParser {
 public:
  uint16_t GetMessageW() override { return id; }
  // Reads two bytes past length, so the caller must own at least length + 2 readable bytes.
  bool Parse(uint16_t msgId, const uint8_t* body, int length) override {
    ++calls;
    id = msgId;
    seen.assign(body, body + length);
    // The envelope promises a zero wide character after every stored body.
    terminated = body[length] == 0 && body[length + 1] == 0;
    return true;
  }
  bool GetMessageBody(std::vector<uint8_t>& out, uint16_t& length) override {
    // An empty built stands for a failed build and leaves both outputs untouched.
    if (built.empty()) return false;
    out = built;
    length = static_cast<uint16_t>(built.size());
    return true;
  }

  uint16_t id = 0xFFFF;
  int calls = 0;
  bool terminated = false;
  std::vector<uint8_t> seen;
  std::vector<uint8_t> built;
};

// Header layout: 4 signature bytes, 2 version, 6 node, 2 id, 2 length and 8 time bytes, numbers
// low byte first. A lengthField of -1 means the true body size; other values let a test claim a
// false one.
inline std::vector<uint8_t> WallMessage(uint16_t id, const std::vector<uint8_t>& body, int lengthField = -1) {
  std::vector<uint8_t> m = {'Q', 'R', 'T', 'A', 2, 2, 0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  uint16_t len = lengthField < 0 ? static_cast<uint16_t>(body.size()) : static_cast<uint16_t>(lengthField);
  m.push_back(static_cast<uint8_t>(id));
  m.push_back(static_cast<uint8_t>(id >> 8));
  m.push_back(static_cast<uint8_t>(len));
  m.push_back(static_cast<uint8_t>(len >> 8));
  for (int i = 0; i < 8; ++i) m.push_back(static_cast<uint8_t>(0x10 + i));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
