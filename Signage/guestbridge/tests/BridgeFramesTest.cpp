// The bridges' frames byte for byte: a Version request, the port announcement, bodies that
// just fit one frame and just do not, and the receiving side: frames split anywhere, bad
// marks, fragments out of place, and messages that never finish.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BridgeFrames.h"
#include "platform/DebugOut.h"

namespace bridge {
namespace {

// Joins the frames in order, headers included, which is the byte stream a socket would carry.
std::vector<uint8_t> Bytes(const CPacket& m) {
  std::vector<uint8_t> out;
  for (const CPacket* f : m.Frames()) out.insert(out.end(), f->Frame(), f->Frame() + f->FrameLength());
  return out;
}

// Spaces may stand between bytes but not inside one, since two characters are read at a time. An
// odd digit at the end is ignored.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(BridgeFramesTest, VersionRequestFrame) {
  const std::string body = BuildBody(TypeText(5), "Version", "");
  EXPECT_EQ(body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Root>\r\n\t<Type>Request</Type>\r\n"
            "\t<Command>Version</Command>\r\n</Root>\r\n");
  auto m = NewMessage(body, kListenPort);
  ASSERT_TRUE(m);
  std::vector<uint8_t> bytes = Bytes(*m);
  ASSERT_EQ(bytes.size(), 26u + 32u + body.size());
  const size_t total = bytes.size();  // 26 + 32 + 109 = 167 = 0xA7
  ASSERT_EQ(total, 0xA7u);
  // The length field covers the whole frame, header included, and is written low byte first, so
  // 167 becomes A7 00 00 00. The id follows at byte 10 and ends the 26-byte frame header.
  std::vector<uint8_t> head = Hex("FF 00 00 01 0000 A7000000");
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10), head);
  Guid id = m->Id();
  EXPECT_EQ(std::memcmp(bytes.data() + 10, id.data(), 16), 0);
  EXPECT_EQ(id[7] >> 4, 4) << "a version 4 id";
  // These 32 bytes stand between the frame header and the body. 6D 00 is the body length of 109,
  // low byte first, without the header itself.
  std::vector<uint8_t> app = Hex("03070205 6D00 000000000000 7969 000000000000000000000000000000000000");
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 26, bytes.begin() + 58), app);
  EXPECT_EQ(std::string(bytes.begin() + 58, bytes.end()), body);
  EXPECT_NE(NewMessage(body, kListenPort)->Id(), id) << "every message its own id";
}

TEST(BridgeFramesTest, PortAnnouncementIsOneFrameOf28Bytes) {
  // The payload is just the port, so 26 + 2 = 28 bytes. 27300 is 0x6AA4 and goes out as A4 6A.
  auto m = NewPortAnnouncement(27300);
  std::vector<uint8_t> bytes = Bytes(*m);
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10), Hex("FF FF 00 01 0000 1C000000"));
  EXPECT_EQ(bytes[26], 0xA4);
  EXPECT_EQ(bytes[27], 0x6A);
}

TEST(BridgeFramesTest, BodiesThatFitOneFrameAndThatDoNot) {
  // A frame of 4096 bytes has room for 4070 after its 26-byte header, and the first one also
  // carries the 32-byte message header. So 4038 bytes of body fill one frame exactly, and 4039
  // leave a single byte for a second frame of 26 + 1 = 27. An empty list means that the frame
  // lengths are not compared.
  struct Case {
    size_t body;
    std::vector<uint32_t> frames;
  } cases[] = {{4038, {4096}}, {4039, {4096, 27}}, {4070 + 4070 - 32, {4096, 4096}}, {65535, {}}};
  for (const Case& c : cases) {
    auto m = NewMessage(std::string(c.body, 'x'), kListenPort);
    ASSERT_TRUE(m);
    std::vector<const CPacket*> frames = m->Frames();
    if (!c.frames.empty()) {
      ASSERT_EQ(frames.size(), c.frames.size()) << c.body;
      for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]->FrameLength(), c.frames[i]) << c.body;
    }
    EXPECT_EQ(m->Count(), frames.size()) << "the first frame counts them";
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i]->Index(), i);
      EXPECT_EQ(frames[i]->Id(), m->Id());
      // Only the first frame knows the total; a later fragment carries 1 and is placed by its id
      // and index.
      if (i > 0) {
        EXPECT_EQ(frames[i]->Count(), 1u);
      }
    }
    EXPECT_EQ(m->PayloadSize(), 32 + c.body);
  }
  // 65535 is the longest body a message takes; one byte more and NewMessage returns null instead
  // of cutting it.
  EXPECT_FALSE(NewMessage(std::string(65536, 'x'), kListenPort)) << "the length field holds 16 bits";
}

