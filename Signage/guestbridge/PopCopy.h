#pragma once
// The proof-of-play files a peer leaves in a folder of its own, copied into the signage
// player's proof-of-play folder.
#include <filesystem>
#include <string_view>

namespace bridge {

// Copies every regular "*.csv" file (extension in any case) directly in folder to dest,
// replacing files of the same name. Links, folders and other kinds of entries are skipped;
// a name only ever lands directly in dest. A folder written the Windows way is mapped below
// the data root. The number of files copied.
int CopyPopFiles(std::string_view folder, const std::filesystem::path& dest);

}  // namespace bridge
