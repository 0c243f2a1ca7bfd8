#pragma once
// The exception log written when a fault escapes every handler: the exception code and
// address, the exception's name and up to 20 stack frames. Everything the signal
// handler needs is prepared when the handlers are installed; the handler itself only
// fills fixed buffers and makes plain system calls.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <ctime>

class ExceptionTracer {
 public:
  static constexpr int kMaxFrames = 20;
  static constexpr size_t kNameChars = 512;
  static constexpr size_t kFileChars = 256;

  // Exception codes the report names.
  static constexpr uint32_t kAccessViolation = 0xC0000005;
  static constexpr uint32_t kDatatypeMisalignment = 0x80000002;
  static constexpr uint32_t kBreakpoint = 0x80000003;
  static constexpr uint32_t kSingleStep = 0x80000004;
  static constexpr uint32_t kArrayBoundsExceeded = 0xC000008C;
  static constexpr uint32_t kFltDenormalOperand = 0xC000008D;
  static constexpr uint32_t kFltDivideByZero = 0xC000008E;
  static constexpr uint32_t kFltInexactResult = 0xC000008F;
  static constexpr uint32_t kFltInvalidOperation = 0xC0000090;
  static constexpr uint32_t kFltOverflow = 0xC0000091;
  static constexpr uint32_t kFltStackCheck = 0xC0000092;
  static constexpr uint32_t kFltUnderflow = 0xC0000093;
  static constexpr uint32_t kIntDivideByZero = 0xC0000094;
  static constexpr uint32_t kIntOverflow = 0xC0000095;
  static constexpr uint32_t kPrivInstruction = 0xC0000096;
  static constexpr uint32_t kInPageError = 0xC0000006;
  static constexpr uint32_t kIllegalInstruction = 0xC000001D;
  static constexpr uint32_t kNoncontinuable = 0xC0000025;
  static constexpr uint32_t kStackOverflow = 0xC00000FD;
  static constexpr uint32_t kInvalidDisposition = 0xC0000026;
  static constexpr uint32_t kGuardPage = 0x80000001;
  static constexpr uint32_t kInvalidHandle = 0xC0000008;
  // A language exception that nobody caught (the run time then aborts).
  static constexpr uint32_t kLanguageException = 0xE06D7363;

  struct Frame {
    char function[kNameChars];
    char file[kFileChars];
    int line;
  };

  ExceptionTracer();

  // The code of a signal as the report names it; stackPointer tells a fault on the
  // stack's guard area (a runaway recursion) from other access faults.
  static uint32_t CodeOfSignal(int sig, const siginfo_t* info, uintptr_t stackPointer);
  // The name of a code, or null when the table has none.
  static const char* NameOf(uint32_t code);

  // Records the code and walks the stack from the faulting instruction pc.
  void Trace(uint32_t code, uintptr_t pc);
  // Records the code and the given frames (tests, and callers that walked already).
  void SetCode(uint32_t code);
  void AddFrame(std::string_view function, std::string_view file, int line);

  // The report into out (at most size-1 bytes and a zero); its length.
  size_t GetReport(char* out, size_t size) const;
  std::string GetReport() const;

  int FrameCount() const { return m_frameCount; }
  uint32_t Code() const { return m_code; }
  // 0x8664 on x86-64, 0x014C on x86, 0 elsewhere (the walk still runs there).
  uint32_t MachineType() const { return m_machine; }

 private:
  uint32_t m_code = 0;
  uint32_t m_machine = 0;
  int m_frameCount = 0;
  Frame m_frames[kMaxFrames];
};

// Installs the handlers of the faulting signals on an alternate stack. programName
// ends the log file's name ("screenrunner"). The folder is the "ConfigPath" value's
// log folder, else the data root's "log" folder. Call once, early, on the main thread;
// every thread started later gets its own alternate stack through AddThreadStack.
bool InstallCrashHandlers(std::string_view programName);
// Gives the calling thread an alternate signal stack (a runaway recursion on it must
// still leave a log). Once the handlers are installed every thread the program starts
// gets one before it runs; the stack goes when the thread ends.
void AddThreadStack();
// The local time's offset east of UTC, in seconds, at t: the handler may not read the
// time zone, so its changes for the years after from are worked out beforehand
// (InstallCrashHandlers does, for now).
void PrepareCrashLocalTime(time_t from);
long CrashLocalOffsetAt(time_t t);
// The folder the log goes to (valid after InstallCrashHandlers).
std::string CrashLogFolder();

// One debug-output line " ~~PLAYER~~ " + text, cut at 260 characters.
void DebugPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
