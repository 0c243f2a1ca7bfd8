/*
 * Scrambles or unscrambles a buffer in place with the installation's key, refusing null.
 */
#include "wireparse/Envelope.h"

#include <wireparse/ScrambleKey.h>

namespace wireparse_detail {

bool Scramble(uint8_t* buffer, size_t length) {
  if (buffer == nullptr) return false;
  ScrambleBytes(buffer, length, GetScrambleKey());
  return true;
}

}  // namespace wireparse_detail
