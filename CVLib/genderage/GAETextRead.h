// Small readers for the gender and age engine's text files: whole-file load and the
// C-style number scans its files are written for, over a string instead of a FILE.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gae {

// Reads a whole file; false when it cannot be opened or is larger than maxBytes.
bool ReadWholeFile(const std::string& path, std::string& out, size_t maxBytes);

class TextScan {
 public:
  explicit TextScan(std::string_view text) : text_(text) {}
  // The next line without its end, at most maxChars characters (a longer line goes on in the
  // next call, as a fixed-size line buffer reads it). False at the end of the text.
  bool Line(std::string_view& line, size_t maxChars);
  void SkipSpace();
  // One number after optional white space; false (position unchanged) when none is there.
  bool Float(float& v);
  bool Int(int& v);
  bool AtEnd() const { return pos_ >= text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Scans of one line: how many of the values were matched, left to right, as sscanf counts.
int ScanInts(std::string_view line, std::string_view keyword, int* values, int count);
// True when v is a finite float: the engine's files hold no infinities or NaNs.
bool Finite(float v);

}  // namespace gae
