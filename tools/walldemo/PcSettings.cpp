/*
 * Puts a wall PC's settings below one root folder. Both entry points run WriteBase first, since it
 * creates the base/Config folder that WriteConfig writes into, and stop if it fails. TILORA_ROOT
 * is set for the whole process and keeps naming the last root used. A later failure undoes no
 * earlier step, so false can leave the settings partly written.
 */
#include "PcSettings.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>

#include <hostkit/RegHandler.h>
#include <settingstore/CConfigManager.h>
#include <settingstore/DefaultConfig.h>

namespace walldemo {

namespace fs = std::filesystem;

namespace {

std::string ConfigText(const fs::path& root, const std::string& serverAddress) {
  // The agent downloads into the folder the player plays from.
  std::string cfg(TiloraDefaultConfigText());
  const std::string repo = (root / "repo").string();
  // The opening tilora tag with its line feed is 9 characters long, so the paths land directly
  // below it; the default text has to contain exactly that sequence.
  cfg.replace(cfg.find("<tilora>\n") + 9, 0,
              "\t<repositorypath>" + repo + "</repositorypath>\n\t<contentspath>" + repo +
                  "/Contents</contentspath>\n");
  if (!serverAddress.empty()) {
    const std::string from = "<tiloraserver>\n\t\t\t<ipaddress>0.0.0.0</ipaddress>";
    cfg.replace(cfg.find(from), from.size(), "<tiloraserver>\n\t\t\t<ipaddress>" + serverAddress + "</ipaddress>");
  }
  return cfg;
}

// The value store's base folder and Configuration.ini.
bool WriteBase(const fs::path& root, const std::string& ifName, std::string* err) {
  ::setenv("TILORA_ROOT", root.c_str(), 1);
  const fs::path base = root / "base";
  std::error_code ec;
  fs::create_directories(base / "Config", ec);
  RegHandler reg;
  if (!reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", base.string(),
                          static_cast<unsigned long>(2 * base.string().size() + 2))) {
    if (err) *err = "cannot write the value store below " + root.string();
    return false;
  }
  const std::string repo = (root / "repo").string();
  std::ofstream ini(base / "Config" / "Configuration.ini");
  ini << "[Admin]\r\nRepositoryDir=" << repo << "\r\n[Network]\r\nSelectedAdapter=" << ifName << "\r\n";
  ini.close();
  fs::create_directories(root / "repo" / "Contents", ec);
  // The stream is closed before this test so that a failed flush shows too. ec holds only the
  // result of the second create_directories; a missing Config folder shows as a failed ini stream
  // instead.
  if (!ini || ec) {
    if (err) *err = "cannot write the settings below " + root.string();
    return false;
  }
  return true;
}

bool WriteConfig(const fs::path& file, const std::string& text, std::string* err) {
  // The text goes to a sibling file first and is renamed over the old one, so a failed write
  // leaves the previous config whole. The rename runs only if the stream is still good after
  // closing.
  const fs::path tmp = file.string() + ".new";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  std::error_code ec;
  if (!out || (fs::rename(tmp, file, ec), ec)) {
    fs::remove(tmp, ec);
    if (err) *err = "cannot write " + file.string();
    return false;
  }
  return true;
}

}  // namespace

bool WritePcSettings(const fs::path& root, const std::string& ifName, const std::string& serverAddress,
                     std::string* err) {
  return WriteBase(root, ifName, err) &&
         WriteConfig(root / "base" / "Config" / "tilora.cfg", ConfigText(root, serverAddress), err);
}

bool UpdatePcSettings(const fs::path& root, const std::string& ifName, const std::string& serverAddress,
                      std::string* err) {
  if (!WriteBase(root, ifName, err)) return false;
  const fs::path file = root / "base" / "Config" / "tilora.cfg";
  std::ifstream in(file, std::ios::binary);
  if (!in) return WriteConfig(file, ConfigText(root, serverAddress), err);
  std::stringstream text;
  text << in.rdbuf();
  const std::regex server(R"((<tiloraserver>\s*<ipaddress>)[^<]*(</ipaddress>))");
  std::string cfg = text.str();
  // Checked first because regex_replace returns the text unchanged when nothing matches, which
  // would pass for success.
  if (!std::regex_search(cfg, server)) {
    if (err) *err = file.string() + " has no wall server entry; move it aside to have it written anew";
    return false;
  }
  cfg = std::regex_replace(cfg, server, "$1" + serverAddress + "$2", std::regex_constants::format_first_only);
  return WriteConfig(file, cfg, err);
}

}  // namespace walldemo
