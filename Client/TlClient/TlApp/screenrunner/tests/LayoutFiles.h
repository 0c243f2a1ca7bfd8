/*
 * Builds test input in code. WriteBmp puts a picture on disk, Layout returns the XML text that
 * names pictures and places them on screens, and PlayMessage returns the bytes of a message that
 * asks for one scene of a layout. The functions share no state and do not check each other's
 * input, so the caller must keep file names, group ids and scene numbers in step and must save the
 * layout text itself.
 */
#pragma once
// Layout files for the player's tests: one monitor (VM001, 1920 x 1080), groups of one
// picture each, every picture one plain colour, so the composed frame tells which screen
// shows where; and the wall agent's play message for such a layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <wireparse/MessageControl.h>
#include <wireparse/TiloraParser.h>

namespace layoutfiles {

namespace fs = std::filesystem;

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kBlack{0, 0, 0};

// A 4 x 4 BMP of one colour.
inline void WriteBmp(const fs::path& file, Rgb c) {
  fs::create_directories(file.parent_path());
  std::vector<uint8_t> b = {'B', 'M'};
  // BMP header fields are little-endian, so the low byte goes first: 54 is written as 36 00 00 00
  // in hex.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  // The whole file is 102 bytes: 54 of headers (14 + 40) and 48 of pixels.
  u32(54 + 4 * 4 * 3);
  u32(0);
  u32(54);
  u32(40);
  u32(4);
  u32(4);
  u16(1);
  // At 24 bits a row takes 4 * 3 = 12 bytes, already a multiple of 4, so no row padding is
  // written; another width could need it.
  u16(24);
  u32(0);
  u32(4 * 4 * 3);
  u32(2835);
  u32(2835);
  u32(0);
  u32(0);
  // BMP stores blue first. With all 16 pixels alike, the bottom-up row order does not matter.
  for (int i = 0; i < 16; ++i) {
    b.push_back(c.b);
    b.push_back(c.g);
    b.push_back(c.r);
  }
  // The temporary stream closes at the end of this statement, so the data is flushed before the
  // function returns. A failed open or write is not reported.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

struct ScreenDef {
  // Must equal the id of one of the groups given to Layout, which does not check it.
  int mcId;
  int z;
  int x, y, w, h;  // destination, pixels of the monitor
};
struct SceneDef {
  int no;
  bool hide;
  std::vector<ScreenDef> screens;
};

// A layout of picture groups (id -> file in the same file id folder) and scenes.
inline std::string Layout(const std::vector<std::pair<int, std::string>>& groups, const std::vector<SceneDef>& scenes,
                          int wallId = -1, int playTimeMs = 60000) {
  std::string x = "<?xml version='1.0' encoding='utf-8'?>\n<Content id=\"c0ffee00-0000-0000-0000-000000000001\" "
                  "version=\"3\"><Name>Test</Name><FileID>f1</FileID><NaturalFill>False</NaturalFill>"
                  "<Boundary><Width>1920</Width><Height>1080</Height></Boundary>";
  // A negative id leaves the element out, while 0 is written as a real id.
  if (wallId >= 0) x += "<WallID>" + std::to_string(wallId) + "</WallID>";
  x += "<MonitorMap><Monitor><Model><Name>P</Name><Resolution><Width>1920</Width><Height>1080</Height></Resolution>"
       "<PanelSize><Width>1</Width><Height>1</Height></PanelSize><BezelSize><LeftRight>0</LeftRight>"
       "<TopBottom>0</TopBottom></BezelSize></Model><ID>MON-1</ID><MapID>VM001</MapID><PositionX>0</PositionX>"
       "<PositionY>0</PositionY><Width>1920</Width><Height>1080</Height><Angle>0</Angle></Monitor></MonitorMap>";
  // The file name goes into CDATA, so & and < need no escaping, but a name holding ]]> would end
  // the section early.
  for (const auto& [id, file] : groups)
    x += "<MediaContents id=\"" + std::to_string(id) + "\"><Name>g</Name><Size>1</Size><Z-Order>0</Z-Order>"
         "<Resolution><PositionX>0</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height>"
         "</Resolution><MediaSource name=\"p\" type=\"Image\" typeGUID=\"g-" + std::to_string(id) +
         "\"><Filename FileID=\"media\"><![CDATA[" + file + "]]></Filename><StartTime>0</StartTime>"
         "<Duration>60000</Duration></MediaSource></MediaContents>";
  x += "<SceneSize>" + std::to_string(scenes.size()) + "</SceneSize>";
  // playTimeMs changes only the scene's PlayTime; screen and picture durations stay at 60000.
  for (const SceneDef& s : scenes) {
    x += "<Scene no=\"" + std::to_string(s.no) + "\" name=\"s\"><PlayTime>" + std::to_string(playTimeMs) + "</PlayTime><Hide>" +
         (s.hide ? "TRUE" : "FALSE") + "</Hide><Continue>FALSE</Continue><ScreenSize>" +
         std::to_string(s.screens.size()) + "</ScreenSize>";
    for (const ScreenDef& c : s.screens)
      x += "<Screen name=\"s\" duration=\"60000\"><ID>MON-1</ID><Z-Order>" + std::to_string(c.z) +
           "</Z-Order><StartTime>0</StartTime><Duration>60000</Duration><McID>" + std::to_string(c.mcId) +
           "</McID><SyncGroupId>-1</SyncGroupId><Resolution><PositionX>0</PositionX><PositionY>0</PositionY>"
           "<Width>1920</Width><Height>1080</Height></Resolution><Angle>0</Angle><Source><PositionX>0</PositionX>"
           "<PositionY>0</PositionY><Width>1</Width><Height>1</Height></Source><Destination><PositionX>" +
           std::to_string(c.x) + "</PositionX><PositionY>" + std::to_string(c.y) + "</PositionY><Width>" +
           std::to_string(c.w) + "</Width><Height>" + std::to_string(c.h) + "</Height></Destination></Screen>";
    x += "</Scene>";
  }
  return x + "</Content>\n";
}

// A 0x1010 play message, its body scrambled as the wall agent sends it.
inline std::vector<uint8_t> PlayMessage(const std::string& fileId, const std::string& name, int scene,
                                 const char* vmid = "VM999") {
  TiloraParser p;
  // EXPECT, because gtest's ASSERT macros need a function returning void. A failure is therefore
  // recorded and the code below still runs.
  EXPECT_TRUE(p.SetPlayContents(vmid, fileId, name, static_cast<int16_t>(scene)));
  MessageControl mc;
  const uint8_t node[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_TRUE(mc.SetMessageHeader(node, 2, 2, 0x1010));
  std::vector<uint8_t> out;
  uint16_t len = 0;
  EXPECT_TRUE(mc.GetContent(out, len, &p));
  // Cuts the buffer to the length GetContent reported, so the caller can use size() as the message
  // length.
  out.resize(len);
  return out;
}

}  // namespace layoutfiles
