#pragma once
// The titles by which the programs of a wall PC find each other's windows: the wall agent,
// the wall player and the signage player's programs.

// The wall agent's main window and its request window.
constexpr const char* kAgentWindowTitle = "Lumetra Tilora Agent";
constexpr const char* kAgentRequestWindowTitle = "Lumetra Tilora Agent RL";
// The wall player's main window, its request window and its screen.
constexpr const char* kPlayerWindowTitle = "Lumetra Tilora Player";
constexpr const char* kPlayerRequestWindowTitle = "Lumetra Tilora Player RL";
constexpr const char* kScreenWindowTitle = "Lumetra Tilora Screen";
// The signage player's agent, its helper, its watcher and its temporary window.
constexpr const char* kSignageAgentTitle = "Lumetra Player E - Agent";
constexpr const char* kSignageAgentHelperTitle = "Lumetra Player E - Agent Helper";
constexpr const char* kSignageWatcherTitle = "Lumetra Player E - Watcher";
constexpr const char* kSignageTempTitle = "Lumetra Player E - Temp Window";
