/*
 * Packs messages into length-prefixed binary frames and puts them together again on the receiving
 * side. A sender builds an XML body, and NewMessage puts an application header before it and
 * spreads both over as many frames as needed, all with one id. A receiver passes its buffer to
 * TakeFrames, which cuts out whole frames and gives them to a Reassembler; Collect later delivers
 * the complete messages, and ReadBody takes out the body for ParseBody. Numbers in the headers are
 * little-endian. Reading a message moves its cursor, so a body can be taken once.
 */
#include "BridgeFrames.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <pugixml.hpp>
#include <random>

#include "platform/DebugOut.h"

namespace bridge {

// getrandom may give fewer bytes than asked, hence the loop. If it fails, all bytes are drawn
// again from random_device.
Guid NewGuid() {
  Guid g{};
  size_t got = 0;
  while (got < g.size()) {
    ssize_t n = ::getrandom(g.data() + got, g.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < g.size()) {
    std::random_device rd;
    for (auto& b : g) b = static_cast<uint8_t>(rd());
  }
  // A version 4 id, as the platform's generator makes them.
  g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);
  // The version sits in the high half of byte 7 because the id's third field is stored low byte
  // first. Here the top two bits become 10, so 0xFF turns into 0xBF.
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);
  return g;
}

// Starts as a message of one frame without payload, under a fresh id; Append adjusts length and
// count.
CPacket::CPacket(uint8_t kind) {
  frame_[0] = kFrameMark;
  frame_[1] = kind;
  frame_[2] = 0;
  frame_[3] = 1;
  SetFrameLength(kFrameHeader);
  Guid id = NewGuid();
  std::memcpy(&frame_[10], id.data(), id.size());
}

CPacket::CPacket(const uint8_t* frame, size_t length) {
  // Longer input is cut to what frame_ holds. The length set below is never under kFrameHeader, so
  // subtracting the header to get the payload size cannot wrap.
  length = std::min(length, kFrameMax);
  std::memcpy(frame_.data(), frame, length);
  frame_[0] = kFrameMark;
  // Only what arrived is payload, whatever the header says.
  SetFrameLength(static_cast<uint32_t>(std::max(length, kFrameHeader)));
}

CPacket::~CPacket() = default;

// Low byte first: 300 is stored as 2C 01 00 00. The casts come before the shifts because a byte
// shifted by 24 could overflow an int.
uint32_t CPacket::FrameLength() const {
  return static_cast<uint32_t>(frame_[6]) | (static_cast<uint32_t>(frame_[7]) << 8) |
         (static_cast<uint32_t>(frame_[8]) << 16) | (static_cast<uint32_t>(frame_[9]) << 24);
}

void CPacket::SetFrameLength(uint32_t n) {
  frame_[6] = static_cast<uint8_t>(n);
  frame_[7] = static_cast<uint8_t>(n >> 8);
  frame_[8] = static_cast<uint8_t>(n >> 16);
  frame_[9] = static_cast<uint8_t>(n >> 24);
}

Guid CPacket::Id() const {
  Guid g;
  std::memcpy(g.data(), &frame_[10], g.size());
  return g;
}

// Sorted by index through the map, whatever order the fragments came in. The pointers are borrowed
// and hold only while this packet and its fragments stay unchanged.
std::vector<const CPacket*> CPacket::Frames() const {
  std::map<uint16_t, const CPacket*> all;
  all[Index()] = this;
  for (const auto& [index, p] : others_) all[index] = p.get();
  std::vector<const CPacket*> out;
  for (const auto& [index, p] : all) out.push_back(p);
  return out;
}

// Counts the payload of all frames, including what Read has already handed out.
size_t CPacket::PayloadSize() const {
  size_t n = 0;
  for (const CPacket* p : Frames()) n += p->FrameLength() - kFrameHeader;
  return n;
}

