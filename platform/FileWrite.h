// Small pieces of writing a file so that a crash leaves the old one or the new one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace plat {

// Writes every byte, going on after short writes and EINTR. On failure: false, errno set.
bool WriteAll(int fd, const void* data, size_t size);
inline bool WriteAll(int fd, std::string_view data) { return WriteAll(fd, data.data(), data.size()); }

// Flushes a folder, so that a rename done in it lasts a power cut. An empty path is the
// current folder. Best effort: a folder that can't be opened is left as it is.
void SyncFolder(const std::filesystem::path& dir);

}  // namespace plat
