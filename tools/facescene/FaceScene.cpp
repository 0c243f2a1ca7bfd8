/*
 * Scripts audience scenes, draws their frames and works out what a viewer counter should find in
 * them. MakeScene sets the actors' keys; RenderFrame and TruthOf both ask Actor::At where an actor
 * is at a frame's time, so picture and truth follow one script. RenderFrame seeds its random
 * numbers anew from the scene and the frame index, so frames need no particular order.
 */
#include "FaceScene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace facescene {

// Walks to the first key pair that ends at or after t, so keys must be in ascending time. Both end
// times count as present; on false, x and yaw keep their values. Between {20, 620, 0} and {20.5,
// 620, 35}, t = 20.25 gives k = 0.5 and yaw 17.5.
bool Actor::At(double t, double& x, double& yaw) const {
  if (keys.empty() || t < keys.front().t || t > keys.back().t) return false;
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    const Key& a = keys[i];
    const Key& b = keys[i + 1];
    if (t <= b.t) {
      // If the first two keys share one time, the second is taken instead of dividing by zero.
      const double k = b.t > a.t ? (t - a.t) / (b.t - a.t) : 1.0;
      x = a.x + (b.x - a.x) * k;
      yaw = a.yaw + (b.yaw - a.yaw) * k;
      return true;
    }
  }
  // Reached by an actor with a single key, at exactly that key's time.
  x = keys.back().x;
  yaw = keys.back().yaw;
  return true;
}

namespace {

Actor Make(Role r, double y, double width, double skin, uint8_t b, uint8_t g, uint8_t red, std::vector<Key> keys) {
  Actor a;
  a.role = r;
  a.y = y;
  a.width = width;
  a.skin = skin;
  a.body[0] = b;
  a.body[1] = g;
  a.body[2] = red;
  a.keys = std::move(keys);
  return a;
}

}  // namespace

Scene MakeScene(double seconds) {
  Scene s;
  s.seconds = seconds;
  const double off = -60;      // left of the picture
  const double offRight = 924;  // right of it
  if (seconds >= 60) {
    // Viewer looking at the screen throughout.
    s.actors.push_back(Make(Role::Viewer, 190, 96, 175, 40, 40, 190, {{3, 250, 0}, {25, 250, 0}}));
    // Viewer who looks away for ten seconds.
    s.actors.push_back(Make(Role::Viewer, 180, 84, 160, 180, 70, 30,
                            {{10, 620, 0}, {20, 620, 0}, {20.5, 620, 35}, {30, 620, 35}, {30.5, 620, 0}, {40, 620, 0}}));
    // Viewer who steps in from the left border and back out.
    s.actors.push_back(
        Make(Role::Viewer, 200, 88, 185, 40, 160, 40, {{28, off, 0}, {30, 170, 0}, {48, 170, 0}, {50, off, 0}}));
    s.actors.push_back(Make(Role::Walker, 395, 64, 165, 120, 120, 120, {{5, off, 50}, {12, offRight, 50}}));
    s.actors.push_back(Make(Role::Walker, 400, 64, 150, 30, 110, 160, {{33, offRight, -50}, {40, off, -50}}));
    s.actors.push_back(Make(Role::TurningPasser, 200, 80, 170, 150, 40, 120,
                            {{42, offRight, -45}, {45, 520, -45}, {46, 520, 0}, {53, 520, 0}, {54, 520, -45},
                             {57.5, off, -45}}));
  } else {
    // Shorter: one of each, packed into the time given (at least 20 s).
    const double k = std::max(seconds, 20.0) / 20.0;
    // Start times stretch with k while the crossings keep their length. k stays at least 1, which
    // keeps the passer-by's keys in order (10, 13, 14, 15.5, 16.5, 19 at k = 1); a scene under 20
    // s is cut off instead of squeezed.
    s.actors.push_back(Make(Role::Viewer, 190, 96, 175, 40, 40, 190, {{1 * k, 250, 0}, {8 * k, 250, 0}}));
    s.actors.push_back(Make(Role::Walker, 395, 64, 165, 120, 120, 120, {{2 * k, off, 50}, {2 * k + 7, offRight, 50}}));
    s.actors.push_back(Make(Role::TurningPasser, 200, 80, 170, 150, 40, 120,
                            {{10 * k, offRight, -45}, {10 * k + 3, 520, -45}, {10 * k + 4, 520, 0},
                             {17 * k - 1.5, 520, 0}, {17 * k - 0.5, 520, -45}, {17 * k + 2, off, -45}}));
  }
  return s;
}

