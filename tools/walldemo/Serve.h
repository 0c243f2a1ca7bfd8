#pragma once
// The demonstration's content served to wall PCs that run the installed programs (real PCs,
// or network namespaces standing in for them): the wall server runs on this host, learns
// each PC's node id from its state report, offers each its monitor of the layout and the
// ticker, and waits until every PC reported both downloaded (its player then plays).
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace walldemo {

struct ServeOptions {
  std::vector<std::string> pcs;  // the PCs' addresses, VM001, VM002, ... in this order
  std::string bind;              // the address the server listens on (one the PCs reach)
  std::filesystem::path out;     // content, the server's files and its log
  std::filesystem::path serverScript;  // wallserver.py
  int seconds = 12;              // the first scene
};

// Exit status: 0 once every PC reported the layout and the ticker done; a message on
// stdout for each step and the cause of a failure.
int ServePcs(const ServeOptions& o, const std::atomic<bool>& stop);

}  // namespace walldemo
