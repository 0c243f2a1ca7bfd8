#pragma once
// Messages to the wall agent's and the signage player's windows go out from one thread
// per window, in the order they were handed over. A window that stops answering holds up
// only its own messages: the dispatcher, the commands and the UI thread never wait for it.
// Each window keeps a bounded number of messages waiting; more are dropped and logged.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/WindowBus.h>

namespace peermail {

// Messages one window may have waiting.
constexpr size_t kMaxWaiting = 32;

// The send to the window found by its title (0 when none bears it); its result is the
// message's outcome, handed to done when one is given.
using SendFn = std::function<bool(plat::Hwnd window)>;
using DoneFn = std::function<void(bool sent)>;

// Hands a message to the window's sender; false when it is dropped because the window
// already has kMaxWaiting messages waiting.
bool Queue(std::string_view title, SendFn send, DoneFn done = {});

// The usual messages: a posted message, a sent one and a WM_COPYDATA block.
bool Post(std::string_view title, uint32_t msg, uint64_t wParam, int64_t lParam, DoneFn done = {});
bool Send(std::string_view title, uint32_t msg, uint64_t wParam, int64_t lParam, DoneFn done = {});
bool CopyData(std::string_view title, uint64_t dwData, std::vector<uint8_t> block, DoneFn done = {});

// Waits up to ms for every message handed over so far to be done; true when they are.
bool Flush(int ms);

}  // namespace peermail
