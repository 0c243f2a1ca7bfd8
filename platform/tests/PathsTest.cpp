/*
 * Checks the path helpers: names from outside stay below a base folder, Windows paths map below
 * the data root, and a file is found whatever the case of its name.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/Paths.h"

using namespace plat;
namespace fs = std::filesystem;

TEST(Paths, ConfinesNamesFromOutside) {
  const fs::path base = "/srv/repo";
  // Any ".." part is refused, even in "a/../b", which would end inside the base. The name with a
  // NUL needs its explicit length of 3, or the string would end after "a".
  struct Case {
    std::string name;
    const char* expect;  // null: refused
  } cases[] = {
      {"video.mp4", "/srv/repo/video.mp4"},
      {"sub\\clip.avi", "/srv/repo/sub/clip.avi"},
      {"a/./b", "/srv/repo/a/b"},
      {"..\\x", nullptr},
      {"/etc/passwd", nullptr},
      {"a/../../b", nullptr},
      {"a/../b", nullptr},
      {"C:\\x", nullptr},
      {"c:x", nullptr},
      {"\\\\server\\share", nullptr},
      {"", nullptr},
      {".", nullptr},
      {std::string("a\0b", 3), nullptr},
  };
  for (const auto& c : cases) {
    auto got = ConfineName(base, c.name);
    if (c.expect == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->string(), c.expect);
    }
  }
}

TEST(Paths, MapsWindowsDrivesBelowTheDataRoot) {
  setenv("TILORA_ROOT", "/tmp/tlroot", 1);
  // The drive letter becomes a lower-case folder below the root, while the rest keeps its case.
  EXPECT_EQ(MapWindowsPath("D:\\Lumetra").string(), "/tmp/tlroot/d/Lumetra");
  EXPECT_EQ(MapWindowsPath("c:\\Lumetra_Backup\\").string(), "/tmp/tlroot/c/Lumetra_Backup/");
  // Without a drive the path stays relative, and only its separators change.
  EXPECT_EQ(MapWindowsPath("Log\\a.txt").string(), "Log/a.txt");
  EXPECT_EQ(DataRoot().string(), "/tmp/tlroot");
  unsetenv("TILORA_ROOT");
}

TEST(Paths, FindsNamesWithoutRegardToCase) {
  fs::path dir = fs::temp_directory_path() / ("tl_paths_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "Movie.MP4") << "x";
  auto hit = FindNoCase(dir, "movie.mp4");
  ASSERT_TRUE(hit.has_value());
  // The result carries the spelling on disk, not the one asked for.
  EXPECT_EQ(hit->filename(), "Movie.MP4");
  EXPECT_FALSE(FindNoCase(dir, "other.mp4").has_value());
  fs::remove_all(dir);
}
