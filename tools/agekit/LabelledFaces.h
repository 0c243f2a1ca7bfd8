// Real faces labelled by eye for the gender and age models: the label file, the pictures it
// points into (python3-skimage's face crops and libdlib's training photographs) and the engine's
// features of a face as the engine would see it: boxed as the frontal detector boxes it, its
// landmarks fitted by the head-pose estimator, aligned and described.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FaceKit.h"
#include "RealFaces.h"

class C3DASMRegressionTrackingCls;
class CGAEInterface;

namespace agekit {

struct LabelledFace {
  std::string file;  // the picture's path; for the crop array, the array's path
  int item = -1;     // the crop's index in the array; -1 for a photograph
  double left = 0, top = 0, width = 0, height = 0;  // the face's box in the picture
  int gender = 0;    // 0 female, 1 male
  int age = -1;      // 0 young (under about 30), 1 adult, 2 older (over about 55); -1 not plain
  bool heldOut = false;
};

// Lines "file,item,left,top,width,height,gender,age,set" after a header line; '#' starts a
// comment line. gender "f" or "m", age "young", "adult", "older" or "-", set "train" or
// "heldout". False with the line's number and reason on the first line that does not read.
bool ReadLabels(const std::string& path, std::vector<LabelledFace>& out, std::string& error);

// The pictures the labels point into, read once.
class LabelledMaterial {
 public:
  // False with a reason when a picture the labels need is missing.
  bool Load(const std::vector<LabelledFace>& faces, std::string& error);
  // One look at a face: look 0 is the plain one (about 80 pixels wide, level, as it is); other
  // looks vary width (48-120), turn (up to 8 degrees), mirror, light, blur, noise and JPEG. The
  // picture holds the face at its centre; box is left, top, right, bottom as the detector boxes it.
  bool Look(const LabelledFace& f, int look, facekit::Random& rng, facekit::GreyImage& picture, int box[4]) const;

 private:
  facekit::real::Crops crops_;
  std::vector<facekit::GreyImage> allCrops_;
  std::map<std::string, facekit::real::MarkedPicture> photos_;
};

// The engine's joined features of one look: head pose from the box, then alignment and the
// descriptors. False when a step fails.
bool LookFeatures(C3DASMRegressionTrackingCls& pose, CGAEInterface& engine, const facekit::GreyImage& picture,
                  const int box[4], const float*& features);

}  // namespace agekit
