/*
 * Turns a fatal signal into a log file, then lets the same signal end the process.
 * InstallCrashHandlers does beforehand what a handler cannot do: it settles the folder and names,
 * tabulates the time zone offsets, loads the unwinder and registers OnFault last. On a fault
 * OnFault maps the signal to a code, has the shared g_tracer walk the stack, builds the text in
 * g_text, widens it into g_wide and writes it out, or sends it to stderr when no file can be made.
 * The static buffers have no lock; g_busy admits one thread to them. Outside sanitizer builds, the
 * pthread_create wrapper gives later threads their alternate stack.
 */
#include "crashtrace/ExceptionTracer.h"

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include <hostkit/RegHandler.h>
#include <platform/DebugOut.h>
#include <platform/Paths.h>

namespace {

struct CodeName {
  uint32_t code;
  const char* name;
};

// kLanguageException has no row here, so NameOf returns null for it and an abort is reported as
// "Unknown Exception...".
constexpr CodeName kNames[] = {
    {ExceptionTracer::kAccessViolation, "EXCEPTION_ACCESS_VIOLATION"},
    {ExceptionTracer::kDatatypeMisalignment, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {ExceptionTracer::kBreakpoint, "EXCEPTION_BREAKPOINT"},
    {ExceptionTracer::kSingleStep, "EXCEPTION_SINGLE_STEP"},
    {ExceptionTracer::kArrayBoundsExceeded, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {ExceptionTracer::kFltDenormalOperand, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {ExceptionTracer::kFltDivideByZero, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {ExceptionTracer::kFltInexactResult, "EXCEPTION_FLT_INEXACT_RESULT"},
    {ExceptionTracer::kFltInvalidOperation, "EXCEPTION_FLT_INVALID_OPERATION"},
    {ExceptionTracer::kFltOverflow, "EXCEPTION_FLT_OVERFLOW"},
    {ExceptionTracer::kFltStackCheck, "EXCEPTION_FLT_STACK_CHECK"},
    {ExceptionTracer::kFltUnderflow, "EXCEPTION_FLT_UNDERFLOW"},
    {ExceptionTracer::kIntDivideByZero, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {ExceptionTracer::kIntOverflow, "EXCEPTION_INT_OVERFLOW"},
    {ExceptionTracer::kPrivInstruction, "EXCEPTION_PRIV_INSTRUCTION"},
    {ExceptionTracer::kInPageError, "EXCEPTION_IN_PAGE_ERROR"},
    {ExceptionTracer::kIllegalInstruction, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {ExceptionTracer::kNoncontinuable, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {ExceptionTracer::kStackOverflow, "EXCEPTION_STACK_OVERFLOW"},
    {ExceptionTracer::kInvalidDisposition, "EXCEPTION_INVALID_DISPOSITION"},
    {ExceptionTracer::kGuardPage, "EXCEPTION_GUARD_PAGE"},
    {ExceptionTracer::kInvalidHandle, "EXCEPTION_INVALID_HANDLE"},
};

// A bounded writer into a fixed buffer: usable inside a signal handler.
class Out {
 public:
  Out(char* buf, size_t size) : buf_(buf), size_(size) {
    if (size_ > 0) buf_[0] = '\0';
  }
  void Str(const char* s) {
    while (s != nullptr && *s != '\0') Ch(*s++);
  }
  void Ch(char c) {
    // One byte is kept back for the terminator, so the text is a valid C string after each
    // character. What does not fit is dropped silently, and a size of 0 writes nothing.
    if (len_ + 1 < size_) {
      buf_[len_++] = c;
      buf_[len_] = '\0';
    }
  }
  // width is the least number of digits, filled with zeros; the sign is not counted. Dec(7, 2)
  // gives "07" and Dec(-5, 2) gives "-05".
  void Dec(long long v, int width = 0) {
    char tmp[24];
    int n = 0;
    bool neg = v < 0;
    // Negating in unsigned arithmetic keeps the smallest long long defined, which has no positive
    // counterpart in its own type.
    unsigned long long u = neg ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0 && n < 23);
    if (neg) Ch('-');
    for (int i = n; i < width; ++i) Ch('0');
    while (n > 0) Ch(tmp[--n]);
  }
  void Hex(unsigned long long v) {
    char tmp[20];
    int n = 0;
    do {
      // Digits come out lowest first and are replayed backwards below. 64 bits need at most 16 of
      // them, so tmp is large enough; zero still gives one digit.
      tmp[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0 && n < 19);
    while (n > 0) Ch(tmp[--n]);
  }
  size_t Len() const { return len_; }

 private:
  char* buf_;
  size_t size_;
  size_t len_ = 0;
};

// Cuts src to size - 1 bytes and ends it with a zero. size must be at least 1, since size - 1
// would wrap around at 0.
void CopyText(char* dst, size_t size, std::string_view src) {
  size_t n = src.size() < size - 1 ? src.size() : size - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// What the handler needs, made ready at install time.
constexpr size_t kPathChars = 1024;
char g_folder[kPathChars];   // ends in '/'
char g_program[128];
char g_exePath[kPathChars];  // the program's file, for its own frames
// Seconds east of UTC: the offset at install time, then each change (daylight saving) of
// the years ahead, worked out while the time zone may still be read.
constexpr int kMaxOffsetChanges = 64;
// From the second at onwards, offset applies until the next entry. The entries lie in rising order
// of at, which the lookup relies on.
struct OffsetChange {
  long long at;
  long offset;
};
long g_utcOffset = 0;
OffsetChange g_offsetChanges[kMaxOffsetChanges];
int g_offsetChangeCount = 0;
// Set by the first thread to enter OnFault and not cleared again, because the process ends after
// that report.
std::atomic<int> g_busy{0};
// Stored with release once g_stackKey exists, so a thread that reads true with acquire may use the
// key.
std::atomic<bool> g_installed{false};
ExceptionTracer g_tracer;
// Static, so the handler needs neither the heap nor much stack. A full report has 20 frames of at
// most 511 and 255 characters plus labels, under 20,000 bytes, and so fits.
char g_text[64 * 1024];
uint16_t g_wide[64 * 1024];
constexpr size_t kAltStackBytes = 256 * 1024;
thread_local void* t_altStack = nullptr;
pthread_key_t g_stackKey;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};

// A write may take only part of the data or be interrupted, so it goes on from where it stopped.
// On another error the rest is dropped, as the handler has nowhere to report it.
void WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Calendar date of a day count since 1970-01-01 (no locale, no locks).
void CivilFromDays(long long z, int& y, int& m, int& d) {
  // Moves day 0 to 1 March of year 0. With years starting in March the leap day comes last, so
  // month lengths follow one formula. An era is 400 years, or 146097 days. Day 0 becomes 719468:
  // era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1, month 1, and 1969 + 1 = 1970.
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long yy = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so they get one year added.
  y = static_cast<int>(yy + (m <= 2 ? 1 : 0));
}

// UTF-8 to UTF-16LE units; bad bytes become U+FFFD.
size_t Widen(const char* s, size_t n, uint16_t* out, size_t cap) {
  size_t o = 0;
  size_t i = 0;
  // The longest output of one step is a surrogate pair, so room for two units is checked before
  // each step. A sequence never gives more units than it has bytes.
  while (i < n && o + 2 < cap) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    // A lead byte whose sequence runs past the end matches no branch below, so it becomes U+FFFD
    // and only that one byte is skipped.
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < n) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < n) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < n) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed. U+1F600 leaves 0xF600, whose upper bits 0x3D
      // give 0xD83D and lower ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      out[o++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
      out[o++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[o++] = static_cast<uint16_t>(cp);
    }
  }
  return o;
}

uintptr_t PcOf(void* uc) {
  auto* ctx = static_cast<ucontext_t*>(uc);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(ctx->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(ctx->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(ctx->uc_mcontext.pc);
#else
  (void)ctx;
  return 0;
#endif
}

// The 0 returned for other processors makes CodeOfSignal skip its stack overflow test.
uintptr_t SpOf(void* uc) {
  auto* ctx = static_cast<ucontext_t*>(uc);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(ctx->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(ctx->uc_mcontext.gregs[REG_ESP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(ctx->uc_mcontext.sp);
#else
  (void)ctx;
  return 0;
#endif
}

// The dynamic symbol of a module that holds pc, read from the module's own tables in
// memory (no loader lock, no allocation): what dladdr finds, but safe in the handler.
struct SymbolHit {
  const char* module = nullptr;
  const char* name = nullptr;
  uintptr_t address = 0;
  uintptr_t base = 0;
};

// The dynamic section holds no symbol count, so it comes from a hash table. The second word of the
// older table is the number of chain entries, equal to the number of symbols. The GNU table has no
// such field: the highest chain start is found and followed to its end. With neither table the
// answer is 0 and no symbol is searched.
size_t SymbolCount(const ElfW(Word)* hash, const uint32_t* gnu) {
  if (hash != nullptr) return hash[1];
  if (gnu == nullptr) return 0;
  const uint32_t buckets = gnu[0], offset = gnu[1], bloomWords = gnu[2];
  // The buckets follow four header words and the bloom filter, whose words are address-sized: two
  // 32-bit words each on a 64-bit build.
  const uint32_t* bucket = gnu + 4 + bloomWords * (sizeof(ElfW(Addr)) / 4);
  const uint32_t* chain = bucket + buckets;
  uint32_t last = 0;
  for (uint32_t i = 0; i < buckets; ++i)
    if (bucket[i] > last) last = bucket[i];
  // Symbols below offset are not hashed. If no bucket points past them, they are the whole table.
  // Otherwise a set low bit marks the end of a chain: with offset 1, last 5, chain[4] even and
  // chain[5] odd, last becomes 6 and the count 7.
  if (last < offset) return offset;
  while ((chain[last - offset] & 1u) == 0) ++last;
  return last + 1;
}

// False means no loaded module was found for pc. True with a null name means the module is known
// but no function symbol matches, and the caller then prints an offset from base. The strings
// point into the loader's memory or g_exePath and are not copied.
bool FindSymbol(uintptr_t pc, SymbolHit* hit) {
  dl_find_object fo{};
  if (::_dl_find_object(reinterpret_cast<void*>(pc), &fo) != 0 || fo.dlfo_link_map == nullptr) return false;
  const link_map* lm = fo.dlfo_link_map;
  // An executable linked at a fixed address has a load bias of 0; the start of its mapping then
  // serves as base.
  hit->base = lm->l_addr != 0 ? lm->l_addr : reinterpret_cast<uintptr_t>(fo.dlfo_map_start);
  // The loader leaves the main program's name empty, so the path saved at install time stands in.
  hit->module = (lm->l_name != nullptr && lm->l_name[0] != '\0') ? lm->l_name : g_exePath;
  const ElfW(Sym)* symtab = nullptr;
  const char* strtab = nullptr;
  const ElfW(Word)* hash = nullptr;
  const uint32_t* gnu = nullptr;
  // The loader relocates these entries in place for most modules; the rest hold offsets.
  auto at = [lm](ElfW(Addr) a) { return a < lm->l_addr ? a + lm->l_addr : a; };
  for (const ElfW(Dyn)* d = lm->l_ld; d != nullptr && d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
      case DT_STRTAB: strtab = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
      case DT_HASH: hash = reinterpret_cast<const ElfW(Word)*>(at(d->d_un.d_ptr)); break;
      case DT_GNU_HASH: gnu = reinterpret_cast<const uint32_t*>(at(d->d_un.d_ptr)); break;
      default: break;
    }
  }
  if (symtab == nullptr || strtab == nullptr) return true;
  const size_t n = SymbolCount(hash, gnu);
  uintptr_t best = 0;
  for (size_t i = 0; i < n; ++i) {
    const ElfW(Sym)& sym = symtab[i];
    // Imported symbols have no address here, and data symbols cannot contain code.
    if (sym.st_shndx == SHN_UNDEF || sym.st_value == 0 || ELF64_ST_TYPE(sym.st_info) != STT_FUNC) continue;
    const uintptr_t a = lm->l_addr + sym.st_value;
    if (a > pc || a < best) continue;
    // A symbol with a known size must cover pc, or code after it would be reported under its name.
    // One without a size is accepted, and the nearest start at or below pc wins.
    if (sym.st_size != 0 && pc >= a + sym.st_size) continue;
    best = a;
    hit->name = strtab + sym.st_name;
    hit->address = a;
  }
  return true;
}

// Runs on the alternate stack and uses only static or local buffers. The steps build on one
// another: the code goes into the heading and to Trace, and the frames Trace records are what
// GetReport prints.
void OnFault(int sig, siginfo_t* info, void* uc) {
  // One report per process: a second faulting thread waits for the first to end it.
  if (g_busy.exchange(1) != 0) {
    for (;;) ::pause();
  }
  uintptr_t pc = PcOf(uc);
  uint32_t code = ExceptionTracer::CodeOfSignal(sig, info, SpOf(uc));

  Out out(g_text, sizeof(g_text));
  out.Str("\n\n\nEXCEPTION OCCURRED ERR_CODE = 0x");
  out.Hex(code);
  out.Str(" , ERR_EIP = 0x");
  out.Hex(pc);
  out.Str(" \n\n");
  g_tracer.Trace(code, pc);
  size_t head = out.Len();
  // The report starts at the heading's terminator and overwrites it, so both form one string of
  // len bytes.
  size_t len = head + g_tracer.GetReport(g_text + head, sizeof(g_text) - head);

  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long t = static_cast<long long>(ts.tv_sec) + CrashLocalOffsetAt(ts.tv_sec);
  // Rounds down for times before 1970 too, which keeps sec within 0 to 86399. For t = -1 the day
  // is -1 and sec is 86399.
  long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  long long sec = t - days * 86400;
  int y = 0, mo = 0, d = 0;
  CivilFromDays(days, y, mo, d);
  // The longest name fits: 1023 characters of folder, 33 of prefix and time, and 127 of program
  // name come to 1183.
  char path[kPathChars + 256];
  Out p(path, sizeof(path));
  p.Str(g_folder);
  p.Str("ExceptionLog_");
  p.Dec(y, 4);
  p.Ch('-');
  p.Dec(mo, 2);
  p.Ch('-');
  p.Dec(d, 2);
  p.Ch('_');
  p.Dec(sec / 3600, 2);
  p.Ch('-');
  p.Dec(sec / 60 % 60, 2);
  p.Ch('-');
  p.Dec(sec % 60, 2);
  p.Ch('_');
  p.Str(g_program);

  // O_EXCL refuses an existing file, so a second crash in the same second cannot overwrite the
  // first log; its text goes to stderr instead.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd >= 0) {
    uint16_t* w = g_wide;
    // The byte order mark. Written low byte first like the units after it, it begins the file with
    // FF FE.
    w[0] = 0xFEFF;
    size_t units = 1 + Widen(g_text, len, w + 1, sizeof(g_wide) / sizeof(g_wide[0]) - 1);
    uint8_t le[512];
    size_t k = 0;
    for (size_t i = 0; i < units; ++i) {
      le[k++] = static_cast<uint8_t>(w[i] & 0xFF);
      le[k++] = static_cast<uint8_t>(w[i] >> 8);
      // Two bytes go in per unit and 512 is even, so k meets the size exactly. The remainder is
      // written after the loop.
      if (k == sizeof(le)) {
        WriteAll(fd, le, k);
        k = 0;
      }
    }
    WriteAll(fd, le, k);
    ::fsync(fd);
    ::close(fd);
  } else {
    char line[128];
    Out l(line, sizeof(line));
    l.Str(" ~~PLAYER~~ Can't create file (");
    l.Dec(errno);
    l.Str(")\n");
    WriteAll(2, line, l.Len());
    WriteAll(2, g_text, len);
    WriteAll(2, "\n", 1);
  }
  // The process ends by the signal itself, so a parent still sees why.
  struct sigaction dfl {};
  // The signal is blocked while its handler runs, so the raise below stays pending until the
  // return and then meets the default action set here.
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // A fault returns to the faulting instruction and meets the default action; a signal
  // sent by another process (or abort) has no such instruction, so it is sent again.
  if (sig == SIGABRT || sig == SIGTRAP || info == nullptr || info->si_code <= 0) ::raise(sig);
}

}  // namespace

ExceptionTracer::ExceptionTracer() {
#if defined(__x86_64__)
  m_machine = 0x8664;
#elif defined(__i386__)
  m_machine = 0x014C;
#endif
}

// Reads nothing but its arguments, so the handler can call it. info may be null, which counts as
// code 0; a signal not listed gives 0.
uint32_t ExceptionTracer::CodeOfSignal(int sig, const siginfo_t* info, uintptr_t stackPointer) {
  int code = info != nullptr ? info->si_code : 0;
  switch (sig) {
    case SIGSEGV: {
      if (info != nullptr && stackPointer != 0) {
        auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
        // The distance is taken in both directions, because a frame may touch memory below or
        // above the current stack pointer. The limit is 65536 bytes: a fault 8 bytes away is an
        // overflow, one at 0x1000 under a high stack is not.
        uintptr_t dist = addr > stackPointer ? addr - stackPointer : stackPointer - addr;
        // A fault within a few pages of the stack pointer is the stack running out.
        if (dist < 64 * 1024) return kStackOverflow;
      }
      return kAccessViolation;
    }
    case SIGBUS:
      return code == BUS_ADRALN ? kDatatypeMisalignment : kInPageError;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return kIntDivideByZero;
        case FPE_INTOVF: return kIntOverflow;
        case FPE_FLTDIV: return kFltDivideByZero;
        case FPE_FLTOVF: return kFltOverflow;
        case FPE_FLTUND: return kFltUnderflow;
        case FPE_FLTRES: return kFltInexactResult;
        case FPE_FLTINV: return kFltInvalidOperation;
        case FPE_FLTSUB: return kArrayBoundsExceeded;
        default: return kFltInvalidOperation;
      }
    case SIGILL:
      return (code == ILL_PRVOPC || code == ILL_PRVREG) ? kPrivInstruction : kIllegalInstruction;
    case SIGTRAP:
      return code == TRAP_TRACE ? kSingleStep : kBreakpoint;
    case SIGABRT:
      return kLanguageException;
    default:
      return 0;
  }
}

const char* ExceptionTracer::NameOf(uint32_t code) {
  for (const CodeName& n : kNames)
    if (n.code == code) return n.name;
  return nullptr;
}

// Resetting the count discards the frames of an earlier report, so one tracer can be used again.
// The old texts remain in the array but are not printed.
void ExceptionTracer::SetCode(uint32_t code) {
  m_code = code;
  m_frameCount = 0;
}

void ExceptionTracer::AddFrame(std::string_view function, std::string_view file, int line) {
  // Frames past the limit are dropped, which keeps the innermost ones when they are added from the
  // fault outwards.
  if (m_frameCount >= kMaxFrames) return;
  Frame& f = m_frames[m_frameCount++];
  CopyText(f.function, sizeof(f.function), function);
  CopyText(f.file, sizeof(f.file), file);
  f.line = line;
}

void ExceptionTracer::Trace(uint32_t code, uintptr_t pc) {
  SetCode(code);
  // Sixteen spare entries make room for the handler's own frames, so a deep stack can still fill
  // all 20 after they are skipped.
  void* raw[kMaxFrames + 16];
  int n = ::backtrace(raw, kMaxFrames + 16);
  // Start at the faulting instruction: the frames before it are this handler's.
  int first = 0;
  for (int i = 0; i < n && i < 16; ++i) {
    auto a = reinterpret_cast<uintptr_t>(raw[i]);
    if (a == pc || a == pc + 1) {
      first = i;
      break;
    }
  }
  // When pc is not in the list, as after a jump to a bad address, two entries are skipped: those
  // of Trace and its caller if neither was inlined.
  if (first == 0 && n > 2) first = 2;
  for (int i = first; i < n && m_frameCount < kMaxFrames; ++i) {
    auto a = reinterpret_cast<uintptr_t>(raw[i]);
    // The frame is filled in place and its line stays 0, as the symbol table has no line numbers.
    Frame& f = m_frames[m_frameCount++];
    Out fn(f.function, sizeof(f.function));
    f.file[0] = '\0';
    f.line = 0;
    SymbolHit hit;
    if (FindSymbol(a, &hit)) {
      // The module and offset let addr2line find the source line afterwards.
      const char* slash = hit.module != nullptr ? std::strrchr(hit.module, '/') : nullptr;
      fn.Str(slash != nullptr ? slash + 1 : hit.module);
      fn.Ch('(');
      if (hit.name != nullptr) {
        fn.Str(hit.name);
        fn.Str("+0x");
        // With a = 0x5010 and a symbol at 0x5000 in libx.so, the text is "libx.so(name+0x10)".
        // Names appear as the table spells them, not demangled.
        fn.Hex(a - hit.address);
      } else {
        fn.Str("+0x");
        fn.Hex(a - hit.base);
      }
      fn.Ch(')');
      if (hit.module != nullptr) CopyText(f.file, sizeof(f.file), hit.module);
    } else {
      fn.Str("0x");
      fn.Hex(a);
    }
  }
}

// Also runs inside the handler, so it writes through Out alone. A report too long for size is cut,
// and the returned length is what was kept.
size_t ExceptionTracer::GetReport(char* out, size_t size) const {
  Out o(out, size);
  o.Str("Exception: ");
  const char* name = NameOf(m_code);
  o.Str(name != nullptr ? name : "Unknown Exception...");
  o.Str("\r\n");
  for (int i = 0; i < 66; ++i) o.Ch('-');
  o.Str("\r\n");
  for (int i = 0; i < m_frameCount; ++i) {
    const Frame& f = m_frames[i];
    o.Str("Function : ");
    o.Str(f.function[0] != '\0' ? f.function : "UnkownFunction");
    o.Str("\r\n    [Source File : ");
    o.Str(f.file[0] != '\0' ? f.file : "UnkownFile");
    o.Str("]\r\n    [Source Line : ");
    o.Dec(f.line);
    o.Str("]\r\n");
  }
  return o.Len();
}

// Allocates its buffer, so it is for ordinary code and not for the signal handler.
std::string ExceptionTracer::GetReport() const {
  std::string s(64 * 1024, '\0');
  s.resize(GetReport(s.data(), s.size()));
  return s;
}

namespace {

// Destructor of g_stackKey, run as a thread ends. The alternate stack must be switched off before
// it is unmapped, or a late signal would be delivered onto memory that is gone.
void FreeThreadStack(void* stack) {
  stack_t cur{};
  // Only the stack this module gave the thread (a sanitizer may have its own there).
  if (::sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == stack) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
  ::munmap(stack, kAltStackBytes);
}

// A sanitizer's runtime must see every thread start (the address sanitizer gives each an
// alternate stack of its own, the thread sanitizer orders what a thread's start hands
// over): the wrapper below is left out of such a build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TL_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TL_SANITIZED_BUILD 1
#endif
#endif

#ifndef TL_SANITIZED_BUILD
// Carries the real start function and its argument to the new thread. StartWithStack frees it once
// the thread runs; pthread_create frees it if no thread was made.
struct ThreadStart {
  void* (*fn)(void*);
  void* arg;
};

void* StartWithStack(void* p) {
  // Copied and freed before fn is called, because fn may leave through pthread_exit and not come
  // back here.
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  AddThreadStack();
  return start.fn(start.arg);
}

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
#endif

}  // namespace

#ifndef TL_SANITIZED_BUILD
// Every thread of the program starts here first, so that each has its alternate stack
// before it runs anything: a runaway recursion on any of them still leaves a log.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  // RTLD_NEXT finds the next definition after this one, the library's own, and so avoids calling
  // itself.
  static const auto real = reinterpret_cast<PthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (real == nullptr) return EAGAIN;
  if (!g_installed.load(std::memory_order_acquire)) return real(thread, attr, fn, arg);
  auto* start = new (std::nothrow) ThreadStart{fn, arg};
  // Short of memory, the thread still starts, only without an alternate stack.
  if (start == nullptr) return real(thread, attr, fn, arg);
  int rc = real(thread, attr, StartWithStack, start);
  if (rc != 0) delete start;
  return rc;
}
#endif

// Does nothing if the thread already has a usable stack. Failure is silent: the thread runs on,
// but an overflow of its ordinary stack then leaves the handler no room.
void AddThreadStack() {
  if (t_altStack != nullptr) return;
  stack_t cur{};
  // A thread that has one already (a sanitizer's) keeps it.
  if (::sigaltstack(nullptr, &cur) == 0 && (cur.ss_flags & SS_DISABLE) == 0 && cur.ss_size >= 32 * 1024) return;
  void* stack = ::mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return;
  stack_t st{};
  st.ss_sp = stack;
  st.ss_size = kAltStackBytes;
  if (::sigaltstack(&st, nullptr) != 0) {
    ::munmap(stack, kAltStackBytes);
    return;
  }
  t_altStack = stack;
  // Freed when the thread ends (the main thread keeps its own to the end).
  if (g_installed.load(std::memory_order_acquire)) ::pthread_setspecific(g_stackKey, stack);
}

// Must run outside the handler, since localtime_r may take locks and read files. It replaces the
// whole table, and a time that cannot be converted counts as offset 0.
void PrepareCrashLocalTime(time_t from) {
  auto offsetAt = [](time_t t) -> long {
    tm lt{};
    return ::localtime_r(&t, &lt) != nullptr ? lt.tm_gmtoff : 0;
  };
  long offset = offsetAt(from);
  int count = 0;
  constexpr time_t kDay = 86400;
  // Ten years of changes, found a day at a time and then to the second.
  for (time_t t = from; t < from + 3660 * kDay && count < kMaxOffsetChanges; t += kDay) {
    const long next = offsetAt(t + kDay);
    if (next == offset) continue;
    time_t lo = t, hi = t + kDay;  // offset at lo, next at hi
    // Halves the day until hi is the first second of the new offset, 17 steps at most. For Central
    // European Time in 2026 this stores 1774746000 (29 March, 01:00 UTC) with 7200 in place of
    // 3600.
    while (hi - lo > 1) {
      const time_t mid = lo + (hi - lo) / 2;
      (offsetAt(mid) == offset ? lo : hi) = mid;
    }
    g_offsetChanges[count++] = {static_cast<long long>(hi), next};
    offset = next;
  }
  g_utcOffset = offsetAt(from);
  g_offsetChangeCount = count;
}

// Only reads the prepared table, so the handler can use it. The last change at or before t
// decides; times before the first change get the starting offset.
long CrashLocalOffsetAt(time_t t) {
  long offset = g_utcOffset;
  for (int i = 0; i < g_offsetChangeCount && g_offsetChanges[i].at <= static_cast<long long>(t); ++i)
    offset = g_offsetChanges[i].offset;
  return offset;
}

// The order matters: paths, offsets, unwinder and main thread's stack are ready before the first
// sigaction, as a fault may arrive right after it.
bool InstallCrashHandlers(std::string_view programName) {
  namespace fs = std::filesystem;
  fs::path folder;
  RegHandler reg;
  std::string configPath;
  if (reg.GetStringValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelma", "ConfigPath", configPath, 520) && !configPath.empty()) {
    folder = plat::MapWindowsPath(configPath) / "log";
  } else {
    folder = plat::DataRoot() / "log";
  }
  std::error_code ec;
  // An error is ignored here. If the folder is unusable, opening the log fails and the report goes
  // to stderr.
  fs::create_directories(folder, ec);
  std::string f = folder.string();
  if (f.empty() || f.back() != '/') f += '/';
  CopyText(g_folder, sizeof(g_folder), f);
  CopyText(g_program, sizeof(g_program), programName);
  std::error_code exeError;
  CopyText(g_exePath, sizeof(g_exePath), fs::read_symlink("/proc/self/exe", exeError).string());
  PrepareCrashLocalTime(::time(nullptr));
  // The first call loads the unwinder; it must not happen inside the handler.
  void* warm[2];
  ::backtrace(warm, 2);
  if (!g_installed.load()) {
    if (::pthread_key_create(&g_stackKey, FreeThreadStack) != 0) return false;
    // Called before g_installed is set, so the main thread's stack is not tied to the key and is
    // not freed by it.
    AddThreadStack();
    g_installed.store(true, std::memory_order_release);
  }
  struct sigaction sa {};
  sa.sa_sigaction = OnFault;
  // SA_ONSTACK moves the handler to the alternate stack; without it an exhausted stack could not
  // hold the handler's frame. SA_SIGINFO supplies the fault address and registers.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&sa.sa_mask);
  bool ok = true;
  // The call stands before "&& ok" so that a failure for one signal does not keep the others from
  // being installed.
  for (int sig : kSignals) ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
  return ok;
}

// The path ends in '/' and is empty until InstallCrashHandlers has run.
std::string CrashLogFolder() { return g_folder; }

void DebugPrint(const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  // The whole line is cut at 260 characters, as the debug output always had it.
  char line[260];
  // The prefix takes 12 characters, the text at most 246, then the newline and the zero: 260
  // together. Limiting the text keeps the newline even on a cut line.
  std::snprintf(line, sizeof(line), " ~~PLAYER~~ %.246s\n", text);
  plat::DebugOut(line);
}
