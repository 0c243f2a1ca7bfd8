#pragma once
// Debugger-output lines: one line per call to stderr, prefixed with the program's tag.
#include <functional>
#include <string>
#include <string_view>

namespace plat {

// printf-style; a trailing newline is not doubled.
void DebugPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void DebugOut(std::string_view text);

// The tag that starts every line ("[screenrunner] ...").
void SetDebugTag(std::string_view tag);
// Off when TILORA_DEBUG=0 in the environment, or by this call.
void SetDebugEnabled(bool on);
// Whether a line written now goes anywhere (output on, or a sink set); lets a caller skip
// building the text of a line nobody reads.
bool DebugWanted();

// Tests capture the lines; pass an empty function to restore stderr.
using DebugSink = std::function<void(std::string_view line)>;
void SetDebugSink(DebugSink sink);

}  // namespace plat

// The system's "%s()-#%d: " line with this function's name and line.
#define TL_DBG(fmt, ...) ::plat::DebugPrintf("%s()-#%d: " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
