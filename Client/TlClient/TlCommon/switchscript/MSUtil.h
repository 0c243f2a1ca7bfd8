#pragma once
// Reads command templates from a switcher's command script and turns templates and
// caller values into the bytes of a command.
//
// A template may name control bytes in braces: {ESC} 27, {CR} 13, {LF} 10, {DEL} 127,
// {SPACE} 32, names compared without case; CheckCmd expands them, AddValue does not.
// Every text is written one byte per UTF-16 unit (its low 8 bits), as the switchers'
// 8-bit protocols take it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class CXmlHandler;

// Longest template a script may hold, in characters.
constexpr size_t kMaxTemplateChars = 1023;

class MSUtil {
 public:
  // Returned by AddValue and CheckCmd when the text does not fit the buffer; nothing of
  // it is written then.
  static constexpr int kNoRoom = -1;

  virtual ~MSUtil() = default;

  // Looks key up inside the first element named section; 1 with value set, 0 (value
  // unchanged) when not found or without a document.
  int Read(std::string_view section, std::string_view key, std::string& value, const CXmlHandler* script) const;
  // Writes text from position on, verbatim; the position after it, or kNoRoom.
  int AddValue(std::string_view text, std::span<uint8_t> buffer, uint16_t position) const;
  // Writes text with its escape names expanded; the position after it, or kNoRoom.
  int CheckCmd(std::string_view text, std::span<uint8_t> buffer, uint16_t position) const;

  // True when the bytes of text (as AddValue writes them) hold no control byte
  // (below 32, or 127).
  static bool IsPlainValue(std::string_view text);

  // The bytes a text stands for, without a buffer: verbatim or expanded.
  static std::string Bytes(std::string_view text);
  static std::string Expand(std::string_view text);
};
