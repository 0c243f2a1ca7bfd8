/*
 * Reads and writes flat byte buffers field by field. Reads go through take, which checks the
 * remaining length, so a short buffer gives zeros or empty values and clears ok_; a caller can
 * read a whole record and check once at the end. The writer appends to buf_, except for two
 * methods that overwrite bytes already there.
 */
#include "platform/Bytes.h"

#include "platform/Text.h"

namespace plat {

const uint8_t* ByteReader::take(size_t n) {
  // Failure sticks: later takes fail too, and pos_ stays put.
  if (!ok_ || !has(n)) {
    ok_ = false;
    return nullptr;
  }
  const uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

bool ByteReader::seek(size_t offset) {
  if (offset > size_) {
    ok_ = false;
    return false;
  }
  pos_ = offset;
  // Not simply true: seeking does not clear an earlier failure.
  return ok_;
}

bool ByteReader::skip(size_t n) { return take(n) != nullptr; }

uint8_t ByteReader::u8() {
  const uint8_t* p = take(1);
  return p ? p[0] : 0;
}
uint16_t ByteReader::u16() {
  const uint8_t* p = take(2);
  return p ? LoadU16(p) : 0;
}
uint32_t ByteReader::u32() {
  const uint8_t* p = take(4);
  return p ? LoadU32(p) : 0;
}
uint64_t ByteReader::u64() {
  const uint8_t* p = take(8);
  return p ? LoadU64(p) : 0;
}
float ByteReader::f32() {
  uint32_t v = u32();
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}
double ByteReader::f64() {
  uint64_t v = u64();
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}

bool ByteReader::bytes(void* out, size_t n) {
  const uint8_t* p = take(n);
  if (p == nullptr) return false;
  if (n) std::memcpy(out, p, n);
  return true;
}

std::vector<uint8_t> ByteReader::bytes(size_t n) {
  const uint8_t* p = take(n);
  if (p == nullptr) return {};
  return std::vector<uint8_t>(p, p + n);
}

std::string ByteReader::wideField(size_t units) {
  const uint8_t* p = take(units * 2);
  return p ? ReadWideField(p, units) : std::string();
}

std::string ByteReader::charField(size_t n) {
  const uint8_t* p = take(n);
  if (p == nullptr) return {};
  // A full field has no terminator, so n bounds the scan; all n bytes are consumed either way.
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

const uint8_t* ByteReader::view(size_t n) { return take(n); }

void ByteWriter::u16(uint16_t v) {
  uint8_t b[2];
  StoreU16(b, v);
  bytes(b, 2);
}
void ByteWriter::u32(uint32_t v) {
  uint8_t b[4];
  StoreU32(b, v);
  bytes(b, 4);
}
void ByteWriter::u64(uint64_t v) {
  uint8_t b[8];
  StoreU64(b, v);
  bytes(b, 8);
}
void ByteWriter::f32(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  u32(u);
}
void ByteWriter::f64(double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  u64(u);
}
void ByteWriter::bytes(const void* p, size_t n) {
  if (n == 0) return;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  buf_.insert(buf_.end(), b, b + n);
}
void ByteWriter::wideField(std::string_view text, size_t units) {
  size_t at = buf_.size();
  // Resizing can move the buffer, so the pointer is taken afterwards.
  buf_.resize(at + units * 2);
  WriteWideField(buf_.data() + at, units, text);
}
void ByteWriter::charField(std::string_view text, size_t n) {
  // With n at 0, n - 1 below would wrap round.
  if (n == 0) return;
  // Leaves room for a terminator: with n = 4, "abcdef" becomes "abc" and one zero.
  size_t len = text.size() < n - 1 ? text.size() : n - 1;
  bytes(text.data(), len);
  zeros(n - len);
}
void ByteWriter::putU16At(size_t offset, uint16_t v) {
  // Never grows the buffer: with 10 bytes written, 8 is the last offset that fits.
  if (offset + 2 <= buf_.size()) StoreU16(buf_.data() + offset, v);
}
void ByteWriter::putU32At(size_t offset, uint32_t v) {
  if (offset + 4 <= buf_.size()) StoreU32(buf_.data() + offset, v);
}

}  // namespace plat
