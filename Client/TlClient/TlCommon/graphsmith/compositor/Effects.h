#pragma once
// Transition looks of a source: which parts of its picture show, and how opaque, at a
// point of an in or out effect.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace graphsmith {

// Looks, chosen from the effect name (case ignored) by the part after "::", else the
// whole name:
//   "Fade In", "Fade Out", "Qel_Fx_FlyOn::Dissolve"  Cut: the player fades these itself
//   contains "push"                               Push: the picture slides in along the direction
//   contains "blind"                              Blinds: div strips open along the direction
//   contains "block"                              Blocks: a div x div grid, blocks in a fixed shuffle
//   contains "wipe", or a "reveal" family         Wipe: a straight edge uncovers the picture
//   anything else ("dissolve" included)           Dissolve: the picture fades
// The option "L2R", "R2L", "T2B" or "B2T" is the direction of motion (default L2R). An
// out effect moves the same way: the picture leaves along the direction.
enum class EffectLook { Cut, Dissolve, Push, Wipe, Blinds, Blocks };
enum class EffectDir { L2R, R2L, T2B, B2T };

struct EffectSpec {
  std::string name;
  EffectLook look = EffectLook::Cut;
  EffectDir dir = EffectDir::L2R;
  uint32_t durationMs = 0;  // 0: the effect ends as it starts
  int div = 8;              // strips or blocks a side, 1..64; below 1 means 8
  uint32_t delayMs = 0;     // this PC's wait after the start tick
};

EffectSpec MakeEffect(std::string_view name, std::string_view option, uint32_t durationMs, int div, int delayMs);

// A part of the picture: a rectangle of the source (fractions of the cropped source)
// shown on a rectangle of the destination (fractions of the destination rectangle).
struct Piece {
  float su0, sv0, su1, sv1;
  float du0, dv0, du1, dv1;
};

// The pieces and opacity of a source at progress p (0..1) of its in (in = true) or out
// effect. p 0 of an in effect shows nothing (Cut: all); p 1 of an out effect nothing.
void EffectPieces(const EffectSpec& fx, bool in, float p, std::vector<Piece>* pieces, float* alpha);

// Pieces of a picture shifted by (ox, oy) of its own size inside its rectangle: clamped,
// the parts beyond its edges stay empty; wrapped, it repeats.
void ShiftPieces(float ox, float oy, bool wrap, std::vector<Piece>* out);

}  // namespace graphsmith
