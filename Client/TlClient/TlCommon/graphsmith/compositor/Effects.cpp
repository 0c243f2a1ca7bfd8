/*
 * Turns an effect's name and option into a spec, then a spec and a progress value into source and
 * destination rectangles with one opacity. MakeEffect settles look, direction and strip count, so
 * EffectPieces needs only that spec and the progress. An out effect has no geometry of its own: it
 * runs the in look with the progress reversed. ShiftPieces stands apart and cuts a scrolled
 * picture into pieces of the same kind. Nothing is kept between calls, so equal arguments give
 * equal pieces.
 */
#include "Effects.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numeric>

namespace graphsmith {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

EffectDir Opposite(EffectDir d) {
  switch (d) {
    case EffectDir::L2R: return EffectDir::R2L;
    case EffectDir::R2L: return EffectDir::L2R;
    case EffectDir::T2B: return EffectDir::B2T;
    case EffectDir::B2T: return EffectDir::T2B;
  }
  return d;
}

bool Horizontal(EffectDir d) { return d == EffectDir::L2R || d == EffectDir::R2L; }

// An interval [a, b] of the moving axis mapped to the piece of the full picture.
Piece AlongAxis(EffectDir d, float sa, float sb, float da, float db) {
  if (Horizontal(d)) return Piece{sa, 0.f, sb, 1.f, da, 0.f, db, 1.f};
  return Piece{0.f, sa, 1.f, sb, 0.f, da, 1.f, db};
}

// Rank of each block in the fixed shuffle: blocks appear in rank order.
std::vector<int> BlockRanks(int n) {
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  // The fixed seed gives the same shuffle on each call, so a block shown at one progress is still
  // shown at the next; a changing seed would make blocks flicker. The shift drops the low bits,
  // which repeat soonest in this kind of generator.
  uint32_t state = 0x9E3779B9u;
  for (int i = n - 1; i > 0; --i) {
    state = state * 1664525u + 1013904223u;
    std::swap(order[i], order[(state >> 8) % static_cast<uint32_t>(i + 1)]);
  }
  std::vector<int> rank(n);
  // Inverts the permutation: if order[0] is 5, block 5 gets rank 0 and appears first.
  for (int i = 0; i < n; ++i) rank[order[i]] = i;
  return rank;
}

// How much of the picture an in effect shows at v (0 nothing .. 1 all), moving along d.
void InLook(EffectLook look, EffectDir d, int div, float v, std::vector<Piece>* pieces, float* alpha) {
  const bool forward = d == EffectDir::L2R || d == EffectDir::T2B;
  switch (look) {
    case EffectLook::Cut:
      pieces->push_back(Piece{0, 0, 1, 1, 0, 0, 1, 1});
      return;
    case EffectLook::Dissolve:
      pieces->push_back(Piece{0, 0, 1, 1, 0, 0, 1, 1});
      *alpha = v;
      return;
    // At v 0.25 going L2R, source 0.75..1 lands on 0..0.25; going R2L, source 0..0.25 lands on
    // 0.75..1.
    case EffectLook::Push:
      if (v <= 0.f) return;
      // The leading edge of the picture comes first.
      if (forward) pieces->push_back(AlongAxis(d, 1.f - v, 1.f, 0.f, v));
      else pieces->push_back(AlongAxis(d, 0.f, v, 1.f - v, 1.f));
      return;
    case EffectLook::Wipe:
      if (v <= 0.f) return;
      if (forward) pieces->push_back(AlongAxis(d, 0.f, v, 0.f, v));
      else pieces->push_back(AlongAxis(d, 1.f - v, 1.f, 1.f - v, 1.f));
      return;
    case EffectLook::Blinds: {
      if (v <= 0.f) return;
      // With div 4 and v 0.5 each strip is 0.125 wide and, going forward, they start at 0, 0.25,
      // 0.5 and 0.75. At v 1 neighbours meet and the picture is whole.
      for (int i = 0; i < div; ++i) {
        float a = static_cast<float>(i) / div;
        float w = v / div;
        float b = static_cast<float>(i + 1) / div;
        if (forward) pieces->push_back(AlongAxis(d, a, a + w, a, a + w));
        else pieces->push_back(AlongAxis(d, b - w, b, b - w, b));
      }
      return;
    }
    case EffectLook::Blocks: {
      int n = div * div;
      // Rounds to the nearest count: with div 8, v 0.5 shows 32 of 64 blocks, while v 0.005 gives
      // 0.82, which truncates to none.
      int shown = std::clamp(static_cast<int>(v * n + 0.5f), 0, n);
      if (shown == 0) return;
      std::vector<int> rank = BlockRanks(n);
      for (int i = 0; i < n; ++i) {
        if (rank[i] >= shown) continue;
        float x0 = static_cast<float>(i % div) / div, y0 = static_cast<float>(i / div) / div;
        float x1 = x0 + 1.f / div, y1 = y0 + 1.f / div;
        pieces->push_back(Piece{x0, y0, x1, y1, x0, y0, x1, y1});
      }
      return;
    }
  }
}

}  // namespace

