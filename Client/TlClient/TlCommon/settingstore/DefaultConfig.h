#pragma once
// The configuration file of the wall agent and the wall player, and the text the agent
// writes when it is missing.
#include <string_view>

inline constexpr std::string_view kTiloraCfgName = "tilora.cfg";

// The default document: UTF-8, one element per line, tab-indented, "\n" line ends.
std::string_view TiloraDefaultConfigText();
