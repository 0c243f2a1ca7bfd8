#pragma once
// Small helpers the switcher drivers share for the texts of their dialogues.
#include <cstdint>
#include <string>
#include <string_view>

namespace msdialog {

// Size of every single read of a switcher reply.
constexpr size_t kReplyBytes = 256;

// The text of received bytes, up to the first NUL.
std::string ReplyText(const uint8_t* data, int count);
// text with every occurrence of secret (as bytes on the wire) replaced by "****", so a
// switcher that echoes a password never puts it into a log line.
std::string MaskSecret(std::string text, std::string_view secret);
// The local time now as "%04d-%02d-%02d_%02d:%02d:%02d:%03d\n".
std::string RevTimeText();

}  // namespace msdialog
