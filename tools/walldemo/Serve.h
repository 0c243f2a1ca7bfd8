#pragma once
// Content served to wall PCs that run the installed programs (real PCs, or network
// namespaces standing in for them): the demonstration's, or the user's own files played one
// after the other across the wall. The wall server runs on this host, learns each PC's node
// id from its state report, offers each its monitor of the layout and the ticker, and waits
// until every PC reported both downloaded (its player then plays).
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Demo.h"

namespace walldemo {

struct ServeOptions {
  std::vector<std::string> pcs;  // the PCs' addresses, VM001, VM002, ... in this order
  std::string bind;              // the address the server listens on (one the PCs reach)
  std::filesystem::path out;     // content, the server's files and its log
  std::filesystem::path serverScript;  // wallserver.py
  int seconds = 12;              // the demonstration's first scene
  // The user's files instead of the demonstration: a scene each, across the whole wall.
  std::optional<std::filesystem::path> content;
  // The wall's grid of screens, filled row by row in the PCs' order; 0: one row of them.
  int columns = 0, rows = 0;
  // Serve the layout and ticker that out/content holds from an earlier run (as edited).
  bool keepLayout = false;
};

// The lines of the usage text about these options.
extern const char* const kServeUsage;

// Takes --serve A,B,..., --bind ADDR, --grid CxR (with its value) or --keep-layout into *o:
// the arguments taken (1 or 2), 0 when `arg` is none of them, -1 (with the reason in *err)
// when its value is wrong.
int TakeServeOption(const std::string& arg, const char* value, ServeOptions* o, std::string* err);

// The monitor id of the PC at position k (0-based) of the list: VM001, VM002, ...
std::string ServedMonitor(size_t k);

// A layout of the user's files across a wall of `pcs` screens of 1920x1080 on a grid of
// columns x rows, filled row by row: monitor ServedMonitor(k) shows cell k of the wall.
// Each file is a scene of its own over the whole wall (a video's in a sync group of its own);
// the files in `content` are listed for the agents to download.
std::string GridLayout(const std::vector<PlayItem>& items, size_t pcs, int columns, int rows,
                       const std::filesystem::path& content);
// The ticker of such a wall (its text layout and message in `content`), crawling `text`
// along the bottom row of the grid (the screens of that row that a PC shows).
bool MakeGridTicker(const std::filesystem::path& content, size_t pcs, int columns, int rows, const std::string& text);

// Exit status: 0 once every PC reported the layout and the ticker done; a message on
// stdout for each step and the cause of a failure.
int ServePcs(const ServeOptions& o, const std::atomic<bool>& stop);

}  // namespace walldemo
