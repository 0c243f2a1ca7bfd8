#pragma once
// Log lines of the agent: "%s()-#%d: " with the function's name and line, to the debug
// output and through the maker's log writer.
#include <ldutil/LdLogWriter.h>
#include <platform/DebugOut.h>

#define AGENT_LOG(level, src, fn, fmt, ...)                                                           \
  do {                                                                                                \
    ::plat::DebugPrintf("%s()-#%d: " fmt, fn, __LINE__ __VA_OPT__(, ) __VA_ARGS__);                   \
    LdLogWriter(src, __LINE__, level)("%s()-#%d: " fmt, fn, __LINE__ __VA_OPT__(, ) __VA_ARGS__);     \
  } while (0)
