/*
 * Turns queued play records into comma-separated lines in day files and renames the files of past
 * days. PushPopMessage only queues; the poll thread, through PollHandler, runs Step, which drains
 * the queue into the files and then closes old ones. The destructor stops the thread and writes
 * what is still queued. m_lock guards the queue and is held only briefly, while m_fileLock covers
 * the file work; where both are needed, m_fileLock is taken first.
 */
#include "mediasync/PopExcuter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <hostkit/RegHandler.h>
#include <platform/DebugOut.h>
#include <platform/Paths.h>
#include <platform/Text.h>

namespace mediasync {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRegKey = "Software\\DRAVIK\\Lumetra-e_Ostrel\\Player";
constexpr const char* kRegValue = "ConfigMainPath";
constexpr const char* kDefaultBase = "D:\\Lumetra";
constexpr const char* kFolderName = "ProofOfPlay";
constexpr const char* kPrefix = "EXT_TLL";

// The defaults stand for a time that could not be converted. They print as "0-00-00 -1:-1:-1",
// which no real time does.
struct LocalParts {
  int year = 0, month = 0, day = 0, hour = -1, minute = -1, second = -1;
};

LocalParts Local(int64_t t) {
  LocalParts p;
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  // The reentrant form fills a local struct, so other threads that convert times can't overwrite
  // the result.
  if (localtime_r(&tt, &tm) == nullptr) return p;
  p.year = tm.tm_year + 1900;
  p.month = tm.tm_mon + 1;
  p.day = tm.tm_mday;
  p.hour = tm.tm_hour;
  p.minute = tm.tm_min;
  p.second = tm.tm_sec;
  return p;
}

std::string NoComma(std::string s) {
  for (char& c : s)
    if (c == ',') c = ' ';
  return s;
}

// The digits at [pos, pos + n) of name as a number; anything else there reads as 0.
int DigitsAt(const std::string& name, size_t pos, size_t n) {
  if (name.size() < pos + n) return 0;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    v = v * 10 + (name[i] - '0');
  }
  return v;
}

}  // namespace

// Fractions are cut, not rounded. 3,725,678 ms gives 3725 s and 67 hundredths, then 62 min and 5
// s, then 1 h and 2 min: "01:02:05.67". Hours aren't wrapped at 24.
std::string FormatDuration(uint32_t ms) {
  uint32_t sec = ms / 1000;
  uint32_t hund = (ms % 1000) / 10;
  uint32_t min = sec / 60;
  sec %= 60;
  uint32_t hours = min / 60;
  min %= 60;
  char b[48];
  std::snprintf(b, sizeof b, "%02u:%02u:%02u.%02u", hours, min, sec, hund);
  return b;
}

// The order of the calls is the column order of the file. The two times and the numbers are added
// directly because they can't contain a comma.
std::string FormatPopLine(const PopMessage& m) {
  LocalParts s = Local(m.startTime);
  LocalParts e = Local(m.endTime);
  char t1[64], t2[64];
  std::snprintf(t1, sizeof t1, "%d-%02d-%02d %02d:%02d:%02d", s.year, s.month, s.day, s.hour, s.minute, s.second);
  std::snprintf(t2, sizeof t2, "%d-%02d-%02d %02d:%02d:%02d", e.year, e.month, e.day, e.hour, e.minute, e.second);
  std::string l;
  auto add = [&](const std::string& f) {
    l += NoComma(f);
    l += ',';
  };
  add(m.kind);
  add(m.contentName);
  add(m.fileName);
  add(m.hostName);
  l += t1;
  l += ',';
  l += t2;
  l += ',';
  add(m.contentId);
  add(m.fileId);
  add(m.localAddress);
  l += std::to_string(m.sceneIndex) + "," + std::to_string(m.mediaContentsId) + "," + std::to_string(m.syncGroup) +
       "," + std::to_string(m.monitors) + ",";
  add(m.duration);
  // The last field ends the line without a comma, since one more would make a sixteenth, empty
  // field.
  l += NoComma(m.macText);
  l += "\r\n";
  return l;
}

// A play that runs from 23:59 to 00:01 goes into the file of the day on which it ended.
std::string PopDayFileName(const PopMessage& m) {
  LocalParts e = Local(m.endTime);
  char b[64];
  std::snprintf(b, sizeof b, "%s_%d-%02d-%02d_", kPrefix, e.year, e.month, e.day);
  return std::string(b) + m.macText + ".dat";
}