// Continues where the last Read stopped, across frame borders. With payloads of 100 and 50 bytes
// and 90 already read, a request for 30 takes 10 from the first frame and 20 from the second,
// leaving readTotal_ at 120.
bool CPacket::Read(void* dest, size_t length) {
  auto* out = static_cast<uint8_t*>(dest);
  size_t skip = readTotal_;
  size_t done = 0;
  for (const CPacket* p : Frames()) {
    if (done == length) break;
    size_t payload = p->FrameLength() - kFrameHeader;
    // Steps over frames read earlier, and over empty ones as well.
    if (skip >= payload) {
      skip -= payload;
      continue;
    }
    size_t n = std::min(payload - skip, length - done);
    std::memcpy(out + done, p->frame_.data() + kFrameHeader + skip, n);
    done += n;
    skip = 0;
  }
  // Never past the payload: what remains is all a long request gets.
  readTotal_ += done;
  // On false, the bytes that were there have still been copied and count as read.
  return done == length;
}

bool CPacket::Append(const void* src, size_t length) {
  const auto* in = static_cast<const uint8_t*>(src);
  // In a message built here this frame is full once there are further ones, so later data goes on
  // to the loop.
  if (FrameLength() + length <= kFrameMax) {
    std::memcpy(frame_.data() + FrameLength(), in, length);
    SetFrameLength(static_cast<uint32_t>(FrameLength() + length));
    return true;
  }
  while (length > 0) {
    CPacket* last = others_.empty() ? this : others_.rbegin()->second.get();
    if (last->FrameLength() == kFrameMax) {
      uint16_t next = static_cast<uint16_t>((others_.empty() ? Index() : others_.rbegin()->first) + 1);
      if (next > 255) return false;  // the count byte holds no more
      auto f = std::make_unique<CPacket>(Kind());
      // The new frame came with an id of its own; it needs this message's id, or the receiver
      // could not match them.
      std::memcpy(&f->frame_[10], &frame_[10], 16);
      f->frame_[2] = static_cast<uint8_t>(next);
      // Stays valid after the move below, since the map takes over the pointer and the packet
      // itself does not move.
      last = f.get();
      others_[next] = std::move(f);
    }
    // At least 1, because a full frame has just been replaced by a new one, so the loop always
    // advances.
    size_t n = std::min(length, kFrameMax - last->FrameLength());
    std::memcpy(last->frame_.data() + last->FrameLength(), in, n);
    last->SetFrameLength(static_cast<uint32_t>(last->FrameLength() + n));
    in += n;
    length -= n;
  }
  // Only this frame carries the total; the others keep the 1 from their constructor. The
  // Reassembler takes the count from the frame with index 0.
  frame_[3] = static_cast<uint8_t>(others_.size() + 1);
  return true;
}

// With flag 0 the old id stays. Otherwise all frames change together, as frames with different ids
// would no longer form one message.
bool CPacket::RenewId(int flag) {
  if (flag == 0) return false;
  Guid id = NewGuid();
  std::memcpy(&frame_[10], id.data(), id.size());
  for (auto& [index, p] : others_) std::memcpy(&p->frame_[10], id.data(), id.size());
  return true;
}

// The first frame to arrive for an index wins. A refused fragment is destroyed on return, since
// the call has taken ownership.
bool CPacket::AddFragment(std::unique_ptr<CPacket> fragment) {
  uint16_t index = fragment->Index();
  if (index >= Count() || index == Index() || others_.count(index) != 0) return false;
  others_[index] = std::move(fragment);
  return true;
}

// Bytes 4 and 5 hold the body length, which ReadBody reads back, and 12 and 13 the sender's port;
// bytes not set here are zero.
std::array<uint8_t, kAppHeader> AppHeader(uint16_t bodyLength, uint16_t senderPort) {
  std::array<uint8_t, kAppHeader> h{};
  h[0] = 0x03;
  h[1] = 0x07;
  h[2] = 0x02;
  h[3] = 0x05;
  h[4] = static_cast<uint8_t>(bodyLength);
  h[5] = static_cast<uint8_t>(bodyLength >> 8);
  h[12] = static_cast<uint8_t>(senderPort);
  h[13] = static_cast<uint8_t>(senderPort >> 8);
  return h;
}

const char* TypeText(int type) {
  if (type == 1) return "Notify";
  if (type == 2) return "Response";
  return "Request";
}

namespace {

// These three are enough for text between tags; quotes matter only in attributes. Going through
// the input once means the "&" of an inserted escape is not escaped again.
void AppendEscaped(std::string* out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      default: *out += c;
    }
  }
}

