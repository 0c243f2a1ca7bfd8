/*
 * Turns a receiver's window counts into two log lines, reads and edits an INI-style debug profile,
 * and dumps a picture as .bmp and .raw. The three jobs share no state: each works from its
 * arguments and the file system. Reading and writing the profile both load the whole file into
 * lines and match section and key names without regard to case.
 */
#include "picstream/PicStreamDiag.h"

#include <platform/Bytes.h>
#include <platform/Paths.h>
#include <platform/Text.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace picstream {
namespace {

// "n / 10 . n mod 10": a window count as a rate per second.
std::string Rate(uint32_t n) { return std::to_string(n / 10) + "." + std::to_string(n % 10); }

std::string Trim(std::string s) {
  // The carriage return is stripped too, since getline may leave it at the end of a line.
  size_t b = s.find_first_not_of(" \t\r");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool ReadLines(const std::filesystem::path& file, std::vector<std::string>* lines) {
  std::ifstream in(file);
  if (!in) return false;
  std::string l;
  while (std::getline(in, l)) lines->push_back(l);
  return true;
}

// The integer of key in section, or def (a profile value that is not a number reads as 0).
int ProfileInt(const std::vector<std::string>& lines, std::string_view section, std::string_view key, int def) {
  bool in = false;
  for (const std::string& raw : lines) {
    std::string l = Trim(raw);
    // A bracket line without a closing bracket also ends the current section, because in becomes
    // false.
    if (!l.empty() && l.front() == '[') {
      size_t e = l.find(']');
      in = e != std::string::npos && plat::EqualsNoCase(Trim(l.substr(1, e - 1)), section);
      continue;
    }
    if (!in) continue;
    size_t eq = l.find('=');
    if (eq == std::string::npos || !plat::EqualsNoCase(Trim(l.substr(0, eq)), key)) continue;
    return plat::WToI(Trim(l.substr(eq + 1)));
  }
  return def;
}

}  // namespace

// A smaller now means the count wrapped once: from 9990 to 5 the growth is 5 + 10000 - 9990 = 15.
// Growth of a full 10000 cannot be seen.
uint32_t CountGrowth(uint16_t start, uint16_t now) { return now >= start ? now - start : now + 10000u - start; }

std::string StatisticsLine(const WindowCounts& w, int hour, int minute, int second) {
  // First datagrams less those whose frame stayed incomplete are the completed frames; min keeps
  // the unsigned difference from going below zero. With 10 intra firsts, 2 incomplete and 9 sent,
  // ci is 8 and lostI 1, printed as 0.8 and -0.1.
  const uint32_t ci = w.intraFirst - std::min(w.intraFirst, w.incompleteIntra);
  const uint32_t cp = w.predictedFirst - std::min(w.predictedFirst, w.incompletePredicted);
  const int32_t lostI = static_cast<int32_t>(w.intraSent) - static_cast<int32_t>(ci);
  const int32_t lostP = static_cast<int32_t>(w.predictedSent) - static_cast<int32_t>(cp);
  auto signedRate = [](int32_t n) { return std::to_string(n / 10) + "." + std::to_string(n % 10); };
  char head[32];
  std::snprintf(head, sizeof head, "%02d:%02d:%02d", hour, minute, second);
  // The byte count of ten seconds is shown in thousands per second with one decimal: 123456 bytes
  // give 12 and 3, hence 12.3 kB.
  return "ZAVO, " + std::string(head) + ", RCV " + Rate(ci + cp) + "(=i" + Rate(ci) + " +p" + Rate(cp) + ")/" +
         Rate(w.intraSent + w.predictedSent) + ", (-" + signedRate(lostI) + ", -" + signedRate(lostP) + "), " +
         std::to_string(w.bytes / 10000) + "." + std::to_string((w.bytes / 1000) % 10) + " kB, " + Rate(w.recvTime) +
         "ms, (Push " + Rate(w.pushes) + ", Er " + Rate(w.outOfSequence) + " +" + Rate(w.replaced) + ", " +
         Rate(w.pushTime) + "ms), DEC " + Rate(w.decoded) + ", " + Rate(w.decodeTime) + "ms, (Pop " + Rate(w.pops) +
         ", " + Rate(w.popTime) + "ms), COV " + Rate(w.conversions) + ", " + Rate(w.convTime) + "ms, Cpy " +
         Rate(w.copyTime) + "ms \n";
}

std::string AddedLine(const WindowCounts& w) {
  return "ZAVO, Added, Pop Left " + std::to_string(w.popLeft) + ", DisOrder Pkts " + Rate(w.outOfOrder) +
         ", Send StrmCtrl " + Rate(w.ctrlTime) + "ms \n";
}

std::filesystem::path ProfilePath() { return plat::MapWindowsPath("C:\\tl.ini"); }
std::filesystem::path DumpFolder() { return plat::MapWindowsPath("C:\\"); }

DebugProfile ReadDebugProfile(const std::filesystem::path& file) {
  DebugProfile p;
  std::vector<std::string> lines;
  if (!ReadLines(file, &lines)) return p;
  p.profile = ProfileInt(lines, "TL", "PROFILE", 0);
  // The -1 defaults tell an absent key from one written as 0.
  p.mt = ProfileInt(lines, "ZAVO_DECODE", "MT_0_1", -1);
  p.saveBmp = ProfileInt(lines, "ZAVO_DECODE", "SAVE_BMP_0_1", -1);
  p.show = ProfileInt(lines, "ZAVO_DECODE", "SHOW_0_1", -1);
  return p;
}

bool WriteProfileTemplate(const std::filesystem::path& file, const std::string& key, int value) {
  std::vector<std::string> lines;
  ReadLines(file, &lines);
  const std::string entry = key + "=" + std::to_string(value);
  bool in = false, done = false;
  size_t sectionEnd = std::string::npos;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string l = Trim(lines[i]);
    if (!l.empty() && l.front() == '[') {
      if (in) break;
      size_t e = l.find(']');
      in = e != std::string::npos && plat::EqualsNoCase(Trim(l.substr(1, e - 1)), "ZAVO_DECODE");
      if (in) sectionEnd = i + 1;
      continue;
    }
    if (!in) continue;
    // sectionEnd follows the last non-blank line of the section, so a new key lands before the
    // blank lines that separate it from the next section.
    if (!l.empty()) sectionEnd = i + 1;
    size_t eq = l.find('=');
    if (eq != std::string::npos && plat::EqualsNoCase(Trim(l.substr(0, eq)), key)) {
      lines[i] = entry;
      done = true;
    }
  }
  if (!done) {
    if (sectionEnd == std::string::npos) {
      lines.push_back("[ZAVO_DECODE]");
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + static_cast<long>(sectionEnd), entry);
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // Lines go to a temporary file first, so a failed write leaves the old profile in place; the
  // block closes the stream before the rename.
  const std::filesystem::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const std::string& l : lines) out << l << "\r\n";
    if (!out) return false;
  }
  std::filesystem::rename(tmp, file, ec);
  return !ec;
}