// Every frame of the messages, fed in pieces of the given size.
std::vector<std::unique_ptr<CPacket>> Receive(const std::vector<uint8_t>& wire, size_t piece, int64_t now,
                                              bool* framingOk = nullptr) {
  // Mirrors how a connection is read: append what fits, take the whole frames out, collect. The
  // buffer holds exactly one frame of the largest size, so TakeFrames must always empty a full
  // buffer; otherwise n would be 0 and the loop would not end.
  Reassembler r;
  std::vector<std::unique_ptr<CPacket>> out;
  uint8_t buf[kFrameMax];
  size_t fill = 0;
  size_t off = 0;
  bool ok = true;
  while (off < wire.size() && ok) {
    size_t n = std::min({piece, wire.size() - off, kFrameMax - fill});
    std::memcpy(buf + fill, wire.data() + off, n);
    fill += n;
    off += n;
    ok = TakeFrames(buf, &fill, r, now);
    // Collected after each piece, so messages finishing in different pieces come out in the order
    // they finished.
    r.Collect(now, [&](std::unique_ptr<CPacket> m) { out.push_back(std::move(m)); });
  }
  if (framingOk) *framingOk = ok;
  return out;
}

TEST(BridgeFramesTest, FramesSplitAnywhereComeTogether) {
  plat::SetDebugEnabled(false);
  // Long enough for three frames, and ending in characters that XML must escape, so one message
  // tests both reassembly and escaping.
  std::string info(9000, 'r');
  info += "<&>";
  const std::string big = BuildBody("Notify", "JobScheduleResult", info);
  std::vector<uint8_t> wire = Bytes(*NewMessage(big, kListenPort));
  std::vector<uint8_t> port = Bytes(*NewPortAnnouncement(27200));
  wire.insert(wire.end(), port.begin(), port.end());
  // The small pieces cut through the 26-byte header, 26 ends right after the first one, 27 takes
  // one byte of payload with it, and 4096 fills the buffer in one go.
  for (size_t piece : {1u, 7u, 26u, 27u, 1000u, 4096u}) {
    auto got = Receive(wire, piece, 5);
    ASSERT_EQ(got.size(), 2u) << piece;
    // Messages complete in one pass come in id order.
    if (got[0]->Kind() != kKindData) std::swap(got[0], got[1]);
    ASSERT_EQ(got[0]->Kind(), kKindData);
    auto body = ReadBody(*got[0]);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, big);
    auto parsed = ParseBody(body->data(), body->size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->info, info) << "escaped on the way, plain after";
    uint8_t p[2];
    ASSERT_TRUE(got[1]->Read(p, 2));
    EXPECT_EQ(p[0] | (p[1] << 8), 27200);
  }
}

TEST(BridgeFramesTest, FramingErrorsAndFragmentsOutOfPlace) {
  plat::SetDebugEnabled(false);
  std::vector<uint8_t> one = Bytes(*NewMessage(BuildBody("Request", "Version", ""), kListenPort));
  bool ok = true;
  std::vector<uint8_t> bad = one;
  // One wrong byte in the mark is enough: framing cannot be found again in the stream, so the
  // result is false rather than a skipped frame.
  bad[0] = 0xFE;
  EXPECT_TRUE(Receive(bad, 4096, 0, &ok).empty());
  EXPECT_FALSE(ok) << "a first byte other than the mark";
  // Each value lies outside the possible frame lengths of 26 to 4096: two are shorter than the
  // header alone, one is a byte too long, and the last is the largest the field can hold.
  struct {
    uint32_t length;
  } lengths[] = {{0}, {25}, {4097}, {0xFFFFFFFF}};
  for (auto l : lengths) {
    bad = one;
    std::memcpy(&bad[6], &l.length, 4);
    EXPECT_TRUE(Receive(bad, 4096, 0, &ok).empty());
    EXPECT_FALSE(ok) << l.length;
  }

  // Two frames of one message: its second frame twice, then a fragment past the count.
  auto m = NewMessage(std::string(5000, 'y'), kListenPort);
  // 5000 + 32 bytes of payload make one full frame of 4070 and a second one with the remaining
  // 962.
  std::vector<const CPacket*> f = m->Frames();
  ASSERT_EQ(f.size(), 2u);
  Reassembler r;
  int delivered = 0;
  auto count = [&](std::unique_ptr<CPacket>) { ++delivered; };
  // A copy, because the index in byte 2 is changed below while the message keeps its own frame
  // intact.
  std::vector<uint8_t> second(f[1]->Frame(), f[1]->Frame() + f[1]->FrameLength());
  r.OnFrame(second.data(), second.size(), 0);
  EXPECT_EQ(r.Pending(), 0u) << "a later fragment of a message never begun";
  r.OnFrame(f[0]->Frame(), f[0]->FrameLength(), 0);
  r.OnFrame(f[0]->Frame(), f[0]->FrameLength(), 0);  // its first frame again: held already
  second[2] = 2;                                      // index past the count of 2
  r.OnFrame(second.data(), second.size(), 0);
  r.Collect(0, count);
  EXPECT_EQ(delivered, 0);
  // With its true index back, the fragment completes the message, which shows that the stray
  // frames before it did no harm to what was held.
  second[2] = 1;
  r.OnFrame(second.data(), second.size(), 0);
  r.OnFrame(second.data(), second.size(), 0);  // duplicate dropped
  r.Collect(0, count);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(r.Pending(), 0u);
}

