// Scripted audience scenes: viewers who step in front of the screen, look at it or away and
// leave, walkers who cross the picture below them with their heads turned, and a passer-by who stops and
// turns to the screen. Frames are 864 x 486 BGR, rendered from the face kit's model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <FaceKit.h>

namespace facescene {

enum class Role { Viewer, Walker, TurningPasser };

// A point of an actor's script: from time t on (seconds), the face centre and yaw move
// linearly to the next point's.
struct Key {
  double t = 0;
  double x = 0;
  double yaw = 0;
};

struct Actor {
  Role role = Role::Viewer;
  double y = 200;      // face centre row
  double width = 80;   // face width
  double skin = 170;
  uint8_t body[3] = {60, 60, 200};  // clothes, BGR
  std::vector<Key> keys;            // first key = entry, last key = exit
  double Enter() const { return keys.front().t; }
  double Exit() const { return keys.back().t; }
  // Centre x and yaw at time t; false when the actor is not in the scene.
  bool At(double t, double& x, double& yaw) const;
};

struct Scene {
  int width = 864;
  int height = 486;
  int fps = 30;
  double seconds = 60;
  uint64_t seed = 7;
  std::vector<Actor> actors;
};

// The scene of the end-to-end run: 3 viewers, 2 walkers and a passer-by who turns to the
// screen; a scene shorter than 60 s keeps one viewer, one walker and the turning passer-by.
Scene MakeScene(double seconds);

// Frame index i as packed BGR (width * height * 3).
void RenderFrame(const Scene& s, int index, std::vector<uint8_t>& bgr);

// Truth of an actor: whole seconds in view with the whole face inside the picture, and the
// part of it with the head turned at most `attentionYaw` degrees.
struct Truth {
  Role role;
  double enter = 0;      // first time the face lies wholly inside the picture (turned to the
                         // screen, for the passer-by who stops)
  double exit = 0;       // last such time
  double attentive = 0;  // seconds with |yaw| <= attentionYaw while inside
};
std::vector<Truth> TruthOf(const Scene& s, double attentionYaw = 10);
std::string TruthText(const Scene& s);

}  // namespace facescene
