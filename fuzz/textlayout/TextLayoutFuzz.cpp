// Text layouts: the first byte chooses whether the rest is the head file (with a good
// message file beside it) or a message file (behind a good head).
#include <layoutcore/RtTllHelper.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <platform/DebugOut.h>

namespace {
// RemoveRoot reads this at exit, so it is filled in before the handler is registered.
std::string g_root;
void RemoveRoot() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}
std::string g_repo;

// The id m1 and the name one.xml match the path m1/one.xml that the harness writes under the
// repository; renaming one side alone would break the link between head and message.
constexpr const char* kHead = R"(<textcontent id="t" version="1"><starttime>2015:06:30-08:00:00</starttime><messagefiles><filename id="m1">one.xml</filename></messagefiles></textcontent>)";
// The screen id VM001 is the one handed to ParseTLX, and the message id m1 repeats the id in the
// head.
constexpr const char* kMessage = R"(<message id="m1" version="1"><wallsize><columns>2</columns><rows>1</rows></wallsize><position>top</position><boundary><width>3840</width><height>200</height></boundary><resolution><width>3840</width><height>1080</height></resolution><font><name>Sans</name><size>48</size><color>255</color></font><screenmap><screen id="VM001"><resolution><width>1920</width><height>1080</height></resolution><column>0</column><row>0</row><source><PositionX>0</PositionX><PositionY>0</PositionY><Width>1</Width><Height>1</Height></source></screen></screenmap><align>left</align><duration>1</duration><text>x</text></message>)";

// Truncation matters because the same paths are reused: without it, a short input would keep the
// tail of a longer earlier one.
void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plat::SetDebugEnabled(false);
  std::string root = (std::filesystem::temp_directory_path() / "tl-text-fuzz-XXXXXX").string();
  if (!::mkdtemp(root.data())) abort();
  // The data root goes when the process ends normally.
  g_root = root;
  std::atexit(RemoveRoot);
  ::setenv("TILORA_ROOT", root.c_str(), 1);
  g_repo = root + "/repository";
  std::filesystem::create_directories(g_repo + "/m1");
  return 0;
}

// Both files are rewritten for every input, so a mutated head or message from an earlier run never
// sits beside the current one. The messages are walked only if ParseTLX accepts the pair.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Only the lowest bit counts: 0x03 makes the rest a head file, 0x02 a message file. The byte
  // itself is not written to either file.
  const bool head = data[0] & 1;
  const std::string headText = kHead, messageText = kMessage;
  if (head) {
    Write(g_repo + "/t.tlx", data + 1, size - 1);
    Write(g_repo + "/m1/one.xml", reinterpret_cast<const uint8_t*>(messageText.data()),
          messageText.size());
  } else {
    Write(g_repo + "/t.tlx", reinterpret_cast<const uint8_t*>(headText.data()), headText.size());
    Write(g_repo + "/m1/one.xml", data + 1, size - 1);
  }
  RtTllHelper helper;
  helper.SetRepositDirectroy(g_repo);
  TlRtTextContent content;
  if (helper.ParseTLX("t.tlx", "VM001", &content)) {
    for (TlRtTextMessage* m = content.GetCurrentTextMessage(); m; m = content.GetNextTextMessage()) {
      std::string text;
      m->GetText(text);
      // With a single message the loop ends after reading its text, without asking for a next one.
      if (content.GetMessageSize() == 1) break;
    }
  }
  return 0;
}
