#pragma once
// The layout locator's log lines and the kinds of source it plays itself; shared by its
// source files.
#include <layoutcore/TlRtMediaContents.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>

namespace locatorlog {

inline constexpr const char* kLocatorSource = "LayoutLocator";

inline bool IsFileKind(MediaSourceType t) { return t == MST_IMAGE || t == MST_VIDEO; }

}  // namespace locatorlog

#define LOC_LOG(fn, fmt, ...)                                                                                   \
  plat::LdLogWriter::Printf(locatorlog::kLocatorSource, __LINE__, 5, "%s()-#%d: " fmt, fn, __LINE__ __VA_OPT__(, ) \
                            __VA_ARGS__)
#define LOC_DBG(fn, fmt, ...) plat::DebugPrintf("%s()-#%d: " fmt, fn, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
