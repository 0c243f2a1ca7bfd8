/*
 * Loads files into a string and scans lines and numbers from it. TextScan keeps one position that
 * its line and number reads share, so a caller can take header lines first and then free-form
 * numbers from the same text.
 */
#include "GAETextRead.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

namespace gae {

namespace {

// Line cuts at '\n' only, so the '\r' of a CRLF file stays in the line and has to count as space.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A number at the start of s, with an optional sign as the C scanners take it.
template <typename T>
size_t ParseNumber(std::string_view s, T& v) {
  // std::from_chars takes no leading '+', so it is skipped here; "+-5" is refused because the
  // minus would otherwise be accepted.
  size_t start = 0;
  if (!s.empty() && s[0] == '+') {
    start = 1;
    if (s.size() > 1 && s[1] == '-') {
      return 0;
    }
  }
  T value{};
  const char* first = s.data() + start;
  const auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), value);
  if (ec != std::errc() || ptr == first) {
    return 0;
  }
  v = value;
  return static_cast<size_t>(ptr - s.data());
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& out, size_t maxBytes) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    return false;
  }
  out.clear();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    // Checked before appending, so out never grows past maxBytes; on failure it keeps what was
    // read so far.
    if (out.size() + n > maxBytes) {
      return false;
    }
    out.append(buf, n);
  }
  return !std::ferror(f.get());
}

bool TextScan::Line(std::string_view& line, size_t maxChars) {
  if (pos_ >= text_.size()) {
    return false;
  }
  const size_t end = text_.find('\n', pos_);
  const size_t lineEnd = end == std::string_view::npos ? text_.size() : end;
  // With a limit of 511, a line of 600 characters comes back as 511 and then 89.
  if (lineEnd - pos_ > maxChars) {
    line = text_.substr(pos_, maxChars);
    pos_ += maxChars;
    return true;
  }
  line = text_.substr(pos_, lineEnd - pos_);
  pos_ = end == std::string_view::npos ? text_.size() : end + 1;
  return true;
}

void TextScan::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) {
    ++pos_;
  }
}

bool TextScan::Float(float& v) {
  // The position moves only on success, so a failed read does not consume the white space either.
  size_t p = pos_;
  while (p < text_.size() && IsSpace(text_[p])) {
    ++p;
  }
  const size_t used = ParseNumber(text_.substr(p), v);
  if (used == 0) {
    return false;
  }
  pos_ = p + used;
  return true;
}

bool TextScan::Int(int& v) {
  size_t p = pos_;
  while (p < text_.size() && IsSpace(text_[p])) {
    ++p;
  }
  const size_t used = ParseNumber(text_.substr(p), v);
  if (used == 0) {
    return false;
  }
  pos_ = p + used;
  return true;
}

int ScanInts(std::string_view line, std::string_view keyword, int* values, int count) {
  if (line.substr(0, keyword.size()) != keyword) {
    return 0;
  }
  TextScan scan(line.substr(keyword.size()));
  int matched = 0;
  // "label 0 1" with count 3 returns 2 and leaves values[2] as it was.
  while (matched < count && scan.Int(values[matched])) {
    ++matched;
  }
  return matched;
}

bool Finite(float v) { return std::isfinite(v); }

}  // namespace gae
