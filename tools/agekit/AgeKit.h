// Gender and age kit: the reference face of the lighting normalisation, toy face classes
// drawn over the face kit's renders, and the trainer and writers of the engine's model files.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "FaceKit.h"

namespace agekit {

// Landmark i of the engine's alignment template in the 64 x 80 face (y already shifted).
facekit::Point2 TemplatePoint(int i);
// A frontal face whose landmarks sit on the engine's 64 x 80 alignment template.
facekit::FaceParams TemplateFaceParams();
// 64 x 80 grey levels between 63 and 169, rows of 64.
std::vector<float> ReferenceFace();
std::string WriteReferenceSource(const std::vector<float>& face);

}  // namespace agekit

namespace agekit {

// A rendered face in a 200 x 200 picture with toy class marks drawn in the engine's template
// frame: gender class 1 has a dark beard patch below the mouth; age class 1 has two forehead
// lines, class 2 also the folds beside the mouth. Landmarks carry a little noise, as a
// tracker's would.
struct ToyFace {
  facekit::GreyImage picture;
  std::array<float, 26> landmarks{};
  int gender = 0;
  int age = 0;
};
ToyFace MakeToyFace(facekit::Random& rng, int gender, int age);

}  // namespace agekit
