// Gender and age kit: the reference face of the lighting normalisation, toy face classes
// drawn over the face kit's renders, and the trainer and writers of the engine's model files.
#pragma once

#include <string>
#include <vector>

#include "FaceKit.h"

namespace agekit {

// A frontal face whose landmarks sit on the engine's 64 x 80 alignment template.
facekit::FaceParams TemplateFaceParams();
// 64 x 80 grey levels between 63 and 169, rows of 64.
std::vector<float> ReferenceFace();
std::string WriteReferenceSource(const std::vector<float>& face);

}  // namespace agekit
