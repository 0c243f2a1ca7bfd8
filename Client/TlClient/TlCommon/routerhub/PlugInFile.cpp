/*
 * Judges a would-be plug-in through an open descriptor, by reading its bytes with pread and its
 * owner and mode bits with fstat. InspectPlugInFile checks the ELF header, turns the section table
 * into Section records and hands the note, dynamic symbol and dynamic sections to the scanners,
 * which write into one shared PlugInFileInfo. File ranges pass the bounds test in ReadAt before a
 * byte is read. A section the scanners can't use leaves its fields at their defaults and does not
 * fail the inspection, so a caller has to look at the fields as well as the result.
 */
#include "routerhub/PlugInFile.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <platform/Bytes.h>
#include <routerhub/PlugInMarker.h>

namespace routerhub {
namespace {

// Sizes past these are no plug-in of ours; refusing them keeps a hostile file from
// making us read gigabytes.
constexpr uint64_t kMaxFileSize = 512ull << 20;
constexpr uint64_t kMaxNoteSection = 64u << 10;
constexpr uint64_t kMaxSymbolSection = 64ull << 20;
constexpr size_t kMaxNeeded = 256;
constexpr size_t kMaxDynString = 4096;

#if defined(__x86_64__)
constexpr uint16_t kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kHostMachine = EM_AARCH64;
#else
constexpr uint16_t kHostMachine = EM_NONE;  // not checked
#endif

// Fills out with exactly size bytes or returns false. The bounds test subtracts because offset +
// size could wrap: with fileSize 100, offset 90 and size 20, 20 > 10 is refused. The buffer is
// allocated after that test, so it can't be larger than the file.
bool ReadAt(int fd, uint64_t offset, uint64_t size, uint64_t fileSize, std::vector<uint8_t>& out) {
  if (offset > fileSize || size > fileSize - offset) return false;
  out.assign(static_cast<size_t>(size), 0);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size fstat gave, as when it is cut short meanwhile;
    // without this return the loop would never finish.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The parts of a section header kept for the scanners. For symbol and dynamic sections, link is
// the index, in this same table, of the string table their name offsets point into.
struct Section {
  uint32_t name = 0;
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
  uint64_t entSize = 0;
};

void ScanNotes(const std::vector<uint8_t>& bytes, PlugInFileInfo& info) {
  plat::ByteReader r(bytes);
  while (r.remaining() >= 12) {
    uint32_t nameSize = r.u32();
    uint32_t descSize = r.u32();
    uint32_t type = r.u32();
    // Each part is padded to a multiple of 4: 7 becomes 8, 12 stays 12. Widening to size_t first
    // keeps a size near the 32-bit limit from wrapping to 0 on a 64-bit host.
    size_t namePadded = (static_cast<size_t>(nameSize) + 3) & ~size_t{3};
    size_t descPadded = (static_cast<size_t>(descSize) + 3) & ~size_t{3};
    size_t nameAt = r.pos();
    if (!r.skip(namePadded)) return;
    size_t descAt = r.pos();
    if (!r.skip(descPadded)) return;
    // The reader already stands behind this note, so continue moves on to the next one. The name
    // size counts the NUL, 7 for our name, and has to match before memcmp reads that many bytes.
    if (type != kPlugInNoteType || nameSize != sizeof kPlugInNoteName || descSize < 12) continue;
    if (std::memcmp(bytes.data() + nameAt, kPlugInNoteName, sizeof kPlugInNoteName) != 0) continue;
    plat::ByteReader d(bytes.data() + descAt, descSize);
    info.hasMarker = true;
    info.fileType = d.u32();
    info.fileFlags = d.u32();
    info.interfaceVersion = d.u32();
    return;
  }
}

void ScanSymbols(int fd, uint64_t fileSize, const std::vector<Section>& sections, const Section& symtab,
                 PlugInFileInfo& info) {
  // link comes from the file, so it is tested here before it serves as an index.
  if (symtab.entSize != sizeof(Elf64_Sym) || symtab.size > kMaxSymbolSection || symtab.link >= sections.size()) return;
  const Section& strtab = sections[symtab.link];
  if (strtab.type != SHT_STRTAB || strtab.size > kMaxSymbolSection) return;
  std::vector<uint8_t> syms, strs;
  if (!ReadAt(fd, symtab.offset, symtab.size, fileSize, syms) || !ReadAt(fd, strtab.offset, strtab.size, fileSize, strs))
    return;
  static constexpr char kName[] = "CreateConnect";
  plat::ByteReader r(syms);
  while (r.remaining() >= sizeof(Elf64_Sym)) {
    // These reads follow Elf64_Sym field by field, 4+1+1+2+8+8 = 24 bytes. Unused fields are read
    // too, ahead of any continue, or the next round would start inside a symbol.
    uint32_t nameAt = r.u32();
    uint8_t symInfo = r.u8();
    r.u8();  // st_other
    uint16_t shndx = r.u16();
    r.u64();  // st_value
    r.u64();  // st_size
    // SHN_UNDEF marks a symbol the file imports; only one it defines itself counts as an export.
    if (shndx == SHN_UNDEF || ELF64_ST_TYPE(symInfo) != STT_FUNC) continue;
    uint8_t bind = ELF64_ST_BIND(symInfo);
    if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
    // sizeof kName is 14 with the NUL. Comparing the NUL as well rejects longer names such as
    // CreateConnectEx.
    if (nameAt >= strs.size() || strs.size() - nameAt < sizeof kName) continue;
    if (std::memcmp(strs.data() + nameAt, kName, sizeof kName) == 0) {
      info.exportsCreateConnect = true;
      return;
    }
  }
}

// The NUL-terminated text at offset of a string table; false when it runs off the end.
bool StringAt(const std::vector<uint8_t>& strs, uint64_t offset, std::string& out) {
  if (offset >= strs.size()) return false;
  const uint8_t* begin = strs.data() + offset;
  // The extra byte is for the NUL: a text of 4096 characters passes, one of 4097 is refused.
  size_t room = std::min<size_t>(strs.size() - static_cast<size_t>(offset), kMaxDynString + 1);
  const void* end = std::memchr(begin, 0, room);
  if (end == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(begin), static_cast<const uint8_t*>(end) - begin);
  return true;
}

void ScanDynamic(int fd, uint64_t fileSize, const std::vector<Section>& sections, const Section& dynamic,
                 PlugInFileInfo& info) {
  if (dynamic.entSize != sizeof(Elf64_Dyn) || dynamic.size > kMaxSymbolSection || dynamic.link >= sections.size())
    return;
  const Section& strtab = sections[dynamic.link];
  if (strtab.type != SHT_STRTAB || strtab.size > kMaxSymbolSection) return;
  std::vector<uint8_t> dyn, strs;
  if (!ReadAt(fd, dynamic.offset, dynamic.size, fileSize, dyn) || !ReadAt(fd, strtab.offset, strtab.size, fileSize, strs))
    return;
  plat::ByteReader r(dyn);
  // UINT64_MAX means the tag was not seen. StringAt refuses it as past the table's end, so the
  // lookups after the loop need no separate flags.
  uint64_t runPath = UINT64_MAX, rpath = UINT64_MAX;
  while (r.remaining() >= sizeof(Elf64_Dyn)) {
    uint64_t tag = r.u64();
    uint64_t value = r.u64();
    if (tag == DT_NULL) break;
    std::string text;
    if (tag == DT_NEEDED && info.needed.size() < kMaxNeeded && StringAt(strs, value, text))
      info.needed.push_back(std::move(text));
    else if (tag == DT_RUNPATH)
      runPath = value;
    else if (tag == DT_RPATH)
      rpath = value;
  }
  // RUNPATH wins over the older RPATH, as the dynamic loader has it.
  if (!StringAt(strs, runPath, info.runPath)) StringAt(strs, rpath, info.runPath);
}

// Writers other than the owner: others never; the group only when it is root's.
bool WritersAreSafe(const struct stat& st, std::string& why) {
  if ((st.st_mode & S_IWOTH) != 0) {
    why = "writable by others";
    return false;
  }
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) {
    why = "writable by its group";
    return false;
  }
  return true;
}

}  // namespace

// Resets info first, so a reused struct keeps no old findings. True means the header and section
// table were readable; a missing marker or export is left to the caller to judge.
bool InspectPlugInFile(int fd, PlugInFileInfo& info, std::string& why) {
  info = PlugInFileInfo{};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  if (fileSize > kMaxFileSize) {
    why = "file too large";
    return false;
  }
  std::vector<uint8_t> head;
  if (!ReadAt(fd, 0, sizeof(Elf64_Ehdr), fileSize, head) || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0) {
    why = "not an ELF file";
    return false;
  }
  plat::ByteReader h(head);
  h.seek(EI_CLASS);
  uint8_t elfClass = h.u8();
  uint8_t elfData = h.u8();
  // The fixed header offsets used below hold for the 64-bit layout only.
  if (elfClass != ELFCLASS64 || elfData != ELFDATA2LSB) {
    why = "ELF class or byte order of another machine";
    return false;
  }
  h.seek(16);
  uint16_t type = h.u16();
  uint16_t machine = h.u16();
  h.seek(0x28);
  uint64_t shOff = h.u64();
  h.seek(0x3a);
  uint16_t shEntSize = h.u16();
  uint16_t shNum = h.u16();
  // ET_DYN also covers position-independent programs, so passing here does not prove a library;
  // the marker's fileType makes that distinction.
  if (type != ET_DYN || (kHostMachine != EM_NONE && machine != kHostMachine)) {
    why = "not a shared library for this machine";
    return false;
  }
  if (shEntSize != sizeof(Elf64_Shdr) || shNum == 0) {
    why = "no section table";
    return false;
  }
  std::vector<uint8_t> table;
  if (!ReadAt(fd, shOff, uint64_t{shEntSize} * shNum, fileSize, table)) {
    why = "section table outside the file";
    return false;
  }
  info.isSharedObject = true;
  std::vector<Section> sections;
  sections.reserve(shNum);
  plat::ByteReader t(table);
  for (uint16_t i = 0; i < shNum; ++i) {
    Section s;
    s.name = t.u32();
    s.type = t.u32();
    t.u64();  // flags
    t.u64();  // addr
    s.offset = t.u64();
    s.size = t.u64();
    s.link = t.u32();
    t.u32();  // info
    t.u64();  // addralign
    s.entSize = t.u64();
    sections.push_back(s);
  }
  // The first section that yields a result wins: once its fields are filled, later sections of the
  // same type are skipped.
  for (const Section& s : sections) {
    if (s.type == SHT_NOTE && !info.hasMarker && s.size <= kMaxNoteSection) {
      std::vector<uint8_t> notes;
      if (ReadAt(fd, s.offset, s.size, fileSize, notes)) ScanNotes(notes, info);
    } else if (s.type == SHT_DYNSYM && !info.exportsCreateConnect) {
      ScanSymbols(fd, fileSize, sections, s, info);
    } else if (s.type == SHT_DYNAMIC && info.needed.empty() && info.runPath.empty()) {
      ScanDynamic(fd, fileSize, sections, s, info);
    }
  }
  return true;
}

// Asks the open descriptor, not a path, so the answer is about the very file that is open even if
// its name is given to another one.
bool CheckPlugInOwner(int fd, std::string& why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    why = "owned by another user";
    return false;
  }
  return WritersAreSafe(st, why);
}

bool CheckPlugInFolder(int fd, std::string& why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = "not a folder";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    why = "owned by another user";
    return false;
  }
  return WritersAreSafe(st, why);
}

}  // namespace routerhub
