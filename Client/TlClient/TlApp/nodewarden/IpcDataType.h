#pragma once
// What the agent adds to the data-type codes: the relayed message sizes and the names its
// log prints.
#include <cstddef>
#include <cstdint>

#include <IpcCodes.h>

// A relayed server message: its header, and the fixed size of the playlist block.
constexpr size_t kCorvexHeaderSize = 52;
constexpr size_t kPlaylistBlockSize = kCorvexHeaderSize + kLmMsgScheduleObjSize;

// The name the agent's log prints for a code; "DT_UNKNOWN" for codes without one.
const char* IpcDataTypeName(uint64_t code);
// The codes 3924-3959 whose receipt the agent logs by name.
bool IsLoggedSignageCode(uint64_t code);
