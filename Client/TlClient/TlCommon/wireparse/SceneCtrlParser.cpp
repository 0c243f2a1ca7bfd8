/*
 * Decodes the binary scene-control bodies: a five-unit VMID, a signed 16-bit scene number and, for
 * content moves, a run of fixed-size screen positions. Parse stores a plain scene change in
 * m_target and everything else it accepts in m_move, whose ContentMove then serves the positions
 * by index. It only reads: both body getters return false.
 */
#include "wireparse/SceneCtrlParser.h"

#include <platform/DebugOut.h>
#include <platform/Text.h>

namespace {

// The VMID field: 5 UTF-16 units; empty when one of them is zero.
std::string ReadVmid(plat::ByteReader& r) {
  // All five units are read before any is tested, so the reader stands at the scene number even
  // when the VMID turns out empty.
  std::u16string units;
  for (int i = 0; i < 5; ++i) units.push_back(static_cast<char16_t>(r.u16()));
  for (char16_t u : units)
    if (u == 0) return {};
  return plat::Utf16ToUtf8(units);
}

}  // namespace

void ContentMove::SetVMID(std::string_view vmid) {
  // An unsuitable id is ignored without notice and the previous one stays.
  if (plat::Utf16Units(vmid) == 5 && vmid.find('\0') == std::string_view::npos) m_vmid = vmid;
}

bool ContentMove::GetVMID(std::string& out) const {
  out = m_vmid;
  return true;
}

int ContentMove::AddPosition(const _ScreenPosition& pos) {
  m_positions.push_back(pos);
  return static_cast<int>(m_positions.size());
}

// The pointer goes into the vector, so a later AddPosition may invalidate it.
const _ScreenPosition* ContentMove::GetScreenPosition(int16_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_positions.size()) return nullptr;
  return &m_positions[static_cast<size_t>(index)];
}

bool SceneCtrlParser::Parse(uint16_t id, const uint8_t* body, int length) {
  if (id < kEditModeOn || id > kMoveAndScene) return false;
  if (body == nullptr || length < 2) return false;
  plat::ByteReader r(body, static_cast<size_t>(length));
  if (plat::LoadU16(body) == 0) return false;  // empty VMID
  if (id == kEditModeOn || id == kEditModeOff) return false;

  if (!r.has(kHeadSize)) {
    TL_DBG("drop scene control 0x%04X: body of %d bytes, head needs %zu\n", id, length, kHeadSize);
    return false;
  }
  std::string vmid = ReadVmid(r);
  int16_t scene = r.i16();

  if (id == kSceneChange) {
    m_target.emplace();
    m_target->VMID = vmid;
    m_target->sceneNo = scene;
    plat::DebugPrintf("SceneCtrlParser::Parse()-#%d: VMID[%s] SCENE[%d]\n", __LINE__, vmid.c_str(), scene);
    return true;
  }

  m_move.emplace();
  m_move->SetVMID(vmid);
  m_move->SetSceneID(scene);
  plat::DebugPrintf("SceneCtrlParser::Parse()-#%d: POS[%zu] BODY LEN[%d] ID[%s] SCENE [%d]\n", __LINE__, r.pos(),
                    length, vmid.c_str(), scene);
  // Positions are gathered locally first, so one invalid record leaves the new move without
  // positions instead of half filled.
  std::vector<_ScreenPosition> read;
  while (r.remaining() > 0) {
    if (!r.has(_ScreenPosition::kSize)) {
      TL_DBG("ignore %zu trailing bytes: shorter than a screen position\n", r.remaining());
      break;
    }
    plat::DebugPrintf("SceneCtrlParser::Parse()-#%d: POS[%zu] BODY LEN[%d]\n", __LINE__, r.pos(), length);
    _ScreenPosition pos;
    pos.Read(r);
    if (!pos.IsValid()) {
      TL_DBG("drop content move: screen position %zu has a source rectangle that is not a number\n", read.size());
      return false;
    }
    plat::DebugPrintf("SceneCtrlParser::Parse()-#%d: MCID[%d] ZORD[%d] ALPHA[%d] SRC[%f, %f, %f, %f] DST[%d, %d, %d, %d]\n",
                      __LINE__, pos.MCID, pos.ZORD, pos.ALPHA, pos.SRC[0], pos.SRC[1], pos.SRC[2], pos.SRC[3],
                      pos.DST[0], pos.DST[1], pos.DST[2], pos.DST[3]);
    read.push_back(pos);
  }
  for (const auto& pos : read) m_move->AddPosition(pos);
  // A move without a single complete position counts as failure, even though its VMID and scene
  // are already stored.
  return m_move->GetSize() > 0;
}

bool SceneCtrlParser::GetMessageBody(std::vector<uint8_t>& out, uint16_t& length) { return false; }

bool SceneCtrlParser::GetContentBody(std::vector<uint8_t>& out, uint16_t& length) {
  // This parser never keeps a body to hand over.
  return false;
}
