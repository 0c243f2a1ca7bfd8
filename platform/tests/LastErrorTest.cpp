/*
 * Checks the mapping from errno to Winsock numbers, that each thread has its own last error, and
 * the prefix of a debug line.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/DebugOut.h"
#include "platform/LastError.h"

using namespace plat;

TEST(LastError, MapsErrnoToTheSystemNumbers) {
  struct Case {
    int err;
    uint32_t code;
  } cases[] = {{EWOULDBLOCK, 10035}, {ENOTSOCK, 10038}, {ECONNRESET, 10054},
               {ETIMEDOUT, 10060},   {ECONNREFUSED, 10061}, {EALREADY, 10037}, {EISCONN, 10056}};
  for (const auto& c : cases) EXPECT_EQ(ErrnoToWindows(c.err), c.code) << c.err;
}

TEST(LastError, IsPerThread) {
  SetLastError(5);
  std::thread([] {
    // The new thread starts at 0, not at the 5 set outside, and its 10061 must not reach the outer
    // thread.
    EXPECT_EQ(GetLastError(), 0u);
    SetLastErrorFromErrno(ECONNREFUSED);
    EXPECT_EQ(GetLastError(), 10061u);
  }).join();
  EXPECT_EQ(GetLastError(), 5u);
}

TEST(DebugOut, LinesCarryFunctionAndLine) {
  std::string got;
  SetDebugSink([&](std::string_view l) { got = l; });
  TL_DBG("Invalid nGrpPort \n");
  // The sink holds a reference to got, so it is removed before got goes away.
  SetDebugSink({});
  EXPECT_EQ(got.rfind("TestBody()-#", 0), 0u) << got;
  EXPECT_NE(got.find(": Invalid nGrpPort"), std::string::npos);
}
