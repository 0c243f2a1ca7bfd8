#pragma once
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <platform/Text.h>
#include <wireparse/IMsgParser.h>

inline bool ParseText(IMsgParser& p, uint16_t id, const std::string& xml) {
  std::vector<uint8_t> body = plat::Utf8ToUtf16Le(xml);
  return p.Parse(id, body.data(), static_cast<int>(body.size()));
}

inline std::string BuiltText(IMsgParser& p) {
  std::vector<uint8_t> body;
  uint16_t len = 0;
  if (!p.GetMessageBody(body, len)) return {};
  return plat::Utf16LeToUtf8(body.data(), body.size());
}

inline std::string FixturePath(const std::string& name) {
  const char* src = std::getenv("TILORA_TEST_SRC");
  return std::string(src ? src : ".") + "/tests/fixtures/" + name;
}

inline std::vector<uint8_t> ReadHexFixture(const std::string& name) {
  std::ifstream in(FixturePath(name));
  std::vector<uint8_t> out;
  std::string tok;
  while (in >> tok) out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

inline const char* kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