fs::path PopExcuter::DefaultFolder() {
  RegHandler reg;
  std::string base;
  unsigned long len = 0;
  // An unreadable or empty value, or one longer than 259 UTF-16 units, falls back to the default
  // base.
  if (!reg.GetStringValue(HKEY_LOCAL_MACHINE, kRegKey, kRegValue, &base, &len) || base.empty() ||
      plat::Utf16Units(base) > 259) {
    plat::DebugOut("Failed to read Reg!! Set path as default..\n");
    base = kDefaultBase;
  }
  return plat::MapWindowsPath(base) / kFolderName;
}

PopExcuter::PopExcuter(fs::path folder, Clock clock, int pollMs) : m_folder(std::move(folder)), m_clock(std::move(clock)) {
  if (!m_clock) m_clock = [] { return static_cast<int64_t>(::time(nullptr)); };
  // Without the folder every record would be lost.
  std::error_code ec;
  fs::create_directories(m_folder, ec);
  if (ec) plat::DebugPrintf("=POP Msg= can't create folder %s: %s\n", m_folder.c_str(), ec.message().c_str());
  // The thread starts last because its first step already uses the folder and the clock. With a
  // period of 0 or less there is no thread, and Step has to be called directly.
  if (pollMs > 0) {
    m_thread = std::make_unique<PollThread>();
    m_thread->SetPollingTime(pollMs);
    if (!m_thread->Start(this)) m_thread.reset();
  }
}

PopExcuter::~PopExcuter() {
  // The thread is stopped before m_fileLock is taken, as its Step needs the same lock.
  if (m_thread) m_thread->Stop();
  m_thread.reset();
  std::lock_guard<std::mutex> f(m_fileLock);
  for (;;) {
    std::unique_ptr<PopMessage> m;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_queue.empty()) break;
      m = std::move(m_queue.front());
      m_queue.pop_front();
    }
    // Flushed to disk, unlike the writes in Step, as no later step follows.
    WritePopMessage(*m, true);
  }
}

void PopExcuter::PushPopMessage(std::unique_ptr<PopMessage> m) {
  if (!m) return;
  std::lock_guard<std::mutex> g(m_lock);
  // Needs only m_lock, so a caller doesn't wait while Step writes to the disk.
  m_queue.push_back(std::move(m));
}

size_t PopExcuter::Queued() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_queue.size();
}

uint32_t PopExcuter::PollHandler() {
  Step();
  return 0;
}

void PopExcuter::Step() {
  std::lock_guard<std::mutex> f(m_fileLock);
  // The count is taken once. Records pushed during this step wait for the next one, so a busy
  // producer can't keep the loop running.
  size_t n = Queued();
  for (size_t i = 0; i < n; ++i) {
    std::unique_ptr<PopMessage> m;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_queue.empty()) break;
      m = std::move(m_queue.front());
      m_queue.pop_front();
    }
    WritePopMessage(*m, false);
  }
  // Runs after the queue is written, so that a record that ended before midnight still reaches its
  // day file before the rename.
  CloseOldFiles();
}

bool PopExcuter::WritePopMessage(const PopMessage& m, bool flush) {
  std::vector<uint8_t> bytes = plat::Utf8ToUtf16Le(FormatPopLine(m));
  fs::path file = m_folder / PopDayFileName(m);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    // A signal that interrupts the write before any byte was taken is no failure; the same bytes
    // are tried again.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      plat::DebugPrintf("=POP Msg= Writing POP message fail.. Error Code : %d \n", errno);
      ::close(fd);
      return false;
    }
    // A write may take only part of the line, so the loop goes on from the first byte not yet
    // written.
    off += static_cast<size_t>(w);
  }
  if (flush) ::fsync(fd);
  ::close(fd);
  return true;
}

void PopExcuter::CloseOldFiles() {
  LocalParts today = Local(m_clock());
  // Year, month and day form one number that sorts like the date: 2031-04-09 gives 20310409. If
  // the local time can't be had, the key is 0 and no file is closed.
  long todayKey = today.year * 10000L + today.month * 100L + today.day;
  std::error_code ec;
  for (fs::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".dat" || !it->is_regular_file(ec)) continue;
    std::string name = p.filename().string();
    // The offsets follow from PopDayFileName: "EXT_TLL_" fills 0 to 7, the year starts at 8, the
    // month at 13 and the day at 16. A ".dat" name without digits there gets key 0 and counts as
    // old.
    long key = DigitsAt(name, 8, 4) * 10000L + DigitsAt(name, 13, 2) * 100L + DigitsAt(name, 16, 2);
    if (key >= todayKey) continue;
    fs::path to = p;
    to.replace_extension(".csv");
    // Never over a closed file of the same name: the move is retried next step.
    std::error_code e2;
    if (fs::exists(to, e2)) continue;
    // An error is ignored on purpose: the file keeps its ".dat" name and the next step finds it
    // again.
    fs::rename(p, to, e2);
  }
}

}  // namespace mediasync
