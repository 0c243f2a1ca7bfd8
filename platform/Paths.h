#pragma once
// Where the system keeps its files, and how names from outside stay inside their folder.
#include <filesystem>
#include <optional>
#include <string_view>

namespace plat {

// $TILORA_ROOT, else /var/lib/tilora for root, else $XDG_DATA_HOME/tilora
// (~/.local/share/tilora when XDG_DATA_HOME is unset).
std::filesystem::path DataRoot();

// The folder of the running program (plug-ins, scripts, skins lie beside it);
// $TILORA_INSTALL_DIR overrides it.
std::filesystem::path InstallDir();

// A Windows path of the configuration ("D:\Lumetra", "c:\Lumetra_Backup\") below the
// data root with the drive letter as a folder (<root>/d/Lumetra); "\" joins become "/".
// A relative path only has its separators turned.
std::filesystem::path MapWindowsPath(std::string_view winPath);

// Joins a name that came from outside (server, layout, datagram) below base. Refused
// (nullopt): empty names, NUL, absolute paths ("/x", "\x", "C:\x", "C:x"), and any ".."
// component. "\" counts as a separator.
std::optional<std::filesystem::path> ConfineName(const std::filesystem::path& base, std::string_view name);

// The entry of dir whose name equals name without regard to ASCII case (an exact
// match wins); nullopt when none.
std::optional<std::filesystem::path> FindNoCase(const std::filesystem::path& dir, std::string_view name);

}  // namespace plat
