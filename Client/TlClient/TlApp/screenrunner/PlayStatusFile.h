#pragma once
// CurrentPlayStatus.dat: the signage player's INI profile in which the player records the
// content and the ticker message it shows. Several commands and the ticker write keys of it
// at once, so every write is one read-modify-replace under a lock that holds between the
// player's threads and between processes.
#include <string>

namespace playstatus {

constexpr const char* kFileName = "CurrentPlayStatus.dat";

enum class WriteResult { kNoFile, kWritten, kFailed };

// Sets section/key=value in CurrentPlayStatus.dat of statusFolder (a Windows or local
// folder) when that file exists; the player never creates it.
WriteResult WriteKey(const std::string& statusFolder, const std::string& section, const std::string& key,
                     const std::string& value);

}  // namespace playstatus

// Writes section/key=value into the profile file path, keeping the rest of it. The file is
// replaced whole (a unique temporary, synced, renamed over it) under an exclusive lock of its
// folder, so concurrent writers never lose each other's keys and readers never see half a
// file. False when it cannot be read or written.
bool WriteProfileValue(const std::string& path, const std::string& section, const std::string& key,
                       const std::string& value);
