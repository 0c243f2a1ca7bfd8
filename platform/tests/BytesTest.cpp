/*
 * Round-trips fields of fixed width through ByteWriter and ByteReader, then checks that a reader
 * which once ran short gives nothing more.
 */
#include <gtest/gtest.h>

#include "platform/Bytes.h"

using namespace plat;

TEST(Bytes, WritesAndReadsLittleEndianFields) {
  ByteWriter w;
  w.u8(0x01);
  w.u16(0x0203);
  w.u32(0x04050607);
  w.u64(0x08090A0B0C0D0E0FULL);
  w.f64(1.5);
  w.wideField("hi", 4);
  w.charField("QRTA", 4);
  auto bytes = w.take();
  // The wide field is 8 bytes because each of its 4 units takes two, which makes 35 bytes in all.
  ASSERT_EQ(bytes.size(), 1u + 2 + 4 + 8 + 8 + 8 + 4);
  // Offsets 1 and 3 hold the low bytes of the u16 and the u32, so the byte order is proved without
  // the reader.
  EXPECT_EQ(bytes[1], 0x03);
  EXPECT_EQ(bytes[3], 0x07);

  ByteReader r(bytes);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16(), 0x0203);
  EXPECT_EQ(r.u32(), 0x04050607u);
  EXPECT_EQ(r.u64(), 0x08090A0B0C0D0E0FULL);
  EXPECT_EQ(r.f64(), 1.5);
  EXPECT_EQ(r.wideField(4), "hi");
  EXPECT_EQ(r.charField(4), "QRT");  // the last byte is the terminator
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Bytes, ReadPastTheEndFailsAndStaysFailed) {
  const uint8_t data[] = {1, 2, 3};
  ByteReader r(data, sizeof data);
  EXPECT_EQ(r.u16(), 0x0201);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(), 0);  // even though one byte is left
  uint8_t out[2] = {9, 9};
  EXPECT_FALSE(r.bytes(out, 1));
  EXPECT_EQ(out[0], 9);

  ByteReader big(data, sizeof data);
  EXPECT_EQ(big.view(SIZE_MAX), nullptr);
  EXPECT_FALSE(big.seek(4));

  // A null buffer counts as empty whatever length comes with it.
  ByteReader none(nullptr, 100);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.u8(), 0);
  EXPECT_FALSE(none.ok());
}
