// Real faces and real face-free pictures from Debian's packages, for training the detectors and
// for measuring them: the 100 face crops and 100 non-face crops of python3-skimage's data
// (25 x 25, a tight crop from the forehead to the chin that was squeezed to a square), and
// photographs of scenes without people from python3-skimage and opencv-doc. Every fifth face
// and non-face crop is held out: training never sees it. Of the rest, every eighth face is set
// aside to judge training choices on (validation), not learnt from.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "FaceKit.h"

namespace facekit::real {

constexpr const char* kLfwSubset = "/usr/lib/python3/dist-packages/skimage/data/lfw_subset.npy";
// Height of a face crop over its width before it was squeezed to 25 x 25.
constexpr double kCropAspect = 125.0 / 94.0;

struct Crops {
  std::vector<GreyImage> trainFaces, heldOutFaces, validationFaces;
  std::vector<GreyImage> trainNonFaces, heldOutNonFaces;
  std::vector<GreyImage> allFaces;  // the 100 faces in the array's order
};
// Reads the skimage crops (a float64 .npy of 200 x 25 x 25; faces first). False with a reason.
bool LoadCrops(const std::string& path, Crops& out, std::string& error);

// Face-free photographs: one list for training, another only for measuring.
std::vector<std::string> TrainingPictures();
std::vector<std::string> BenchPictures();
// A picture as grey pixels (OpenCV's reader); false when it is missing or unreadable.
bool LoadGrey(const std::string& path, GreyImage& out);
std::vector<GreyImage> LoadPictures(const std::vector<std::string>& paths);

// Fills img with a random part of a picture at a random scale (0.5..2), mirrored or not.
void FillFromPicture(GreyImage& img, const GreyImage& picture, Random& rng);

// Pastes a face crop centred at (cx, cy), `width` pixels wide and width * kCropAspect high,
// turned by angle degrees, mirrored when asked; returns the face's box as the detectors frame
// it: width wide, width * 24 / 22 high, about the crop's centre.
FaceBox PasteCrop(GreyImage& img, const GreyImage& crop, double cx, double cy, double width, double angle,
                  bool mirror);

// Photographs of real people with a box and 68 marked points per face (libdlib's examples, in
// package libdlib-dev): the training file's faces for training, the testing file's for
// measuring only. Two of the training file's photographs are set aside to judge training
// choices on (IsValidationPicture): detectors mine no faces from them.
constexpr const char* kDlibFaces = "/usr/share/doc/libdlib19.1/examples/faces/";
struct MarkedFace {
  double left = 0, top = 0, width = 0, height = 0;
  std::array<Point2, 68> points;
};
struct MarkedPicture {
  std::string file;
  GreyImage image;
  std::vector<MarkedFace> faces;
};
// Reads a marked-face list (training_with_face_landmarks.xml or testing_with_face_landmarks.xml)
// and its pictures; faces without all 68 points are left out.
std::vector<MarkedPicture> LoadMarkedPictures(const std::string& listFile);
bool IsValidationPicture(const std::string& file);
// The picture turned by `degrees` (clockwise on screen) about its centre on a canvas that holds
// all of it (the corners filled with the picture's mean grey); points move with it, each box
// keeps its size about its turned centre.
MarkedPicture Turned(const MarkedPicture& pic, double degrees);
// The 13 head-pose landmarks from the 68 points (eye corners, nose root, tip, bridge and base,
// nostril wings, mouth corners, upper lip centre) and the distance between the eye centres.
std::array<Point2, 13> PoseLandmarks(const MarkedFace& f);
double EyeDistance(const MarkedFace& f);
// The box the frontal detector puts on a face with these marks: 1.22 times the eye distance plus
// the eye-to-mouth distance wide, 24 / 22 of that high, centred between the eyes and the mouth
// (measured on the training photographs).
FaceBox DetectorFrame(const MarkedFace& f);
// Where the nose tip sits across the jaw's width, from -0.5 (at its left end) through 0 (in the
// middle: a face looking at the camera) to 0.5; a face is clearly turned past 0.18.
double NoseShift(const MarkedFace& f);
bool IsTurned(const MarkedFace& f);

// Light (gain, offset, slope), blur, noise and JPEG, each at random, over the whole image.
void Degrade(GreyImage& img, Random& rng);

}  // namespace facekit::real
