// tilora-pcsetup: sets up a wall PC for the agent and the player (the settings its installer
// leaves): tilora-pcsetup --server ADDRESS [--adapter NAME] [--root DIR]
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <platform/Paths.h>

#include "PcSettings.h"

namespace {

// The first adapter that is up, not the loopback, and has an IPv4 address.
std::string FirstAdapter() {
  std::string name;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return name;
  // An empty name doubles as the search condition and as the result for no match or a failed
  // getifaddrs, which main tests for.
  for (ifaddrs* a = list; a != nullptr && name.empty(); a = a->ifa_next) {
    // An entry may carry no address, so the null test must come before sa_family is read. An
    // adapter has one entry per address, so its IPv6 entry is passed over and its IPv4 one can
    // still match.
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET && !(a->ifa_flags & IFF_LOOPBACK) &&
        (a->ifa_flags & IFF_UP))
      name = a->ifa_name;
  }
  ::freeifaddrs(list);
  return name;
}

int Usage() {
  std::fprintf(stderr,
               "usage: tilora-pcsetup --server ADDRESS [--adapter NAME] [--root DIR]\n"
               "  Points this PC's wall agent at the wall server at ADDRESS (IPv4) and sets up the\n"
               "  folders the agent and the player share below the data root (default /var/lib/tilora\n"
               "  as root). NAME is the network adapter of the wall network (default: the first one\n"
               "  that is up and has an address). An existing tilora.cfg is kept but for the address.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, adapter, root;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Each option needs a value, so an argument in last place is refused whatever it is, which
    // keeps argv[++i] in range: with "--server ADDRESS --root", argc is 4 and i = 3 stops here.
    if (i + 1 >= argc) return Usage();
    if (a == "--server") server = argv[++i];
    else if (a == "--adapter") adapter = argv[++i];
    else if (a == "--root") root = argv[++i];
    else return Usage();
  }
  in_addr addr{};
  // inet_pton takes no host names. addr serves this check only; the text itself is passed on.
  if (server.empty() || ::inet_pton(AF_INET, server.c_str(), &addr) != 1) {
    std::fprintf(stderr, "tilora-pcsetup: the wall server's address must be an IPv4 address\n");
    return Usage();
  }
  if (adapter.empty()) adapter = FirstAdapter();
  if (adapter.empty()) {
    std::fprintf(stderr, "tilora-pcsetup: no network adapter with an address; name one with --adapter\n");
    return 1;
  }
  const std::filesystem::path dataRoot = root.empty() ? plat::DataRoot() : std::filesystem::path(root);
  std::string err;
  // Bad arguments or a missing adapter have returned by now, before any settings are touched.
  if (!walldemo::UpdatePcSettings(dataRoot, adapter, server, &err)) {
    std::fprintf(stderr, "tilora-pcsetup: %s\n", err.c_str());
    return 1;
  }
  // The temporary path lives until printf returns, so its c_str() stays valid.
  std::printf("wall server %s, adapter %s, settings in %s\n", server.c_str(), adapter.c_str(),
              (dataRoot / "base" / "Config").c_str());
  return 0;
}