void RenderFrame(const Scene& s, int index, std::vector<uint8_t>& bgr) {
  const double t = static_cast<double>(index) / s.fps;
  facekit::GreyImage grey(s.width, s.height);
  // A wall: a soft slope with fixed texture noise, then per-frame sensor noise.
  facekit::Random fixed(s.seed);
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      const double v = 95 + 25.0 * x / s.width + 15.0 * y / s.height + fixed.Normal() * 3;
      grey.at(x, y) = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  struct Placed {
    const Actor* a;
    double x, yaw;
  };
  std::vector<Placed> placed;
  for (const Actor& a : s.actors) {
    double x = 0, yaw = 0;
    if (a.At(t, x, yaw)) placed.push_back({&a, x, yaw});
  }
  // Bodies first (grey marks them out for colouring), then faces on top.
  std::vector<int8_t> owner(static_cast<size_t>(s.width) * s.height, -1);
  for (size_t i = 0; i < placed.size(); ++i) {
    const Placed& p = placed[i];
    const double h = p.a->width * 24.0 / 22.0;
    // Clothes start 0.15 of the face's height below its box: width 96 at row 190 gives h = 104.7
    // and top = 258.
    const int top = static_cast<int>(p.a->y + h / 2 + h * 0.15);
    const int left = static_cast<int>(p.x - p.a->width * 1.1), right = static_cast<int>(p.x + p.a->width * 1.1);
    for (int y = std::max(0, top); y < s.height; ++y) {
      for (int x = std::max(0, left); x <= std::min(right, s.width - 1); ++x) {
        // Where bodies overlap, the later actor wins. The index must fit int8_t, with -1 kept for
        // no body.
        owner[static_cast<size_t>(y) * s.width + x] = static_cast<int8_t>(i);
      }
    }
  }
  // The index in the seed changes this noise from frame to frame, while the wall's texture stays
  // put.
  facekit::Random noise(s.seed * 7919 + static_cast<uint64_t>(index));
  for (const Placed& p : placed) {
    facekit::FaceParams fp;
    fp.centreX = p.x;
    fp.centreY = p.a->y;
    fp.width = p.a->width;
    fp.yaw = p.yaw;
    fp.skin = p.a->skin;
    fp.noise = 0;
    facekit::RenderFace(grey, fp);
    // The face covers the body's top where they meet.
    const double h = p.a->width * 24.0 / 22.0;
    // Bodies are coloured after the faces are drawn, so a walker's face crossing a viewer's
    // clothes would be painted over unless its box were released here.
    for (int y = std::max(0, static_cast<int>(p.a->y - h / 2)); y < std::min(s.height, static_cast<int>(p.a->y + h / 2));
         ++y) {
      for (int x = std::max(0, static_cast<int>(p.x - p.a->width / 2));
           x < std::min(s.width, static_cast<int>(p.x + p.a->width / 2)); ++x) {
        owner[static_cast<size_t>(y) * s.width + x] = -1;
      }
    }
  }
  bgr.resize(static_cast<size_t>(s.width) * s.height * 3);
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      const size_t i = static_cast<size_t>(y) * s.width + x;
      // One value serves all three channels, so the noise changes brightness and leaves wall and
      // faces grey.
      const double n = noise.Normal() * 2.0;
      const int o = owner[i];
      for (int c = 0; c < 3; ++c) {
        // Clothes get a check of 6-pixel squares at 85% and full colour.
        double v = o >= 0 ? placed[static_cast<size_t>(o)].a->body[c] * (0.85 + 0.15 * ((x / 6 + y / 6) % 2))
                          : grey.pixels[i];
        bgr[i * 3 + static_cast<size_t>(c)] = static_cast<uint8_t>(std::clamp(v + n, 0.0, 255.0));
      }
    }
  }
}

// Samples the script once per frame. An actor that never qualifies still gets an entry, with
// zeros, so the result lines up with s.actors. The viewer who looks away from 20 to 30.5 s keeps
// one span from 10 to 40 with about 19.8 s attentive.
std::vector<Truth> TruthOf(const Scene& s, double attentionYaw) {
  std::vector<Truth> out;
  const double dt = 1.0 / s.fps;
  for (const Actor& a : s.actors) {
    Truth tr{a.role};
    bool seen = false;
    for (int i = 0; i < static_cast<int>(s.seconds * s.fps); ++i) {
      const double t = i * dt;
      double x = 0, yaw = 0;
      if (!a.At(t, x, yaw)) continue;
      if (x - a.width / 2 < 0 || x + a.width / 2 > s.width) continue;
      // A passer-by counts as a viewer from the moment the head is turned to the screen.
      if (!seen && a.role == Role::TurningPasser && std::fabs(yaw) > 20) continue;
      // The turning passer-by goes from -45 to 0 degrees between 45 and 46 s, so at 30 fps the
      // first frame within 20 degrees, and thus enter, is at 45.567.
      if (!seen) tr.enter = t;
      seen = true;
      tr.exit = t;
      if (std::fabs(yaw) <= attentionYaw) tr.attentive += dt;
    }
    out.push_back(tr);
  }
  return out;
}

std::string TruthText(const Scene& s) {
  std::string text = "# role enter exit attentive (seconds)\n";
  char line[128];
  for (const Truth& t : TruthOf(s)) {
    const char* role = t.role == Role::Viewer ? "viewer" : t.role == Role::Walker ? "walker" : "passer-viewer";
    std::snprintf(line, sizeof line, "%s %.3f %.3f %.3f\n", role, t.enter, t.exit, t.attentive);
    text += line;
  }
  return text;
}

}  // namespace facescene
