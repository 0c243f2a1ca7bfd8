#pragma once
// Bit reader over one unit of the picture stream. Every read is checked against the
// unit's end: a stream that runs out of bits is broken, and the decoder rejects it.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zavo {

// Thrown inside the decoder when the stream breaks a rule; decode_picture turns it
// into -100. It never leaves the library.
struct BadStream {};

class BitReader {
 public:
  BitReader() = default;
  BitReader(const uint8_t* data, size_t bytes) : data_(data), bits_(static_cast<uint64_t>(bytes) * 8) {}

  uint64_t pos() const { return pos_; }
  uint64_t bitsLeft() const { return bits_ - pos_; }
  void reset() { pos_ = 0; }

  // Next n bits (n <= 32), most significant first.
  uint32_t u(int n) {
    if (n == 0) return 0;
    if (static_cast<uint64_t>(n) > bits_ - pos_) throw BadStream{};
    uint64_t v = peek64();
    uint32_t r = static_cast<uint32_t>(v >> (64 - n));
    pos_ += static_cast<uint64_t>(n);
    return r;
  }
  bool f() { return u(1) != 0; }

  // Zero bits up to the first 1 (at most 32), then past the 1.
  int leadingZeros() {
    const uint64_t v = peek64();  // bytes past the unit read as zero
    int z = v == 0 ? 64 : __builtin_clzll(v);
    if (z > 32 || static_cast<uint64_t>(z) + 1 > bits_ - pos_) throw BadStream{};
    pos_ += static_cast<uint64_t>(z) + 1;
    return z;
  }
  // Unsigned Exp-Golomb: 2^z - 1 + u(z).
  uint64_t ue() {
    // A short code is read whole from one look: its 2z + 1 bits, less one, are the value.
    const uint64_t v = peek64();
    const int z = v == 0 ? 64 : __builtin_clzll(v);
    if (z <= 27) {
      const int n = 2 * z + 1;
      skip(n);
      return (v >> (64 - n)) - 1;
    }
    const int zeros = leadingZeros();
    return ((uint64_t{1} << zeros) - 1) + u(zeros);
  }
  // At least the next 57 bits, most significant first, without moving; bits past the
  // unit read as zero.
  uint64_t peek() const { return peek64(); }
  void skip(int n) {
    if (static_cast<uint64_t>(n) > bits_ - pos_) throw BadStream{};
    pos_ += static_cast<uint64_t>(n);
  }
  // Signed Exp-Golomb: 0, 1, -1, 2, -2 ...
  int64_t se() {
    uint64_t k = ue();
    int64_t h = static_cast<int64_t>((k + 1) / 2);
    return (k & 1) ? h : -h;
  }
  void byteAlign() {
    pos_ = (pos_ + 7) & ~uint64_t{7};
    if (pos_ > bits_) pos_ = bits_;
  }
  // Pointer to n whole bytes at the (aligned) position; advances past them.
  const uint8_t* bytes(size_t n) {
    if (pos_ & 7) throw BadStream{};
    if (static_cast<uint64_t>(n) * 8 > bits_ - pos_) throw BadStream{};
    const uint8_t* p = data_ + pos_ / 8;
    pos_ += static_cast<uint64_t>(n) * 8;
    return p;
  }

 private:
  // 64 bits from the position; bytes past the unit read as zero.
  uint64_t peek64() const {
    size_t byte = static_cast<size_t>(pos_ >> 3);
    size_t total = static_cast<size_t>((bits_ + 7) >> 3);
    uint64_t v = 0;
    if (byte + 8 <= total) {
      // One unaligned load, most significant byte first.
      std::memcpy(&v, data_ + byte, 8);
      v = __builtin_bswap64(v);
    } else {
      for (size_t i = 0; i < 8; ++i) v = (v << 8) | (byte + i < total ? data_[byte + i] : 0u);
    }
    return v << (pos_ & 7);
  }

  const uint8_t* data_ = nullptr;
  uint64_t bits_ = 0;
  uint64_t pos_ = 0;
};

}  // namespace zavo