// The casts are needed because tolower is undefined for negative values, which bytes above 127 can
// be as plain char.
bool SameNoCase(const char* a, std::string_view b) {
  size_t n = std::strlen(a);
  if (n != b.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// An empty info leaves out its element altogether, so ParseBody leaves that field unset.
std::string BuildBody(std::string_view type, std::string_view command, std::string_view info) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Root>\r\n\t<Type>";
  AppendEscaped(&out, type);
  out += "</Type>\r\n\t<Command>";
  AppendEscaped(&out, command);
  out += "</Command>\r\n";
  if (!info.empty()) {
    out += "\t<Info>";
    AppendEscaped(&out, info);
    out += "</Info>\r\n";
  }
  out += "</Root>\r\n";
  return out;
}

// Gives nothing for malformed XML or a missing root element. The root's name is not checked, and
// an absent child leaves its field as it was constructed.
std::optional<Body> ParseBody(const char* data, size_t size) {
  pugi::xml_document doc;
  if (!doc.load_buffer(data, size, pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  if (!root) return std::nullopt;
  Body b;
  // From the last child to the first, so the first of each name wins.
  for (pugi::xml_node n = root.last_child(); n; n = n.previous_sibling()) {
    if (n.type() != pugi::node_element) continue;
    if (SameNoCase(n.name(), "type")) b.type = n.child_value();
    else if (SameNoCase(n.name(), "command")) b.command = n.child_value();
    else if (SameNoCase(n.name(), "info")) b.info = n.child_value();
  }
  return b;
}

std::unique_ptr<CPacket> NewMessage(std::string_view body, uint16_t senderPort) {
  // The application header has 16 bits for the length; this check comes before the narrowing cast
  // below.
  if (body.size() > kMaxBody) {
    plat::DebugPrintf("bridge: a body of %zu bytes does not fit a message\n", body.size());
    return nullptr;
  }
  auto m = std::make_unique<CPacket>(kKindData);
  auto h = AppHeader(static_cast<uint16_t>(body.size()), senderPort);
  m->Append(h.data(), h.size());
  if (!body.empty()) m->Append(body.data(), body.size());
  return m;
}

// The payload is just the port, low byte first and without an application header: 8080 goes out as
// 90 1F.
std::unique_ptr<CPacket> NewPortAnnouncement(uint16_t port) {
  auto m = std::make_unique<CPacket>(kKindPort);
  uint8_t p[2] = {static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8)};
  m->Append(p, sizeof p);
  return m;
}

// Gives nothing if the payload is shorter than the header announces or the announced length is 0.
// Bytes beyond that length stay unread.
std::optional<std::string> ReadBody(CPacket& message) {
  std::array<uint8_t, kAppHeader> h{};
  if (!message.Read(h.data(), h.size())) return std::nullopt;
  size_t length = static_cast<size_t>(h[4]) | (static_cast<size_t>(h[5]) << 8);
  if (length == 0) return std::nullopt;
  std::string body(length, '\0');
  if (!message.Read(body.data(), length)) return std::nullopt;
  return body;
}

void Reassembler::Tell(const std::string& line) const {
  if (log_) log_(line);
  else plat::DebugOut(line);
}

// Drops the oldest incomplete messages until at most the given number wait and held_ is below its
// limit. It also stops when only whole messages and the one to keep are left, even if still above
// a limit. Each round counts afresh because a drop changes both numbers.
void Reassembler::MakeRoom(size_t messages, const Guid* keep, int64_t nowMs) {
  for (;;) {
    // Messages already whole go out on the next collect and are never dropped.
    size_t waiting = 0;
    auto oldest = incomplete_.end();
    for (auto it = incomplete_.begin(); it != incomplete_.end(); ++it) {
      if (it->second->Complete()) continue;
      ++waiting;
      if ((keep == nullptr || it->first != *keep) &&
          (oldest == incomplete_.end() || it->second->arrivalMs < oldest->second->arrivalMs))
        oldest = it;
    }
    if ((waiting <= messages && held_ < kHeldFramesMax) || oldest == incomplete_.end()) return;
    const CPacket& m = *oldest->second;
    Tell("bridge: " + std::to_string(waiting) + " messages of " + std::to_string(held_) +
         " frames wait for more frames: the oldest, " + std::to_string(m.FragmentsHeld()) + " of " +
         std::to_string(m.Count()) + " frames after " + std::to_string(nowMs - m.arrivalMs) + " ms, dropped");
    // Has to come before the erase, which destroys the message m refers to.
    held_ -= m.FragmentsHeld();
    incomplete_.erase(oldest);
  }
}

void Reassembler::OnFrame(const uint8_t* frame, size_t length, int64_t nowMs) {
  auto f = std::make_unique<CPacket>(frame, length);
  // Copied now, because f is moved away before the id is last needed.
  const Guid id = f->Id();
  auto it = incomplete_.find(id);
  if (it == incomplete_.end()) {
    // Frames come in order: a later fragment of an unknown message lost its beginning.
    if (f->Index() != 0) {
      plat::DebugPrintf("bridge: fragment %u of a message never begun, dropped\n", f->Index());
      return;
    }
    // A message of several frames will itself be waiting, so one place is left for it: with a
    // limit of 4, at most 3 others may stay. A single frame is whole at once and needs no place.
    MakeRoom(f->Count() > 1 ? kIncompleteMax - 1 : kIncompleteMax, nullptr, nowMs);
    // Set by the first frame alone, so later fragments do not put off the expiry.
    f->arrivalMs = nowMs;
    incomplete_.emplace(id, std::move(f));
    ++held_;
    return;
  }
  unsigned index = f->Index();
  // The id is spared, so the entry that it points to is still there afterwards.
  MakeRoom(kIncompleteMax, &id, nowMs);
  if (it->second->AddFragment(std::move(f)))
    ++held_;
  else
    plat::DebugPrintf("bridge: fragment %u outside its message or held already, dropped\n", index);
}

// Whole messages are tested first, so one completed late is still delivered. Each leaves the
// container before deliver runs, but the loop is still under way: deliver must not feed frames
// back in, as MakeRoom could erase the entry that comes next.
void Reassembler::Collect(int64_t nowMs, const std::function<void(std::unique_ptr<CPacket>)>& deliver) {
  for (auto it = incomplete_.begin(); it != incomplete_.end();) {
    if (it->second->Complete()) {
      std::unique_ptr<CPacket> m = std::move(it->second);
      held_ -= m->FragmentsHeld();
      it = incomplete_.erase(it);
      deliver(std::move(m));
    } else if (nowMs - it->second->arrivalMs >= kExpireMs) {
      const CPacket& m = *it->second;
      Tell("bridge: a message still lacking frames after " + std::to_string(nowMs - m.arrivalMs) + " ms (" +
           std::to_string(m.FragmentsHeld()) + " of " + std::to_string(m.Count()) + "), dropped");
      held_ -= m.FragmentsHeld();
      it = incomplete_.erase(it);
    } else {
      ++it;
    }
  }
}

// Takes whole frames off the front of buffer and lowers *fill to match. True means more data is
// needed; false means one byte was skipped and the caller may call again. With 100 bytes and
// frames of 60, one is handed on and 40 bytes move to the front to wait for the rest.
bool TakeFrames(uint8_t* buffer, size_t* fill, Reassembler& reassembler, int64_t nowMs) {
  while (*fill >= kFrameHeader) {
    uint32_t length = static_cast<uint32_t>(buffer[6]) | (static_cast<uint32_t>(buffer[7]) << 8) |
                      (static_cast<uint32_t>(buffer[8]) << 16) | (static_cast<uint32_t>(buffer[9]) << 24);
    // A frame longer than the buffer would never be whole.
    if (buffer[0] != kFrameMark || length < kFrameHeader || length > kFrameMax) {
      // Moves on by a single byte, since the next real frame may begin right behind this one.
      std::memmove(buffer, buffer + 1, *fill - 1);
      --*fill;
      return false;
    }
    if (*fill < length) return true;
    // The frame is copied into a packet, so its bytes may be overwritten right after.
    reassembler.OnFrame(buffer, length, nowMs);
    std::memmove(buffer, buffer + length, *fill - length);
    *fill -= length;
  }
  return true;
}

}  // namespace bridge
