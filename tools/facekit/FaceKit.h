// Synthetic face kit: grey pictures of faces drawn from the 13-point face model and its camera,
// with exact landmarks, pose and box, backgrounds of noise and non-face texture, and the
// generator of the frontal cascade's tables. Everything is deterministic for a seed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace facekit {

// splitmix64: the same sequence for a seed on every machine and library.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  double Uniform();                      // [0, 1)
  double Uniform(double lo, double hi);  // [lo, hi)
  int Int(int lo, int hi);               // [lo, hi]
  double Normal();

 private:
  uint64_t state_;
};

struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  GreyImage() = default;
  GreyImage(int w, int h, uint8_t fill = 0) : width(w), height(h), pixels(size_t(w) * h, fill) {}
  uint8_t& at(int x, int y) { return pixels[size_t(y) * width + x]; }
};

struct Point2 {
  double x = 0;
  double y = 0;
};

struct FaceBox {
  double x = 0, y = 0, w = 0, h = 0;
};

// What to draw: the box centre and width in pixels, the pose in degrees, and the look.
struct FaceParams {
  double centreX = 0;
  double centreY = 0;
  double width = 60;  // the face ellipse's width; the box is width x width * 24 / 22
  double pitch = 0, yaw = 0, roll = 0;
  double skin = 170;           // grey level of the face
  double lightX = 0, lightY = 0;  // brightness slope across the face, -0.4..0.4
  double featureDark = 0.45;   // features' grey level as a share of the skin's
  double noise = 3;            // sigma of the added pixel noise
};

struct RenderedFace {
  std::array<Point2, 13> landmarks;
  double pitch = 0, yaw = 0, roll = 0;
  FaceBox box;
};

// The 13 model points (X right, Y up, Z towards the camera) and the camera constants.
extern const double kModelPoints[13][3];
constexpr double kCameraOffset = -6.0;
constexpr double kFocal = -120.0;

// Backgrounds.
void FillUniformNoise(GreyImage& img, Random& rng);
void FillFlatNoise(GreyImage& img, Random& rng);
void FillTexture(GreyImage& img, Random& rng);  // blobs, bars, stripes and slopes: no face
void FillBackground(GreyImage& img, Random& rng);  // one of the three above
void AddNoise(GreyImage& img, double sigma, Random& rng, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1);

// Draws a face into img (clipped at its edges) and returns its landmarks, pose and box.
RenderedFace RenderFace(GreyImage& img, const FaceParams& p);
// A frontal face of the given width at a centre with random look and small pose.
FaceParams RandomFrontalParams(Random& rng, double centreX, double centreY, double width, double maxAngle = 8);

// The frontal cascade's tables.
struct FrontalTables {
  std::array<uint8_t, 684> x{};
  std::array<uint8_t, 684> y{};
  std::vector<std::array<uint8_t, 511>> lut;  // 684 tables
};
FrontalTables GenerateFrontalModel(uint64_t seed);
// Census codes of the 440 look-up positions of one 22 x 24 window.
using WindowCodes = std::array<uint16_t, 440>;
// Census codes of img resized (nearest) to lw x lh, as the detector codes a level.
void CodeImage(const GreyImage& img, int lw, int lh, std::vector<uint16_t>& codes);
bool TakeWindow(const std::vector<uint16_t>& codes, int w, int h, int wx, int wy, WindowCodes& out);
// Windows on rendered faces about 22 wide (or, wrongScale, well off that width), and on
// rendered backgrounds.
std::vector<WindowCodes> RenderFaceWindows(Random& rng, int count, bool wrongScale);
std::vector<WindowCodes> RenderNegatives(Random& rng);
// Draws a 240 x 240 face-free picture in which hard non-faces are searched.
using MiningCanvas = std::function<void(GreyImage&, Random&)>;
// Tables from face and non-face windows, then `rounds` rounds of hard non-faces mined from
// canvases and learnt again.
FrontalTables TrainFrontalModel(const std::vector<WindowCodes>& pos, std::vector<WindowCodes> neg, Random& rng,
                                const MiningCanvas& canvas, int rounds);
// Boosted cascade: each stage learnt on the faces the earlier stages keep (it keeps the share
// `keep` of them) and on up to negativesPerStage non-faces that pass the earlier stages, taken
// from the pool and mined from canvases; the pool's first `priority` windows are always among
// them while they pass.
FrontalTables BoostFrontalModel(const std::vector<WindowCodes>& pos, const std::vector<WindowCodes>& negPool,
                                Random& rng, const MiningCanvas& canvas, const std::array<double, 4>& keep,
                                size_t negativesPerStage, size_t priority);
std::string WriteModelSource(const FrontalTables& t, uint64_t seed);
// The first 24 positions of the first stage, which every frontal model keeps.
extern const uint8_t kFixedPositions[24][2];

// Half-profile faces: view 1 turns the face towards the picture's left, view 2 towards its
// right (yaw 25-45 degrees), with random look and small pitch and roll.
FaceParams RandomHalfProfileParams(Random& rng, double centreX, double centreY, double width, int view);

// Template cascades of the multi-view detector in its model-file format: 18 stages, each a
// count, a threshold and weak classifiers of nine window sample indices and a signed
// 256-entry table.
struct ViewClassifier {
  std::array<uint16_t, 9> pos{};
  std::array<int8_t, 256> table{};
};
struct ViewStage {
  int threshold = 0;
  std::vector<ViewClassifier> classifiers;
};
using ViewModel = std::array<ViewStage, 18>;
// Where a view's training windows come from. Empty: faces are rendered and the pictures
// non-faces are mined from are rendered texture and noise.
struct ViewMaterial {
  // Face-free pictures of about 864 x 486: faces are drawn on pieces of them, and non-faces are
  // found in them.
  std::vector<GreyImage> bank;
  // Draws a face of a view (0 front, 1 left, 2 right) centred at (cx, cy), `width` wide, into a
  // piece of a bank picture, and may vary the whole piece.
  std::function<void(GreyImage&, Random&, int view, double cx, double cy, double width)> drawFace;
  // Learning settings; 0 or empty: the rendered cascades' own. Classifiers per stage (window
  // stages run in the cells add ten more), faces set aside to learn from and to set the
  // thresholds from, background windows each stage learns and the pyramid levels scanned for
  // them, and the share of faces each stage keeps (the first two stages, the rest).
  std::vector<int> stageSizes;
  int positives = 0, validation = 0;
  int backgroundWindows = 0, scannedLevels = 0;
  double keepEarly = 0, keep = 0;
  // Windows on parts of faces much larger than the window, learnt as background.
  int facePartWindows = 0;
  // Candidate comparison features of the window stages, and the background's share of their
  // non-faces (beside faces at a wrong size or place and the other views).
  int windowCandidates = 0;
  double backgroundShare = 0;
  // Share of faces not learnt from whose window score the last stage leaves below the
  // detector's minimum score of a merged face: a face's best window scores above most.
  double belowMinScore = 0;
  // Smoothing of the tables, in windows' mean weight per code.
  double smoothing = 0;
};
// view 0 front, 1 left, 2 right.
ViewModel GenerateViewModel(int view, uint64_t seed, const ViewMaterial& material = {});
std::vector<uint8_t> WriteViewModel(const ViewModel& m);

}  // namespace facekit