TEST(BridgeFramesTest, IncompleteMessagesExpireAfter10001Ms) {
  // Time is passed in as a number, so nothing sleeps. The first of two frames arrives at 1000;
  // Collect at 11000 sees an age of exactly 10,000 and keeps it, and at 11001 the age is past the
  // limit.
  auto m = NewMessage(std::string(5000, 'z'), kListenPort);
  const CPacket* first = m->Frames()[0];
  Reassembler r;
  r.OnFrame(first->Frame(), first->FrameLength(), 1000);
  int delivered = 0;
  auto count = [&](std::unique_ptr<CPacket>) { ++delivered; };
  r.Collect(1000 + 10000, count);
  EXPECT_EQ(r.Pending(), 1u) << "10,000 ms: still waiting";
  r.Collect(1000 + 10001, count);
  EXPECT_EQ(r.Pending(), 0u) << "10,001 ms: dropped unread";
  EXPECT_EQ(delivered, 0);
}

// A peer that begins messages and never ends them: each connection holds a bounded number of
// them and of their frames, the oldest go first and are told, and what comes after still
// completes.
TEST(BridgeFramesTest, MessagesNeverEndedAreCapped) {
  plat::SetDebugEnabled(false);
  std::vector<std::string> told;
  Reassembler r;
  r.SetLog([&](const std::string& line) { told.push_back(line); });
  std::vector<std::unique_ptr<CPacket>> begun;
  // Each message gives only the first of its two frames, and the loop counter serves as the clock.
  // Message 0 arrives at 0 and is dropped when message 32 arrives, hence the 32 ms in the log
  // line. Messages 0 to 7 are gone by the end.
  for (int i = 0; i < 40; ++i) {
    begun.push_back(NewMessage(std::string(5000, static_cast<char>('a' + i % 26)), kListenPort));
    const CPacket* f = begun.back()->Frames()[0];
    r.OnFrame(f->Frame(), f->FrameLength(), i);
  }
  EXPECT_EQ(r.Pending(), kIncompleteMax);
  ASSERT_EQ(told.size(), 40 - kIncompleteMax);
  EXPECT_NE(told[0].find("the oldest, 1 of 2 frames after 32 ms, dropped"), std::string::npos) << told[0];
  std::vector<std::unique_ptr<CPacket>> got;
  auto take = [&](std::unique_ptr<CPacket> m) { got.push_back(std::move(m)); };
  // Message 0 was dropped, so its second frame belongs to nothing and is ignored. Message 39 is
  // still held and completes with the letter 'n', as 39 % 26 is 13.
  for (int i : {0, 39}) {
    const CPacket* f = begun[i]->Frames()[1];
    r.OnFrame(f->Frame(), f->FrameLength(), 40);
  }
  r.Collect(40, take);
  ASSERT_EQ(got.size(), 1u) << "the oldest lost its beginning, the newest completes";
  EXPECT_EQ(ReadBody(*got[0]), std::string(5000, static_cast<char>('a' + 39 % 26)));

  // Three messages of 200 frames each, the last frame of each held back: the frames of the
  // first give way to the third's.
  Reassembler frames;
  told.clear();
  frames.SetLog([&](const std::string& line) { told.push_back(line); });
  std::vector<std::unique_ptr<CPacket>> large;
  // Here the number of frames is the limit, not the number of messages. Two messages hold 2 x 199
  // = 398 frames and fit; the third would bring them to 597, so the first is given up whole and
  // only one line is logged.
  for (int i = 0; i < 3; ++i) {
    large.push_back(std::make_unique<CPacket>(kKindData));
    std::vector<uint8_t> payload(200 * kPayloadMax, static_cast<uint8_t>('A' + i));
    ASSERT_TRUE(large.back()->Append(payload.data(), payload.size()));
    ASSERT_EQ(large.back()->Count(), 200);
    std::vector<const CPacket*> f = large.back()->Frames();
    for (size_t k = 0; k + 1 < f.size(); ++k) {
      frames.OnFrame(f[k]->Frame(), f[k]->FrameLength(), 100 + i);
      // Checked after each frame, so room has to be made as frames come in and not only when
      // Collect runs.
      ASSERT_LE(frames.FramesHeld(), kHeldFramesMax);
    }
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("the oldest, 199 of 200 frames"), std::string::npos) << told[0];
  got.clear();
  // The last frames arrive for all three, but the first message has lost its beginning and its
  // last frame is ignored. The other two complete, in an order that depends on their ids, so the
  // check below only rules out 'A'.
  for (int i = 0; i < 3; ++i) {
    const CPacket* last = large[i]->Frames().back();
    frames.OnFrame(last->Frame(), last->FrameLength(), 200);
  }
  frames.Collect(200, take);
  ASSERT_EQ(got.size(), 2u);
  for (auto& m : got) {
    uint8_t first = 0;
    ASSERT_TRUE(m->Read(&first, 1));
    EXPECT_NE(first, 'A');
  }
  // Delivered messages must give back their share of the frame count, or the limit would slowly
  // close on a healthy connection.
  EXPECT_EQ(frames.FramesHeld(), 0u);
}

