// A plug-in swapped for another file after the loader checked it and before it loads.
// The test program stands in for dlopen, so the swap falls exactly between the two.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <routerhub/CPlugInLoader.h>
#include <routerhub/tests/PlugInFolder.h>
#include <switchscript/tests/FakeSwitcher.h>

namespace {
std::function<void()> g_beforeLoad;  // runs once, before the next load that maps a file
std::atomic<int> g_swaps{0};
}  // namespace

extern "C" void* dlopen(const char* file, int mode) {
  using DlopenFn = void* (*)(const char*, int);
  static DlopenFn real = reinterpret_cast<DlopenFn>(::dlsym(RTLD_NEXT, "dlopen"));
  if (g_beforeLoad && (mode & RTLD_NOLOAD) == 0) {
    auto swap = std::move(g_beforeLoad);
    g_beforeLoad = nullptr;
    swap();
    ++g_swaps;
  }
  return real(file, mode);
}

namespace {

TEST(PlugInSwapTest, TheFileLoadedIsTheFileChecked) {
  PlugInFolder folder;
  folder.AddFake("fake_dup.so", "driver.so");
  // The replacement is a plug-in that passes every check too, and marks when it runs.
  fs::path replacement = folder.Plugins().parent_path() / "replacement.so";
  fs::copy_file(fs::path(TL_FAKE_PLUGIN_DIR) / "fake_sentinel.so", replacement);
  ::chmod(replacement.c_str(), 0755);
  g_beforeLoad = [&] { fs::rename(replacement, folder.Plugins() / "driver.so"); };

  CPlugInLoader loader;
  EXPECT_EQ(loader.LoadPlugIns(), 1);
  ASSERT_EQ(g_swaps.load(), 1) << "the swap never happened";
  EXPECT_FALSE(folder.CodeRan()) << "the file swapped in ran";
  MatrixModelList models;
  loader.GetMatSwitcherModel(&models);
  ASSERT_EQ(models.size(), 2u);  // the checked driver's two models
  EXPECT_EQ(models[0].modelName, "EXTRON DXP HDMI 8X8");

  // The swapped-in file, checked in its turn on the next scan, is a driver of its own.
  CPlugInLoader next;
  EXPECT_EQ(next.LoadPlugIns(), 1);
  EXPECT_TRUE(folder.CodeRan());
  models.clear();
  next.GetMatSwitcherModel(&models);
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].modelName, "FAKE SWITCHER 2X2");
}

}  // namespace
