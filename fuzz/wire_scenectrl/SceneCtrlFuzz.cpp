// A scene-control body from anyone on the network.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wireparse/SceneCtrlParser.h>

// Parses a body under an id chosen by the first byte and, if that yields a content move, reads its
// screen positions.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint16_t id = static_cast<uint16_t>(0x3000 + data[0] % 7);
  std::vector<uint8_t> body(data + 1, data + size);
  SceneCtrlParser p;
  p.Parse(id, body.data(), static_cast<int>(body.size()));
  if (ContentMove* m = p.GetContentMove()) {
    std::string v;
    m->GetVMID(v);
    // Goes one index past either end: size 2 asks for -1 to 2.
    for (int16_t i = -1; i <= m->GetSize(); ++i)
      if (const _ScreenPosition* pos = m->GetScreenPosition(i)) (void)pos->IsValid();
  }
  return 0;
}
