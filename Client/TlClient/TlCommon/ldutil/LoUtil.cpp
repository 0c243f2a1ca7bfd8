/*
 * Keeps settings and status values as name=value lines in text files that several processes share.
 * The typed accessors of the singletons turn numbers and lists into strings and go through the Get
 * and Set of their store. Both take the process mutex first and the file lock second, and Set
 * rewrites the whole file under that one exclusive lock. The rest creates folders and passes the
 * log settings on to the logger.
 */
#include "ldutil/LoUtil.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <platform/FileWrite.h>
#include <platform/Paths.h>

#include "ldutil/LdLogWriter.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_storeLock;  // one writer of this process at a time; the file lock keeps out others
std::atomic<bool> g_makeDump{false};

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A value stays on its line: line breaks become blanks.
std::string OneLine(std::string_view v) {
  std::string s(v);
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// Holds the store folder's lock file: shared for reads, exclusive for writes.
class FileLock {
 public:
  // The lock sits on a file of its own because Set replaces the data file by a rename; a lock on
  // the data file would stay with the replaced one. It ends when m_fd closes the descriptor. The
  // folder is created first, since open does not create it.
  explicit FileLock(bool exclusive) : m_fd(-1) {
    std::error_code ec;
    fs::create_directories(LoStoreFolder(), ec);
    m_fd.fd = ::open((LoStoreFolder() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (m_fd.fd >= 0)
      while (::flock(m_fd.fd, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
  }

 private:
  Fd m_fd;
};

}  // namespace

fs::path LoStoreFolder() { return plat::DataRoot() / "LoUtil"; }

fs::path LoStore::File() const { return LoStoreFolder() / m_fileName; }

// The caller must hold the store's locks. A file that cannot be opened yields an empty map, and of
// two lines with the same name the last one counts.
std::map<std::string, std::string> LoStore::ReadLocked() const {
  std::map<std::string, std::string> values;
  std::ifstream in(File());
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so a value may contain more of them: "a=b=c" gives the name "a" and
    // the value "b=c". Lines without a name or without '=' are skipped.
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// An absent name gives nullopt, which callers can tell from a stored empty value.
std::optional<std::string> LoStore::Get(std::string_view name) const {
  std::lock_guard<std::mutex> g(g_storeLock);
  FileLock lock(false);
  auto values = ReadLocked();
  auto it = values.find(std::string(name));
  if (it == values.end()) return std::nullopt;
  return it->second;
}

bool LoStore::Set(std::string_view name, std::string_view value) {
  // A name with '=' or a line break could not be read back as the same name, and ReadLocked skips
  // an empty one.
  if (name.empty() || name.find_first_of("=\r\n") != std::string_view::npos) return false;
  std::lock_guard<std::mutex> g(g_storeLock);
  FileLock lock(true);
  // Read, change and write back happen under the one exclusive lock, so a value set by another
  // process in between is not lost.
  auto values = ReadLocked();
  values[std::string(name)] = OneLine(value);
  std::string text;
  for (const auto& [k, v] : values) text += k + "=" + v + "\n";
  // The new text goes to a temporary file in the same folder, so the rename stays within one file
  // system and replaces the old file in one step.
  fs::path file = File();
  fs::path tmp = file;
  tmp += ".tmp";
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (out.fd < 0) return false;
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (!plat::WriteAll(out.fd, text) || ::fsync(out.fd) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  plat::SyncFolder(file.parent_path());
  return true;
}

// Created on the first call and shared from then on; the argument has no effect.
LoCConfig* LoCConfig::GetInstance(int) {
  static LoCConfig instance;
  return &instance;
}

// Takes the leading number of the value: "12ab" gives 12, while "ab", an empty value or a missing
// one gives def.
long LoCConfig::GetLong(std::string_view name, long def) {
  std::optional<std::string> v = m_store.Get(name);
  if (!v || v->empty()) return def;
  char* end = nullptr;
  long n = std::strtol(v->c_str(), &end, 10);
  return end == v->c_str() ? def : n;
}

// The default of -1 lets a caller tell a mode that was never stored from a stored 0.
long LoCConfig::GetAMSMode() { return GetLong("AMSMode", -1); }
void LoCConfig::SetAMSMode(long mode) { m_store.Set("AMSMode", std::to_string(mode)); }
void LoCConfig::SetAMSAttTime(long ms) { m_store.Set("AMSAttTime", std::to_string(ms)); }
long LoCConfig::GetAMSShow() { return GetLong("AMSShow", 0); }
long LoCConfig::GetAMSShowGender() { return GetLong("AMSShowGender", 0); }
long LoCConfig::GetAMSLimit() { return GetLong("AMSLimit", 0); }
void LoCConfig::SetAMSCam(int found) { m_store.Set("AMSCam", found != 0 ? "1" : "0"); }
bool LoCConfig::IsMakeDump() { return GetLong("MakeDump", 0) != 0; }

// A missing and an empty value both lead to the POP folder under the data root, so the result is
// always true.
bool LoCConfig::GetPopPath(std::string& folder) {
  std::optional<std::string> v = m_store.Get("PopPath");
  folder = v && !v->empty() ? plat::MapWindowsPath(*v).string() : (plat::DataRoot() / "POP").string();
  return true;
}

unsigned long LoCConfig::GetModuleType() { return static_cast<unsigned long>(GetLong("ModuleType", 0)); }

// True means that a value is stored, even an empty one.
bool LoCConfig::GetTotalVersion(std::string& version) {
  std::optional<std::string> v = m_store.Get("TotalVersion");
  version = v ? *v : std::string();
  return v.has_value();
}

void LoCConfig::Set3rdDevVer(std::string_view version) { m_store.Set("3rdDevVer", version); }

std::string LoCConfig::GetCurrScheFilePath() {
  std::optional<std::string> v = m_store.Get("CurrScheFilePath");
  return v ? *v : std::string();
}

bool LoCConfig::GetRepositoryDir(std::string& folder) {
  std::optional<std::string> v = m_store.Get("RepositoryDir");
  // The default is a Windows path too, so it passes through the same mapping as a stored one.
  folder = plat::MapWindowsPath(v && !v->empty() ? *v : std::string("D:\\Repository")).string();
  return true;
}

void LoCConfig::SetTLAllSN(std::string_view text) { m_store.Set("TLAllSN", text); }
void LoCConfig::SetTLType(std::string_view text) { m_store.Set("TLType", text); }
void LoCConfig::SetTLBoundary(std::string_view text) { m_store.Set("TLBoundary", text); }
void LoCConfig::SetTLArray(std::string_view text) { m_store.Set("TLArray", text); }
void LoCConfig::SetTLiSPlayer(std::string_view text) { m_store.Set("TLiSPlayer", text); }
void LoCConfig::SetTLCount(unsigned long count) { m_store.Set("TLCount", std::to_string(count)); }

void LoOptionData::SetGetBuffer(int count) {
  std::lock_guard<std::mutex> g(m_lock);
  // At least one block, which keeps BufferChars at 1024 or more and the subtraction in
  // SetTLResponse from wrapping below zero.
  m_blocks = count < 1 ? 1 : count;
}

size_t LoOptionData::BufferChars() const {
  std::lock_guard<std::mutex> g(m_lock);
  return static_cast<size_t>(m_blocks) * 1024;
}

LoPlayStatusData* LoPlayStatusData::GetInstance() {
  static LoPlayStatusData instance;
  return &instance;
}

std::string LoPlayStatusData::GetMessageId() {
  std::optional<std::string> v = m_store.Get("MessageId");
  return v ? *v : std::string();
}

void LoPlayStatusData::SetProgramScreenCnt(int count) { m_store.Set("ProgramScreenCnt", std::to_string(count)); }

void LoPlayStatusData::SetProgramFrameCnt(std::string_view screen, std::string_view count) {
  // Both values share one entry, so each call replaces the pair stored before, whichever screen it
  // was for.
  m_store.Set("ProgramFrameCnt", std::string(screen) + "," + std::string(count));
}

void LoPlayStatusData::SetProgramFrameCID(std::string_view contentId, int screen, int frame) {
  m_store.Set("ProgramFrameCID", std::string(contentId) + "," + std::to_string(screen) + "," + std::to_string(frame));
}

LoUpdateStatusData* LoUpdateStatusData::GetInstance() {
  static LoUpdateStatusData instance;
  return &instance;
}

void LoUpdateStatusData::SetTLResponse(std::string_view text) {
  // One less than the buffer size: 1023 bytes with one block. If a three-byte character starts at
  // byte 1022, the cut first falls inside it at 1023, moves back to 1022 and leaves the whole
  // character out.
  size_t room = BufferChars() - 1;
  if (text.size() > room) {
    // Cut on a character boundary of the UTF-8 text.
    size_t n = room;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text = text.substr(0, n);
  }
  m_store.Set("TLResponse", text);
}

bool LoCreateDirectory(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  // Asks whether the folder exists now, because create_directories also returns false when it was
  // already there.
  return fs::is_directory(path, ec);
}

void SetLogConfig(int logOn, int level, bool makeDump) {
  g_makeDump.store(makeDump);
  // Zero for logOn silences the logger whatever the level. With logging on, a level of 0 or less
  // leaves the current one in place.
  if (logOn == 0) LdLoggerNew::GetInstance().SetLogLevel(LDLOG_LEVEL_NONE, 0);
  else if (level > 0) LdLoggerNew::GetInstance().SetLogLevel(level, 0);
}
