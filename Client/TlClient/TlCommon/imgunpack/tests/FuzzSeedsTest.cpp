// Writes the seed corpora of the fuzz targets when IMGUNPACK_SEED_DIR names the fuzz
// folder (…/fuzz); otherwise it only checks that every seed decodes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "ScreenEncoder.h"
#include "SeedStreams.h"

namespace zavo::test {
namespace {

void Check(const std::string& corpus, const std::vector<Seed>& seeds) {
  const char* dir = std::getenv("IMGUNPACK_SEED_DIR");
  for (const Seed& s : seeds) {
    // Every access unit of a seed decodes on its own decoder in turn.
    TestDecoder d;
    std::vector<uint8_t> file;
    for (const auto& au : s.units) {
      EXPECT_EQ(d.decode(au), kDecodeOk) << s.name;
      const uint32_t n = static_cast<uint32_t>(au.size());
      for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(n >> (8 * i)));
      file.insert(file.end(), au.begin(), au.end());
    }
    if (dir) {
      std::ofstream f(std::string(dir) + "/" + corpus + "/corpus/" + s.name, std::ios::binary);
      f.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
  }
}

TEST(FuzzSeeds, ScreenStreams) { Check("imgunpack", ScreenSeeds()); }
TEST(FuzzSeeds, NaturalStreams) { Check("imgunpack_natural", NaturalSeeds()); }

}  // namespace
}  // namespace zavo::test