TEST(BridgeFramesTest, ReadsStopAtThePayload) {
  // Reading moves forward through the payload: the 32-byte header first, whose byte 4 is the low
  // byte of the body length, then the three letters.
  auto m = NewMessage("abc", kListenPort);
  uint8_t header[32];
  ASSERT_TRUE(m->Read(header, sizeof header));
  EXPECT_EQ(header[4], 3);
  char rest[64];
  std::memset(rest, '#', sizeof rest);
  // A read that asks for too much still copies what is left, then returns false, so a caller must
  // check the result before using the buffer.
  EXPECT_FALSE(m->Read(rest, sizeof rest)) << "only 3 bytes left";
  EXPECT_EQ(std::string(rest, 4), "abc#") << "nothing past the payload";
  EXPECT_FALSE(m->Read(rest, 1));

  // A message with no body can be built and sent, but ReadBody returns nothing for it, not an
  // empty string.
  auto empty = NewMessage("", kListenPort);
  EXPECT_FALSE(ReadBody(*empty)) << "an empty body";
  EXPECT_TRUE(m->RenewId(1));
  EXPECT_FALSE(m->RenewId(0));
}

TEST(BridgeFramesTest, BodiesParse) {
  // Tag names match in any case while the text between them is kept as written. Of two Type
  // elements the first counts, whitespace between elements is skipped, and a missing Info gives an
  // empty string. A root that is never closed, text without tags and empty input all give no
  // result.
  struct Case {
    std::string text;
    bool ok;
    std::string type, command, info;
  } cases[] = {
      {BuildBody("Notify", "PlayStatus", "S1@C7"), true, "Notify", "PlayStatus", "S1@C7"},
      {BuildBody("Request", "Version", ""), true, "Request", "Version", ""},
      {"<root><type>notify</type><command>loadconfig</command><info>x</info></root>", true, "notify",
       "loadconfig", "x"},
      {"<Root><Type>A</Type><Type>B</Type><Command>C</Command>\n</Root>", true, "A", "C", ""},
      {"<Root>\r\n\t<Type>Notify</Type>\n\t<Command>Version</Command>\n\t<Info>1.2</Info>\n</Root>", true,
       "Notify", "Version", "1.2"},
      {"<Root><Type>A</Type>", false, "", "", ""},
      {"not xml", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    auto b = ParseBody(c.text.data(), c.text.size());
    ASSERT_EQ(b.has_value(), c.ok) << c.text;
    // The refused inputs have no fields to compare.
    if (!b) continue;
    EXPECT_EQ(b->type, c.type) << c.text;
    EXPECT_EQ(b->command, c.command) << c.text;
    EXPECT_EQ(b->info, c.info) << c.text;
  }
}

}  // namespace
}  // namespace bridge
