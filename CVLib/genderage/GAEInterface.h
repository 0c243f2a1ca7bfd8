// Gender and age of one face from its 13 landmarks: alignment to a 64 x 80 template,
// lighting normalisation, Gabor, dense SIFT and HOG descriptors joined into 8468 values,
// scaled per feature, then two linear models (gender: 2 classes, age: up to 3).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "GAEDenseSift.h"
#include "GAEGabor.h"
#include "GAEHog.h"
#include "GAELightPrep.h"
#include "GAEPVMModel.h"

constexpr int GAE_FACE_WIDTH = 64;
constexpr int GAE_FACE_HEIGHT = 80;
constexpr int GAE_GABORDIM = 3348;
constexpr int GAE_DENSIFTDIM = 2432;
constexpr int GAE_HOGDIM = 2688;
constexpr int GAE_FEATURE_DIM = GAE_GABORDIM + GAE_DENSIFTDIM + GAE_HOGDIM;
constexpr int GAE_FACE_PIXELS = GAE_FACE_WIDTH * GAE_FACE_HEIGHT;
constexpr int GAE_HOG_POINTS = 21;

// Alignment template (x, stored y) per landmark; y is used kGAETemplateYShift lower.
extern const float kGAETemplate[13][2];
constexpr float kGAETemplateYShift = 5.0946f;
extern const float kGAEHogPoints[GAE_HOG_POINTS][2];

// Readers of the scaling files. Bounds: dim lines "index lower upper" (the index is not
// used; a line that matches only partly keeps the values it did not match). Means: dim
// numbers. 0, or -1 when the text ends early or holds a value that is not a finite number.
int ParseGAEBounds(std::string_view text, float* lower, float* upper, int dim, const char* origin = "bounds");
int ParseGAEMeans(std::string_view text, float* mean, int dim, const char* origin = "means");

class CGAEInterface {
 public:
  int Init(const std::string& folder);
  // The buffers and descriptors alone (Init's last step), for a caller without models.
  int InitExtractors();
  // face: 5120 bytes out. landmarks: 13 (x, y) in picture coordinates. pose: the head-pose
  // angles, only checked for presence. 0, or 1 for a missing argument or a failed step.
  int AlignFace(uint8_t* face, const uint8_t* picture, int width, int height, const float* landmarks,
                const float* pose);
  bool SetNormalizedFace(const uint8_t* face);
  // 0, or -1 when a descriptor fails; the predictions then fail until a face is extracted.
  int ExtractFeatures();
  // 0; -2 for a missing output or a model that was not read (outputs untouched); -1 when no
  // face has been extracted.
  int PredictGender(float* pGenderConf, int* label);
  int PredictAge(float* pAgeConf, int* label);
  int Release();
  static int NormalizeZScore(float* values, int dim);

  const float* JoinedFeatures() const { return m_GaborSIFTHOGFea.data(); }
  const uint8_t* NormalizedFace() const { return m_norm_img.data(); }
  // The scaled value a feature is sent to the model with (k + 2 is its index there).
  static float ScaleFeature(float x, float mean, float lower, float upper);

 private:
  struct Scaling {
    std::vector<float> lower, upper, mean;
    bool read = false;
  };
  int ReadScaling(const std::string& folder, const char* boundsName, const char* meanName, Scaling& s);
  int Predict(const CGAEPVMModel* model, const Scaling& s, bool modelRead, float* conf, int* label);

  std::unique_ptr<CGAEPVMModel> m_pvmGenModel;
  std::unique_ptr<CGAEPVMModel> m_pvmAgeModel;
  bool m_genModelRead = false;
  bool m_ageModelRead = false;
  Scaling m_gen;
  Scaling m_age;
  std::vector<float> m_SIFTFea;
  std::vector<float> m_HogFea;
  std::vector<float> m_GaborFea;
  std::vector<float> m_GaborSIFTHOGFea;
  bool m_featuresValid = false;
  std::vector<uint8_t> m_norm_img;
  std::vector<int> m_ix;
  std::vector<float> m_vx;
  std::unique_ptr<CGAELightPrep> m_LightNormal;
  std::unique_ptr<CGAEGaborExtractionInt> m_Gabor;
  std::unique_ptr<CGAEDenseSift> m_DenSIFT;
  std::unique_ptr<CGAEHogFeatureCls> m_HogFeature;
};

// The facade the engine's gender and age adapter owns. Results: 0 success, -1 failure,
// -2 no instance.
class GAEEngine {
 public:
  int Initialize(const std::string& folder);
  uint8_t AlignFace(uint8_t* face, const uint8_t* picture, int width, int height, const float* landmarks,
                    const float* pose);
  bool SetNormalizedFace(const uint8_t* face);
  int ExtractFeatures();
  int PredictGender(float* confidences, int* label);
  int PredictAge(float* confidences, int* label);
  int Release();

 private:
  std::unique_ptr<CGAEInterface> m_GAEInstance;
};