EffectSpec MakeEffect(std::string_view name, std::string_view option, uint32_t durationMs, int div, int delayMs) {
  EffectSpec fx;
  fx.name = std::string(name);
  fx.durationMs = durationMs;
  fx.div = div < 1 ? 8 : std::min(div, 64);
  fx.delayMs = delayMs > 0 ? static_cast<uint32_t>(delayMs) : 0;

  std::string opt = Lower(option);
  if (opt == "r2l") fx.dir = EffectDir::R2L;
  else if (opt == "t2b") fx.dir = EffectDir::T2B;
  else if (opt == "b2t") fx.dir = EffectDir::B2T;
  else fx.dir = EffectDir::L2R;

  // Must come before the split at "::", or the part "dissolve" would select the Dissolve look.
  if (name == "Fade In" || name == "Fade Out" || name == "Qel_Fx_FlyOn::Dissolve") {
    fx.look = EffectLook::Cut;
    return fx;
  }
  std::string all = Lower(name);
  std::string family, part = all;
  if (auto pos = all.find("::"); pos != std::string::npos) {
    family = all.substr(0, pos);
    part = all.substr(pos + 2);
  }
  // The first match wins, so a "reveal" family decides only when the part names no push, blind or
  // block. Without "::" the family is empty and cannot match.
  if (part.find("push") != std::string::npos) fx.look = EffectLook::Push;
  else if (part.find("blind") != std::string::npos) fx.look = EffectLook::Blinds;
  else if (part.find("block") != std::string::npos) fx.look = EffectLook::Blocks;
  else if (part.find("wipe") != std::string::npos || family.find("reveal") != std::string::npos)
    fx.look = EffectLook::Wipe;
  else fx.look = EffectLook::Dissolve;
  return fx;
}

void EffectPieces(const EffectSpec& fx, bool in, float p, std::vector<Piece>* pieces, float* alpha) {
  pieces->clear();
  *alpha = 1.f;
  p = std::clamp(p, 0.f, 1.f);
  if (in) {
    InLook(fx.look, fx.dir, fx.div, p, pieces, alpha);
    return;
  }
  if (fx.look == EffectLook::Cut) return;  // gone at once
  // Leaving along the direction is arriving from the opposite side, played backwards.
  EffectDir d = fx.look == EffectLook::Blocks ? fx.dir : Opposite(fx.dir);
  // L2R leaving at p 0.25 becomes R2L at v 0.75: a push draws source 0..0.75 on 0.25..1, a quarter
  // further right. Blocks ignore the direction and vanish in the reverse of their order of
  // arrival.
  InLook(fx.look, d, fx.div, 1.f - p, pieces, alpha);
}

// Pieces of a picture shifted by (ox, oy) of its own size inside its rectangle: clamped,
// the parts beyond its edges stay empty; wrapped, it repeats.
void ShiftPieces(float ox, float oy, bool wrap, std::vector<Piece>* out) {
  struct Span { float s0, s1, u0, u1; };
  auto spans = [wrap](float o, Span* sp) -> int {
    if (!wrap) {
      // Offset 0.25 shows source 0..0.75 on 0.25..1; an offset of 1 or more, or -1 or less, leaves
      // no span and so no pieces.
      float s0 = std::max(0.f, o), s1 = std::min(1.f, 1.f + o);
      if (s1 <= s0) return 0;
      sp[0] = {s0, s1, s0 - o, s1 - o};
      return 1;
    }
    // floor keeps the fraction in 0..1 for negative offsets too: -0.25 gives 0.75. A whole offset
    // takes the single-span path below, which avoids a zero-width second span.
    float f = o - std::floor(o);
    if (f <= 0.f) {
      sp[0] = {0.f, 1.f, 0.f, 1.f};
      return 1;
    }
    sp[0] = {f, 1.f, 0.f, 1.f - f};
    sp[1] = {0.f, f, 1.f - f, 1.f};
    return 2;
  };
  Span xs[2], ys[2];
  int nx = spans(ox, xs), ny = spans(oy, ys);
  out->clear();
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j)
      out->push_back(Piece{xs[i].u0, ys[j].u0, xs[i].u1, ys[j].u1, xs[i].s0, ys[j].s0, xs[i].s1, ys[j].s1});
}

}  // namespace graphsmith
