// Ids and parameters of display commands come from layouts: whatever they hold, the
// request stays one request line with the fixed header block.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/DebugOut.h"
#include "sockhub/KPXHdlr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (plat::SetDebugEnabled(false), true);
  (void)quiet;
  if (size < 2) return 0;
  int count = data[0] % 12;
  auto type = static_cast<KPXHdlr::CMD_TYPE>(data[1] % 3);
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  size_t cut = rest.find('\x01');
  std::string_view id = cut == std::string_view::npos ? rest : rest.substr(0, cut);
  std::string_view params = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

  KPXHdlr k;
  k.MakeKPXPacket(id, params, count, type);
  if (k.GetRequestLength() <= 0) return 0;
  const std::string& req = k.GetRequest();
  if (static_cast<size_t>(k.GetRequestLength()) != req.size()) std::abort();
  size_t lineEnd = req.find("\r\n");
  std::string_view header(KPXHdlr::kHeaderBlock);
  // One request line, ending in " HTTP/1.0", then exactly the header block.
  if (req.rfind("GET /kpx?cmd=", 0) != 0 || lineEnd == std::string::npos) std::abort();
  if (req.substr(lineEnd + 2) != header) std::abort();
  std::string_view line(req.data(), lineEnd);
  if (line.substr(line.size() - 9) != " HTTP/1.0") std::abort();
  for (char c : line.substr(4, line.size() - 13))
    if (c == ' ' || c == '#' || c == '\r' || c == '\n' || static_cast<unsigned char>(c) < 0x20) std::abort();
  // Exactly the parameters asked for, no more: "&" only before "paramN=".
  size_t amps = 0;
  for (size_t p = line.find('&'); p != std::string_view::npos; p = line.find('&', p + 1)) {
    if (line.substr(p + 1, 5) != "param" && line.substr(p + 1, 3) != "id=") std::abort();
    ++amps;
  }
  size_t expect = (type == KPXHdlr::CMD_SET ? 1 : 2) + static_cast<size_t>(count);
  if (amps != expect) std::abort();
  return 0;
}
