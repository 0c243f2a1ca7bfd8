#pragma once
// Settings of one wall PC as its installer leaves them below a data root: the player's base
// folder in the value store, tilora.cfg (repository shared by agent and player, the wall
// server's address) and Configuration.ini with the adapter. Used by the demonstration wall
// for its simulated PCs and by tilora-pcsetup on a real PC.
#include <filesystem>
#include <string>

namespace walldemo {

// Writes every setting anew; serverAddress empty leaves the server's address unset.
bool WritePcSettings(const std::filesystem::path& root, const std::string& ifName, const std::string& serverAddress,
                     std::string* err);

// For a PC already set up: the value store and Configuration.ini as above, tilora.cfg kept
// with only the wall server's address changed (written with its default text when missing).
bool UpdatePcSettings(const std::filesystem::path& root, const std::string& ifName, const std::string& serverAddress,
                      std::string* err);

}  // namespace walldemo
