#pragma once
// The process-wide message window "RAVAredaHelperWindow" that takes the audience code and
// offers it every second to the element that opened its window last. On the window bus a
// title is held once per PC, so the elements of a process share one window; it lives while
// any element holds it.
#include <cstdint>

class RAVAredaEventHandler;

namespace viewerdeck {

// The element opens its window (first 3D initialisation) and becomes the event target.
void OpenHelperWindow(RAVAredaEventHandler* element);
// The element's window goes; the event target is cleared when it was this element.
void CloseHelperWindow(RAVAredaEventHandler* element);
// The pending audience code (3: none), for the host's status and the tests.
uint32_t PendingAudienceCode();
RAVAredaEventHandler* EventTarget();

}  // namespace viewerdeck
