// Builds that fail for want of an element, run under the leak checker: a network stream
// without its demuxer, and without its queue. Each is refused; the elements made for it
// must all be gone at the end of the process.
#include <gst/gst.h>
#include <gtest/gtest.h>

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

TEST(BuildFailures, NetworkStreamWithoutDemuxerOrQueueIsRefused) {
  ASSERT_TRUE(InitMedia(TL_PLUGIN_DIR));
  Player p;
  DWORD id = 0;
  Uninstall({"tsdemux"});
  EXPECT_TRUE(FAILED(p.b.AddSource(std::string_view("239.1.2.3"), 5004, "UDP", id, 0)));
  Uninstall({"queue"});
  EXPECT_TRUE(FAILED(p.b.AddSource(std::string_view("239.1.2.3"), 5006, "UDP", id, 0)));
}

}  // namespace
}  // namespace graphsmith