bool SaveBitmapDump(const std::filesystem::path& folder, const plat::SystemTime& t, int w, int h,
                    const uint8_t* pixels, size_t srcStride) {
  if (pixels == nullptr || w < 1 || h < 1) return false;
  // Rows of 24-bit pixels are padded to 4 bytes: width 5 needs 120 bits, and (120 + 31) / 32 * 4 =
  // 16 bytes. srcStride may differ, but each source row must hold width * 3 bytes.
  const uint32_t rowSize = ((static_cast<uint32_t>(w) * 24 + 31) / 32) * 4;
  const uint32_t image = rowSize * static_cast<uint32_t>(h);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d.%02d.%02d_%03d", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  std::vector<uint8_t> rows(image, 0);
  for (int y = 0; y < h; ++y) std::memcpy(rows.data() + static_cast<size_t>(rowSize) * y, pixels + srcStride * y, static_cast<size_t>(w) * 3);
  plat::ByteWriter head(54);
  head.bytes("BM");
  head.u32(image + 54);
  head.u16(0);
  head.u16(0);
  head.u32(54);
  head.u32(40);
  head.i32(w);
  // A positive height marks the rows as stored bottom first; they are copied in source order, not
  // turned over.
  head.i32(h);
  head.u16(1);
  head.u16(24);
  // These zeros complete the 54-byte header; offset 34 inside them is the image size field, filled
  // in next.
  head.zeros(24);
  head.putU32At(34, image);
  std::vector<uint8_t> header = head.take();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto write = [](const std::filesystem::path& p, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(a.data()), static_cast<std::streamsize>(a.size()));
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(out);
  };
  const std::string bmp = std::string(stamp) + ".Decode..bmp";
  const std::string raw = std::string(stamp) + ".Decode.Width_" + std::to_string(w) + ".WidthBytes_" +
                          std::to_string(rowSize) + ".Height_" + std::to_string(h) + ".bpp_24.Len_" +
                          std::to_string(image) + ".raw";
  // The .raw is written only after the .bmp succeeded; it has no header, so its name carries the
  // sizes.
  return write(folder / bmp, header, rows) && write(folder / raw, {}, rows);
}

}  // namespace picstream
