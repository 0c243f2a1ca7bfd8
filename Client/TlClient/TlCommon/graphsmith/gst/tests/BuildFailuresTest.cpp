// Builds that fail, run under the leak checker: a file nothing can read, a file whose
// video no installed decoder takes, a network stream without its demuxer and without its
// queue. Each is refused; the elements and messages made for it must all be gone at the
// end of the process, as must those of a file that played to its end and was deleted.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graphsmith/gst/tests/CodedMedia.h"

namespace graphsmith {
namespace {

using namespace testmedia;

// Takes the factories out of this process's registry: as if they were not installed.
void Uninstall(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (GstPluginFeature* f = gst_registry_lookup_feature(gst_registry_get(), n.c_str())) {
      gst_registry_remove_feature(gst_registry_get(), f);
      gst_object_unref(f);
    }
  }
}

// Every installed decoder that takes the caps.
std::vector<std::string> DecodersOf(const char* caps) {
  GstCaps* c = gst_caps_from_string(caps);
  GList* all = gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DECODER, GST_RANK_NONE);
  GList* fit = gst_element_factory_list_filter(all, c, GST_PAD_SINK, FALSE);
  std::vector<std::string> names;
  for (GList* l = fit; l != nullptr; l = l->next) names.emplace_back(GST_OBJECT_NAME(l->data));
  gst_plugin_feature_list_free(fit);
  gst_plugin_feature_list_free(all);
  gst_caps_unref(c);
  return names;
}

// Run in one order: each step takes away more of what the next would need.
TEST(BuildFailures, FilesAndStreamsThatCannotBeBuiltAreRefusedAndLeaveNothing) {
  ASSERT_TRUE(InitMedia(TL_PLUGIN_DIR));
  fs::path dir = fs::temp_directory_path() / ("gst_build_failures_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path h264 = dir / "h264.mkv";
  ASSERT_TRUE(MakeByDescription("videotestsrc num-buffers=10 ! video/x-raw,width=64,height=48 ! "
                                "x264enc speed-preset=ultrafast ! h264parse ! matroskamux ! filesink location=" +
                                h264.string()));
  fs::path noise = dir / "noise.bin";
  {
    std::ofstream out(noise, std::ios::binary);
    for (int i = 0; i < 64 * 1024; ++i) out.put(static_cast<char>((i * 7919 + 13) % 251));
  }
  {
    Player p;
    DWORD id = 0;
    {
      SCOPED_TRACE("a file that plays to its end");
      ASSERT_EQ(p.b.AddSource(h264.string(), id, 0, false, 100), S_OK);
      ASSERT_TRUE(SUCCEEDED(p.b.Play(id)));
      EXPECT_TRUE(WaitFor([&] { return p.b.IsComplete(id); }, 60));
      EXPECT_TRUE(SUCCEEDED(p.b.DeleteSource(id, true)));
    }
    {
      SCOPED_TRACE("a file nothing can read");
      EXPECT_TRUE(FAILED(p.b.AddSource(noise.string(), id, 0, false, 100)));
    }
    {
      SCOPED_TRACE("a file whose video no decoder takes");
      std::vector<std::string> decoders = DecodersOf("video/x-h264,stream-format=avc,alignment=au");
      ASSERT_FALSE(decoders.empty());
      Uninstall(decoders);
      EXPECT_TRUE(FAILED(p.b.AddSource(h264.string(), id, 0, false, 100)));
    }
    {
      SCOPED_TRACE("a network stream without its demuxer, then without its queue");
      Uninstall({"tsdemux"});
      EXPECT_TRUE(FAILED(p.b.AddSource(std::string_view("239.1.2.3"), 5004, "UDP", id, 0)));
      Uninstall({"queue"});
      EXPECT_TRUE(FAILED(p.b.AddSource(std::string_view("239.1.2.3"), 5006, "UDP", id, 0)));
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace graphsmith
