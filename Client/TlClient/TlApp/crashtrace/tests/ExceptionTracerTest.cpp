/*
 * Checks crash reporting from outside and from within. A fault ends its process, so the CrashTest
 * cases start a separate child in a fresh data root, then examine its wait status, its log files
 * and its captured stderr. The remaining tests call ExceptionTracer and the time offset functions
 * directly, with made-up codes, signal details and time zones.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crashtrace/ExceptionTracer.h"

namespace fs = std::filesystem;

namespace {

// The raw wait status, to be read with the W macros, and what the child wrote to stderr.
struct ChildResult {
  int status = 0;
  std::string err;
};

// Runs the faulting child with its data root in root.
ChildResult RunChild(const fs::path& root, const char* mode) {
  // The child program is expected in the same directory as the test binary.
  fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "crashtrace_child";
  fs::path errFile = root / "stderr.txt";
  pid_t pid = ::fork();
  // Only the child runs this block. If the program cannot be started it exits with 127, which the
  // callers notice because the status is then no death by signal.
  if (pid == 0) {
    ::setenv("TILORA_ROOT", root.c_str(), 1);
    // Sends stderr to a file that the parent reads after the wait, so a long report cannot block
    // on a full pipe. root must exist already.
    FILE* f = std::freopen(errFile.c_str(), "w", stderr);
    (void)f;
    ::execl(exe.c_str(), exe.c_str(), mode, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ChildResult r;
  ::waitpid(pid, &r.status, 0);
  std::ifstream in(errFile);
  r.err.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

// The logs of the child, decoded from UTF-16LE (ASCII content).
std::vector<std::string> ReadLogs(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root / "log")) return out;
  for (const auto& e : fs::directory_iterator(root / "log")) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), {});
    EXPECT_GE(raw.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0xFE);
    std::string text;
    // Starts after the two mark bytes and takes the low byte of each unit; one with a high byte
    // set shows as '?'.
    for (size_t i = 2; i + 1 < raw.size(); i += 2) text += raw[i + 1] == 0 ? raw[i] : '?';
    EXPECT_EQ(e.path().filename().string().rfind("ExceptionLog_", 0), 0u);
    EXPECT_TRUE(e.path().filename().string().ends_with("_crashchild")) << e.path();
    out.push_back(text);
  }
  return out;
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Gives each test its own directory, named after the process and the test so that parallel runs do
// not share logs, and removes it afterwards.
class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("crashtrace." + std::to_string(::getpid()) + "." +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(CrashTest, FaultingChildLeavesNamedLogWithAtMostTwentyFrames) {
  struct Case {
    const char* mode;
    int signal;
    const char* name;
  };
  // Mode of the child, the signal that must end it and the name its log must show. "deepthread" is
  // the case that needs the alternate stack set up by the pthread_create wrapper; "deep" uses the
  // main thread's.
  const Case cases[] = {
      {"null", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION"},
      {"div", SIGFPE, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
      {"deep", SIGSEGV, "EXCEPTION_STACK_OVERFLOW"},
      {"deepthread", SIGSEGV, "EXCEPTION_STACK_OVERFLOW"},
      {"abort", SIGILL, "EXCEPTION_ILLEGAL_INSTRUCTION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Clears the previous case's log, so exactly one file is expected each time.
    fs::remove_all(root_ / "log");
    ChildResult r = RunChild(root_, c.mode);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << " " << r.err;
    EXPECT_EQ(WTERMSIG(r.status), c.signal);
    std::vector<std::string> logs = ReadLogs(root_);
    ASSERT_EQ(logs.size(), 1u) << r.err;
    const std::string& t = logs[0];
    EXPECT_EQ(t.rfind("\n\n\nEXCEPTION OCCURRED ERR_CODE = 0x", 0), 0u) << t;
    EXPECT_NE(t.find(" , ERR_EIP = 0x"), std::string::npos);
    EXPECT_NE(t.find(std::string("Exception: ") + c.name + "\r\n" + std::string(66, '-') + "\r\n"),
              std::string::npos)
        << t;
    // One "Function : " line is printed per frame, so counting them counts the frames.
    size_t frames = Count(t, "Function : ");
    EXPECT_GE(frames, 1u);
    EXPECT_LE(frames, 20u);
    EXPECT_EQ(Count(t, "    [Source Line : "), frames);
    if (std::string(c.mode).starts_with("deep")) {
      // The recursion is far deeper than the limit, so the report must be full, and the symbol
      // lookup must name the function.
      EXPECT_EQ(frames, 20u);
      EXPECT_NE(t.find("Recurse"), std::string::npos) << t;
    }
  }
}

// A sent signal has no faulting instruction to return to, so the process would live on and exit
// with 4 if the handler did not raise it again.
TEST_F(CrashTest, SignalSentByAnotherProcessStillEndsTheProgram) {
  ChildResult r = RunChild(root_, "sent");
  ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << " " << r.err;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  EXPECT_EQ(ReadLogs(root_).size(), 1u) << r.err;
}

TEST_F(CrashTest, LogThatCannotBeCreatedGoesToDebugOutput) {
  // Claim the names of the next seconds, as a crash in the same second would.
  fs::create_directories(root_ / "log");
  time_t now = ::time(nullptr);
  // Covers five seconds, so the child must crash within that time for its file name to be taken
  // already.
  for (int i = 0; i < 5; ++i) {
    time_t t = now + i;
    tm lt{};
    ::localtime_r(&t, &lt);
    char name[128];
    std::strftime(name, sizeof(name), "ExceptionLog_%Y-%m-%d_%H-%M-%S_crashchild", &lt);
    std::ofstream(root_ / "log" / name) << "first";
  }
  ChildResult r = RunChild(root_, "null");
  ASSERT_TRUE(WIFSIGNALED(r.status));
  // 17 is EEXIST on Linux, the error that O_EXCL gives for a name in use. The report must then
  // appear on stderr and the claimed files stay as they were.
  EXPECT_NE(r.err.find(" ~~PLAYER~~ Can't create file (17)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Exception: EXCEPTION_ACCESS_VIOLATION"), std::string::npos) << r.err;
  for (const auto& e : fs::directory_iterator(root_ / "log")) {
    std::ifstream in(e.path());
    std::string s((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(s, "first");
  }
}

// Empty frame texts must print the placeholder names, and a code without a table row the unknown
// text. The spelling of the placeholders is part of the expected format.
TEST(ExceptionTracer, ReportNamesCodesAndFillsEmptyFrames) {
  struct Case {
    uint32_t code;
    const char* first;
  };
  const Case cases[] = {
      {0xC0000005, "Exception: EXCEPTION_ACCESS_VIOLATION"},
      {0xC00000FD, "Exception: EXCEPTION_STACK_OVERFLOW"},
      {0x80000001, "Exception: EXCEPTION_GUARD_PAGE"},
      {0xC0000008, "Exception: EXCEPTION_INVALID_HANDLE"},
      {0xE06D7363, "Exception: Unknown Exception..."},
  };
  for (const Case& c : cases) {
    ExceptionTracer t;
    t.SetCode(c.code);
    t.AddFrame("", "", 0);
    t.AddFrame("Main", "main.cpp", 42);
    EXPECT_EQ(t.GetReport(), std::string(c.first) + "\r\n" + std::string(66, '-') +
                                 "\r\nFunction : UnkownFunction\r\n    [Source File : UnkownFile]\r\n"
                                 "    [Source Line : 0]\r\nFunction : Main\r\n    [Source File : main.cpp]\r\n"
                                 "    [Source Line : 42]\r\n");
  }
  ExceptionTracer t;
  t.SetCode(0xC0000005);
  // Thirty frames are offered and 20 kept; the rest are ignored.
  for (int i = 0; i < 30; ++i) t.AddFrame("f", "x", i);
  EXPECT_EQ(t.FrameCount(), 20);
  char small[40];
  // A buffer of 40 bytes holds 39 characters and the zero, and the length returned is that of the
  // cut text.
  EXPECT_EQ(t.GetReport(small, sizeof(small)), sizeof(small) - 1);
}

TEST(ExceptionTracer, SignalsMapToCodes) {
  siginfo_t info{};
  info.si_code = FPE_INTDIV;
  EXPECT_EQ(ExceptionTracer::CodeOfSignal(SIGFPE, &info, 0), ExceptionTracer::kIntDivideByZero);
  info.si_code = FPE_FLTDIV;
  EXPECT_EQ(ExceptionTracer::CodeOfSignal(SIGFPE, &info, 0), ExceptionTracer::kFltDivideByZero);
  info.si_code = BUS_ADRALN;
  EXPECT_EQ(ExceptionTracer::CodeOfSignal(SIGBUS, &info, 0), ExceptionTracer::kDatatypeMisalignment);
  info.si_code = SEGV_MAPERR;
  info.si_addr = reinterpret_cast<void*>(0x1000);
  EXPECT_EQ(ExceptionTracer::CodeOfSignal(SIGSEGV, &info, 0x7fff0000), ExceptionTracer::kAccessViolation);
  // Eight bytes below the stack pointer, well inside the 64 KiB limit, while 0x1000 above is far
  // outside it.
  info.si_addr = reinterpret_cast<void*>(0x7ffefff8);
  EXPECT_EQ(ExceptionTracer::CodeOfSignal(SIGSEGV, &info, 0x7fff0000), ExceptionTracer::kStackOverflow);
  EXPECT_EQ(ExceptionTracer::CodeOfSignal(SIGABRT, &info, 0), ExceptionTracer::kLanguageException);
  // The code has no name of its own, so the report falls back to its unknown text.
  EXPECT_EQ(ExceptionTracer::NameOf(ExceptionTracer::kLanguageException), nullptr);
}

// The handler cannot read the time zone: the offsets of the months ahead are known before,
// so a log written after a change to or from summer time still carries local time.
TEST(ExceptionTracer, LocalTimeOffsetFollowsDaylightSaving) {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  // Two northern zones, one without changes, and a southern one where summer time is already in
  // force on 1 January, so the starting offset is not the standard one.
  const char* zones[] = {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "UTC0", "AEST-10AEDT,M10.1.0,M4.1.0/3"};
  const time_t from = 1767225600;  // 2026-01-01 00:00 UTC
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    PrepareCrashLocalTime(from);
    // The extra 3599 seconds shift the time of day at each step, so the samples over three years
    // do not all fall at midnight.
    for (time_t t = from; t < from + 3 * 365 * 86400L; t += 86400L * 7 + 3599) {
      tm lt{};
      ASSERT_NE(::localtime_r(&t, &lt), nullptr);
      ASSERT_EQ(CrashLocalOffsetAt(t), lt.tm_gmtoff) << t;
    }
  }
  // Puts the zone back for later tests; a variable that was not set before is removed instead of
  // being left empty.
  if (old != nullptr) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
