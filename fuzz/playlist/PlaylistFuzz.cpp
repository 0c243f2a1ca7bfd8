// Playlist records: the input is laid over a zeroed record (head and first items), read,
// and built into a content over a fixed wall template.
#include <layoutcore/LmMsgScheduleObj.h>
#include <layoutcore/RtTllHelper.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <platform/DebugOut.h>

namespace {
// Constructed before RemoveRoot is registered with atexit, so the handler runs before this string
// is destroyed.
std::string g_root;
// The error_code overload keeps a failed removal from throwing while the process exits.
void RemoveRoot() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}
std::string g_template;

// Its only monitor has MapID VM005 and DevID dev-a, the same two values the harness passes to
// ParsePlaylistFromServer, so change them together.
constexpr const char* kTemplate = R"(<Content id="5c0ffee0-1234-4abc-9def-00000000aaaa" version="2"><Name>t</Name><FileID>f</FileID><NaturalFill>True</NaturalFill><RegularForm width="4" height="2">True</RegularForm><Boundary><Width>3840</Width><Height>1080</Height></Boundary><WallID>7</WallID><MonitorMap><Monitor><Model><Name>m</Name><Resolution><Width>1920</Width><Height>1080</Height></Resolution><BezelSize><LeftRight>10</LeftRight><TopBottom>10</TopBottom></BezelSize></Model><ID>A</ID><MapID>VM005</MapID><DevID>dev-a</DevID><PositionX>1920</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height><Angle>45</Angle></Monitor></MonitorMap><SceneSize>1</SceneSize><Scene no="1" name="s"><PlayTime>1</PlayTime><ScreenSize>0</ScreenSize></Scene></Content>)";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plat::SetDebugEnabled(false);
  std::string root = (std::filesystem::temp_directory_path() / "tl-playlist-fuzz-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside root itself, so root holds the real folder name only after
  // this call and must not be copied earlier.
  if (!::mkdtemp(root.data())) abort();
  // The data root goes when the process ends normally.
  g_root = root;
  std::atexit(RemoveRoot);
  ::setenv("TILORA_ROOT", root.c_str(), 1);
  g_template = root + "/t.tlt";
  std::ofstream(g_template) << kTemplate;
  return 0;
}

// The template is written once at start-up, while the record, content and helper are new for each
// input, so these objects carry nothing from one run to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> record(_LmMsgScheduleObj::kSize, 0);
  // The smaller length bounds the copy: a 10-byte input sets bytes 0 to 9 and leaves the rest
  // zero, and input beyond kSize is ignored.
  std::copy_n(data, std::min(size, record.size()), record.begin());
  std::optional<_LmMsgScheduleObj> rec = _LmMsgScheduleObj::Read(record.data(), record.size());
  if (!rec) return 0;
  TlRtContent content;
  RtTllHelper helper;
  helper.ParsePlaylistFromServer(g_template, "VM005", "dev-a", &content, &*rec);
  return 0;
}
