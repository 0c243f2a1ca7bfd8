/*
 * Encodes generated pictures into short, named streams, one per row of a table that pairs a
 * picture size with a set of coding tools. Each row gets its own encoder, which takes three frames
 * in order, and the units are stored in that same order. Screen rows cut their frames from a
 * synthetic desktop, while natural rows use generated photos and a plan callback that picks the
 * coding of each macroblock.
 */
#include "SeedStreams.h"

#include "NaturalEncoder.h"
#include "ScreenEncoder.h"

namespace zavo::test {

std::vector<Seed> ScreenSeeds() {
  std::vector<Seed> seeds;
  const Picture big = MakeDesktop(1920, 1080, 0);
  struct Cfg {
    const char* name;
    int w, h, rows, slots;
    bool raw, palette, synthetic, copies;
  } cfgs[] = {{"raw", 32, 32, 1, 0, true, false, false, false},
              {"palette", 64, 48, 1, 2, false, true, false, false},
              {"synthetic", 48, 32, 2, 0, false, false, true, false},
              {"tools", 80, 64, 2, 3, true, true, true, true}};
  for (const auto& c : cfgs) {
    ScreenEncoderConfig cfg;
    cfg.width = c.w;
    cfg.height = c.h;
    cfg.rowsPerSlice = c.rows;
    cfg.historySlots = c.slots;
    cfg.scrollCandidates = {5, -5};
    cfg.allowRaw = c.raw;
    cfg.allowPalette = c.palette;
    cfg.allowSynthetic = c.synthetic;
    cfg.allowCopies = c.copies;
    ScreenEncoder enc(cfg);
    Seed s{c.name, {}};
    for (int f = 0; f < 3; ++f) {
      const Picture desk = MakeDesktop(1920, 1080, f);
      Picture p(c.w, c.h);
      for (int pl = 0; pl < 3; ++pl)
        for (int y = 0; y < c.h; ++y)
          for (int x = 0; x < c.w; ++x) p.at(pl, x, y) = desk.at(pl, 150 + x, 110 + y);
      s.units.push_back(enc.Encode(p, false));
    }
    seeds.push_back(s);
  }
  (void)big;
  return seeds;
}

}  // namespace zavo::test

namespace zavo::test {

std::vector<Seed> NaturalSeeds() {
  std::vector<Seed> seeds;
  struct Cfg {
    const char* name;
    int w, h, qp;
    bool constrained;
    int inter;  // plan of inter pictures: 0 motion copy, 2 motion + residual, 3 single plane
  } cfgs[] = {{"intra-q20", 48, 32, 20, false, 2}, {"inter-q30", 64, 48, 30, true, 2},
              {"copy-q10", 32, 32, 10, true, 0},   {"plane-q0", 32, 32, 0, false, 3},
              {"plane-q40", 48, 32, 40, false, 3}};
  for (const auto& c : cfgs) {
    NaturalEncoderConfig cfg;
    cfg.width = c.w;
    cfg.height = c.h;
    cfg.qp = cfg.qpAlt = c.qp;
    cfg.constrainedIntra = c.constrained;
    const int inter = c.inter;
    cfg.plan = [inter](int mx, int my, bool intra) {
      NaturalPlan p;
      // Cycles the split shapes over the grid. Even a 2x2 grid meets all four values: (0,0) gives
      // 0, (1,0) gives 1, (0,1) gives 2 and (1,1) gives 3, which splits with subsplit 0x6 and
      // plane 0.
      const int k = (mx + 2 * my) % 4;
      // The row's inter plan counts only outside intra pictures, which use type 1 throughout.
      p.type = intra ? 1 : inter;
      p.split = k >= 1;
      p.subsplit = k == 2 ? 0xF : k == 3 ? 0x6 : 0;
      p.plane = k % 3;
      return p;
    };
    NaturalEncoder enc(cfg);
    Seed s{c.name, {}};
    for (int f = 0; f < 3; ++f) s.units.push_back(enc.Encode(MakePhoto(c.w, c.h, 3, 2 * f, f), false));
    seeds.push_back(s);
  }
  return seeds;
}

}  // namespace zavo::test
