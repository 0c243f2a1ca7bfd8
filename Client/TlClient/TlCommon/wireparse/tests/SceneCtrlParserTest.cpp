/*
 * Tests the binary scene messages, which start with a 12-byte head: five UTF-16 units of id and a
 * 16-bit scene number. Records of 40 bytes may follow. Ids 0x3003 and 0x3005 fill the content move
 * and 0x3004 fills the control target; the parser keeps these two results apart, so one does not
 * erase the other. A result pointer is null until a message has filled it, which callers must
 * check. MoveBody builds the input for both kinds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <platform/Bytes.h>
#include <platform/Text.h>
#include <wireparse/MessageControl.h>
#include <wireparse/SceneCtrlParser.h>

#include "FakeParser.h"

namespace {

// ZORD is always one more than MCID, so swapped fields show up. The negative DST value is
// deliberate: targets may lie left of the origin.
_ScreenPosition Position(int16_t mcid) {
  _ScreenPosition p;
  p.MCID = mcid;
  p.ZORD = static_cast<int16_t>(mcid + 1);
  p.ALPHA = 200;
  p.SRC[0] = 0.5f;
  p.SRC[1] = 1.25f;
  p.SRC[2] = 1920.0f;
  p.SRC[3] = 1080.0f;
  p.DST[0] = -10;
  p.DST[1] = 20;
  p.DST[2] = 3840;
  p.DST[3] = 2160;
  return p;
}

// Shorter ids are padded with zeros to five units and longer ones are cut. An empty record list
// gives just the 12-byte head.
std::vector<uint8_t> MoveBody(const std::u16string& vmid, int16_t scene, const std::vector<_ScreenPosition>& recs) {
  plat::ByteWriter w;
  for (size_t i = 0; i < 5; ++i) w.u16(i < vmid.size() ? vmid[i] : 0);
  w.i16(scene);
  for (const auto& r : recs) r.Write(w);
  return w.take();
}

// Compares the written bytes, so every field that goes on the wire counts and floats must match
// bit for bit.
bool SamePosition(const _ScreenPosition& a, const _ScreenPosition& b) {
  plat::ByteWriter wa, wb;
  a.Write(wa);
  b.Write(wb);
  return wa.data() == wb.data();
}

TEST(SceneCtrl, NinetyTwoByteMoveThroughTheEnvelopeGivesTwoRecords) {
  auto body = MoveBody(u"VM001", 3, {Position(1), Position(2)});
  // 12 bytes of head and two records of 40 give 92.
  ASSERT_EQ(body.size(), 92u);
  MessageControl mc;
  ASSERT_EQ(mc.SetMessageData(WallMessage(0x3003, body)), 0x3003);
  SceneCtrlParser p;
  ASSERT_TRUE(mc.Parse(&p));
  ContentMove* move = p.GetContentMove();
  ASSERT_NE(move, nullptr);
  std::string vmid;
  ASSERT_TRUE(move->GetVMID(vmid));
  EXPECT_EQ(vmid, "VM001");
  EXPECT_EQ(move->GetSceneID(), 3);
  ASSERT_EQ(move->GetSize(), 2);
  EXPECT_TRUE(SamePosition(*move->GetScreenPosition(0), Position(1)));
  EXPECT_TRUE(SamePosition(*move->GetScreenPosition(1), Position(2)));
  EXPECT_EQ(move->GetScreenPosition(-1), nullptr);
  EXPECT_EQ(move->GetScreenPosition(2), nullptr);
  // Parsing does not set the message id, so it keeps its initial value even after success.
  EXPECT_EQ(p.GetMessageW(), 0xFFFF);
  EXPECT_EQ(p.GetTargetInfo(), nullptr);
}

TEST(SceneCtrl, HeadOnlyMoveIsFalseButKeepsVmidAndScene) {
  SceneCtrlParser p;
  auto body = MoveBody(u"VM002", -4, {});
  // A move without records fails, yet the head has already been stored. A false result therefore
  // does not mean that GetContentMove is null or unchanged. The scene number is signed, as -4
  // shows.
  EXPECT_FALSE(p.Parse(0x3005, body.data(), static_cast<int>(body.size())));
  ASSERT_NE(p.GetContentMove(), nullptr);
  std::string vmid;
  p.GetContentMove()->GetVMID(vmid);
  EXPECT_EQ(vmid, "VM002");
  EXPECT_EQ(p.GetContentMove()->GetSceneID(), -4);
  EXPECT_EQ(p.GetContentMove()->GetSize(), 0);
}

TEST(SceneCtrl, VmidWithAZeroStaysEmptyAndRecordsAreStillRead) {
  SceneCtrlParser p;
  // Four characters leave a zero in the fifth unit, and such an id is dropped while the message is
  // still accepted. Presetting vmid to "x" shows that the getter overwrites it with the empty id.
  auto body = MoveBody(u"VM01", 1, {Position(7)});
  ASSERT_TRUE(p.Parse(0x3003, body.data(), static_cast<int>(body.size())));
  std::string vmid = "x";
  p.GetContentMove()->GetVMID(vmid);
  EXPECT_EQ(vmid, "");
  EXPECT_EQ(p.GetContentMove()->GetSize(), 1);
}

TEST(SceneCtrl, TrailingPartialRecordIsIgnoredAndNeverRead) {
  SceneCtrlParser p;
  auto body = MoveBody(u"VM001", 1, {Position(1), Position(2)});
  // 91 bytes leave 79 after the head, room for one whole record of 40. The other 39 bytes are
  // ignored without failing the parse.
  body.resize(body.size() - 1);  // the second record lacks a byte
  // A copy on the heap of exactly this size lets ASan catch any read past it.
  std::vector<uint8_t> exact(body);
  ASSERT_TRUE(p.Parse(0x3003, exact.data(), static_cast<int>(exact.size())));
  EXPECT_EQ(p.GetContentMove()->GetSize(), 1);
}

TEST(SceneCtrl, NonFiniteSourceRectangleMakesTheMoveInvalid) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    auto pos = Position(2);
    pos.SRC[2] = bad;
    SceneCtrlParser p;
    // The good record comes first, yet none is kept: one bad value empties the whole list, so a
    // move is never applied in part.
    auto body = MoveBody(u"VM001", 1, {Position(1), pos});
    EXPECT_FALSE(p.Parse(0x3003, body.data(), static_cast<int>(body.size())));
    EXPECT_EQ(p.GetContentMove()->GetSize(), 0);
    EXPECT_FALSE(pos.IsValid());
  }
}

TEST(SceneCtrl, SceneChangeAndMoveLiveSideBySide) {
  SceneCtrlParser p;
  auto target = MoveBody(u"VM009", 12, {});
  // The bare 12-byte head is enough for a scene change, whereas a move needs at least one record.
  // The later move must leave this target in place.
  ASSERT_TRUE(p.Parse(0x3004, target.data(), static_cast<int>(target.size())));
  auto move = MoveBody(u"VM001", 2, {Position(1)});
  ASSERT_TRUE(p.Parse(0x3003, move.data(), static_cast<int>(move.size())));
  ASSERT_NE(p.GetTargetInfo(), nullptr);
  EXPECT_EQ(p.GetTargetInfo()->VMID, "VM009");
  EXPECT_EQ(p.GetTargetInfo()->sceneNo, 12);
  ASSERT_NE(p.GetContentMove(), nullptr);
  EXPECT_EQ(p.GetContentMove()->GetSize(), 1);
  EXPECT_EQ(p.GetMessageW(), 0xFFFF);
}

TEST(SceneCtrl, RefusedIdsAndBodies) {
  SceneCtrlParser p;
  auto body = MoveBody(u"VM001", 1, {Position(1)});
  const int n = static_cast<int>(body.size());
  // The body itself is valid under 0x3003, so these four calls fail because of their ids alone.
  EXPECT_FALSE(p.Parse(0x3000, body.data(), n));
  EXPECT_FALSE(p.Parse(0x3006, body.data(), n));
  EXPECT_FALSE(p.Parse(0x3001, body.data(), n));
  EXPECT_FALSE(p.Parse(0x3002, body.data(), n));
  EXPECT_FALSE(p.Parse(0x3003, nullptr, n));
  EXPECT_FALSE(p.Parse(0x3003, body.data(), 1));
  // Five zero units are refused outright although a record follows, unlike the four-character id
  // above, which is merely dropped.
  auto empty = MoveBody(u"", 1, {Position(1)});
  EXPECT_FALSE(p.Parse(0x3003, empty.data(), n));
  // A head cut short is refused, not read past.
  std::vector<uint8_t> shortHead(body.begin(), body.begin() + 11);
  // One byte short of the 12-byte head. The target must stay null and not be half filled.
  EXPECT_FALSE(p.Parse(0x3004, shortHead.data(), 11));
  EXPECT_EQ(p.GetTargetInfo(), nullptr);
  std::vector<uint8_t> out;
  uint16_t len = 0;
  // This parser just receives: even after a body was offered it has none to send.
  EXPECT_FALSE(p.GetMessageBody(out, len));
  EXPECT_FALSE(p.GetContentBody(out, len));
}

TEST(ContentMoveRecord, FreshValuesAndVmidRule) {
  ContentMove m;
  EXPECT_EQ(m.GetSceneID(), 255);
  EXPECT_EQ(_ScreenPosition().MCID, 255);
  EXPECT_EQ(_ControlTarget().sceneNo, 255);
  // An id that is not exactly five characters long is ignored without an error, so the stored one
  // stays empty.
  m.SetVMID("VM1");
  std::string v;
  m.GetVMID(v);
  EXPECT_EQ(v, "");
  m.SetVMID("VM123");
  m.GetVMID(v);
  EXPECT_EQ(v, "VM123");
  // AddPosition returns the number of records held after the call.
  EXPECT_EQ(m.AddPosition(Position(1)), 1);
  EXPECT_EQ(m.AddPosition(Position(2)), 2);
}

}  // namespace
