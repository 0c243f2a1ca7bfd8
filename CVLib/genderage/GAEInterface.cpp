/*
 * Turns one face picture and its 13 landmarks into gender and age predictions. AlignFace warps the
 * face onto a 64 x 80 template and evens its lighting into the caller's buffer; SetNormalizedFace
 * copies such a face in, ExtractFeatures joins three descriptors of it, and the two predict calls
 * scale that shared vector with their own bounds and means before running their model. Init must
 * come first, since it sizes the buffers, and flags for models, scaling and features make a call
 * out of order return an error. GAEEngine forwards to a single CGAEInterface and answers for the
 * case where there is none.
 */
#include "GAEInterface.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include <manager/UALog.h>

#include "GAETextRead.h"

// Entry i is where landmark i should land, so the caller's landmark order must be this one.
// AlignFace adds the shift to the stored y: the first point is used at y = 16.2093 + 5.0946 =
// 21.3039.
const float kGAETemplate[13][2] = {{23.2858f, 16.2093f}, {8.7142f, 15.7908f},  {40.7142f, 16.2092f},
                                   {55.2859f, 15.7908f}, {32.0f, 15.6884f},    {32.0f, 31.9181f},
                                   {32.0f, 23.6198f},    {32.0f, 38.7315f},    {23.6756f, 37.3200f},
                                   {40.3245f, 37.3200f}, {18.9942f, 49.5228f}, {45.0058f, 49.5228f},
                                   {32.0f, 45.2581f}};

// Three points lie beyond the descriptor's reach at x = 64; they are described at x = 55.
const float kGAEHogPoints[GAE_HOG_POINTS][2] = {{16, 16}, {16, 32}, {16, 48}, {32, 16}, {32, 32}, {32, 48}, {48, 16},
                                                {48, 32}, {48, 48}, {64, 16}, {64, 32}, {64, 48}, {23, 21}, {9, 21},
                                                {41, 21}, {55, 21}, {32, 37}, {24, 42}, {40, 42}, {19, 55}, {45, 55}};

namespace {

// Paths are formed in a buffer of this many characters.
constexpr size_t kMaxPath = 260;
// A scaling file larger than this is not one of this engine's.
constexpr size_t kMaxScalingFileBytes = size_t(64) << 20;
// Bound lines are short; a longer one is read in pieces, each a record.
constexpr size_t kMaxBoundLine = 4096;
// Above 0 on purpose of the scale: a feature under its lower bound stays distinct from one with no
// usable range, which counts as 0.
constexpr float kBelowLowerValue = 0.001f;
// Picture pixels per template pixel below which landmarks describe no face.
constexpr float kMinAlignScale = 1e-3f;

// The longest path accepted has 259 characters, leaving one of the 260 for a terminator. The path
// is filled in even on failure.
bool MakePath(const std::string& folder, const char* name, std::string& path) {
  path = folder + "/" + name;
  if (path.size() >= kMaxPath) {
    UA_LOG(" model path too long: %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

// The slot is chosen by the line's position k, not by the index written in it, so the lines must
// be in feature order. A line that fails to parse still uses up its slot: "7 0.5" as the first
// line sets lower[0] to 0.5 and leaves upper[0] alone. On -1 the slots before the bad line have
// already been written.
int ParseGAEBounds(std::string_view text, float* lower, float* upper, int dim, const char* origin) {
  if (lower == nullptr || upper == nullptr || dim < 0) {
    return -1;
  }
  gae::TextScan scan(text);
  for (int k = 0; k < dim; ++k) {
    scan.SkipSpace();
    std::string_view line;
    if (!scan.Line(line, kMaxBoundLine)) {
      UA_LOG(" %s: %d of %d bound lines\n", origin, k, dim);
      return -1;
    }
    gae::TextScan fields(line);
    // Read only to step over it to the bounds that follow.
    int index = 0;
    float lo = 0, hi = 0;
    if (!fields.Int(index) || !fields.Float(lo)) {
      continue;
    }
    if (!gae::Finite(lo)) {
      UA_LOG(" %s: lower bound %d is not a finite number\n", origin, k);
      return -1;
    }
    lower[k] = lo;
    if (!fields.Float(hi)) {
      continue;
    }
    if (!gae::Finite(hi)) {
      UA_LOG(" %s: upper bound %d is not a finite number\n", origin, k);
      return -1;
    }
    upper[k] = hi;
  }
  return 0;
}

// Stricter than the bounds reader: a value that cannot be read ends the parse with -1 instead of
// leaving its slot unchanged, because a skipped number would shift each later mean to the wrong
// feature.
int ParseGAEMeans(std::string_view text, float* mean, int dim, const char* origin) {
  if (mean == nullptr || dim < 0) {
    return -1;
  }
  gae::TextScan scan(text);
  for (int k = 0; k < dim; ++k) {
    float v = 0;
    if (!scan.Float(v)) {
      UA_LOG(" %s: %d of %d means\n", origin, k, dim);
      return -1;
    }
    if (!gae::Finite(v)) {
      UA_LOG(" %s: mean %d is not a finite number\n", origin, k);
      return -1;
    }
    mean[k] = v;
  }
  return 0;
}

// The bounds apply after the mean is taken off. With mean 0.2 and bounds -1 and 1, x = 0.7 gives
// (0.5 + 1) / 2 = 0.75, while x = -1.3 gives -0.25 and so returns 0.001. Results above 1 are
// passed on without a cap.
float CGAEInterface::ScaleFeature(float x, float mean, float lower, float upper) {
  const float r = ((x - mean) - lower) / (upper - lower);
  // Equal bounds give no usable range: the feature counts as 0.
  if (!std::isfinite(r)) {
    return 0.0f;
  }
  return r < 0 ? kBelowLowerValue : r;
}

// Works in place with the sample deviation (divisor dim - 1): 1, 2, 3 has mean 2 and deviation 1
// and becomes -1, 0, 1.
int CGAEInterface::NormalizeZScore(float* values, int dim) {
  if (values == nullptr) {
    return -2;
  }
  // One value would make the divisor dim - 1 zero; a negative dim is raised to 0 so that the fill
  // range is empty.
  if (dim < 2) {
    std::fill(values, values + std::max(dim, 0), 0.0f);
    return 0;
  }
  double sum = 0;
  for (int i = 0; i < dim; ++i) {
    sum += values[i];
  }
  const double mean = sum / dim;
  double sq = 0;
  for (int i = 0; i < dim; ++i) {
    sq += (values[i] - mean) * (values[i] - mean);
  }
  const double sd = std::sqrt(sq / (dim - 1));
  for (int i = 0; i < dim; ++i) {
    // Nearly equal values would be divided by almost nothing, so they become 0 instead.
    values[i] = sd < 1e-7 ? 0.0f : static_cast<float>((values[i] - mean) / sd);
  }
  return 0;
}

// The parsers write through bare pointers, so the three vectors must already hold GAE_FEATURE_DIM
// values, as Init arranges.
int CGAEInterface::ReadScaling(const std::string& folder, const char* boundsName, const char* meanName,
                               Scaling& s) {
  std::string path, text;
  if (!MakePath(folder, boundsName, path)) {
    return -1;
  }
  if (!gae::ReadWholeFile(path, text, kMaxScalingFileBytes)) {
    UA_LOG(" cannot read %s\n", path.c_str());
    return -1;
  }
  if (ParseGAEBounds(text, s.lower.data(), s.upper.data(), GAE_FEATURE_DIM, path.c_str()) != 0) {
    return -1;
  }
  if (!MakePath(folder, meanName, path)) {
    return -1;
  }
  if (!gae::ReadWholeFile(path, text, kMaxScalingFileBytes)) {
    UA_LOG(" cannot read %s\n", path.c_str());
    return -1;
  }
  if (ParseGAEMeans(text, s.mean.data(), GAE_FEATURE_DIM, path.c_str()) != 0) {
    return -1;
  }
  // Set only once both files have been parsed in full; Predict refuses a scaling without it, so
  // half-read values are not used.
  s.read = true;
  return 0;
}

// Runs in a fixed order and stops at the first failure: gender model, age model, scaling files,
// extractors. The flags are cleared first, so a failed second Init cannot leave the earlier models
// or features marked usable.
int CGAEInterface::Init(const std::string& folder) {
  m_genModelRead = m_ageModelRead = false;
  m_gen.read = m_age.read = false;
  m_featuresValid = false;
  try {
    // The zeros matter: a bounds line that matches nothing keeps lower and upper at 0, and
    // ScaleFeature then turns that feature into 0.
    for (Scaling* s : {&m_gen, &m_age}) {
      s->lower.assign(GAE_FEATURE_DIM, 0.0f);
      s->upper.assign(GAE_FEATURE_DIM, 0.0f);
      s->mean.assign(GAE_FEATURE_DIM, 0.0f);
    }
    if (!m_pvmGenModel) {
      m_pvmGenModel = std::make_unique<CGAEPVMModel>();
    }
    if (!m_pvmAgeModel) {
      m_pvmAgeModel = std::make_unique<CGAEPVMModel>();
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::string path;
  if (!MakePath(folder, "PmGenModel", path) || LoadPVMModel(m_pvmGenModel.get(), path) != 0) {
    return -1;
  }
  // The callers hold two gender confidences and three age confidences.
  if (m_pvmGenModel->m_nr_class != 2) {
    UA_LOG(" %s: a gender model has 2 classes, not %d\n", path.c_str(), m_pvmGenModel->m_nr_class);
    return -1;
  }
  m_genModelRead = true;
  if (!MakePath(folder, "PmAgeModel", path) || LoadPVMModel(m_pvmAgeModel.get(), path) != 0) {
    return -1;
  }
  if (m_pvmAgeModel->m_nr_class > 3) {
    UA_LOG(" %s: an age model has at most 3 classes, not %d\n", path.c_str(), m_pvmAgeModel->m_nr_class);
    return -1;
  }
  m_ageModelRead = true;
  if (ReadScaling(folder, "Para_gen.txt", "Mean_gen.txt", m_gen) != 0 ||
      ReadScaling(folder, "Para_age.txt", "Mean_age.txt", m_age) != 0) {
    return -1;
  }
  return InitExtractors();
}

// May be called again: buffers are refilled, while descriptor objects that exist are kept and only
// initialised anew.
int CGAEInterface::InitExtractors() {
  try {
    m_SIFTFea.assign(GAE_DENSIFTDIM, 0.0f);
    m_HogFea.assign(GAE_HOGDIM, 0.0f);
    m_GaborFea.assign(GAE_GABORDIM, 0.0f);
    m_GaborSIFTHOGFea.assign(GAE_FEATURE_DIM, 0.0f);
    m_norm_img.assign(GAE_FACE_PIXELS, 0);
    // One slot more than there are features, for the -1 that ends the index list.
    m_ix.assign(GAE_FEATURE_DIM + 1, -1);
    m_vx.assign(GAE_FEATURE_DIM + 1, 0.0f);
    if (!m_LightNormal) {
      m_LightNormal = std::make_unique<CGAELightPrep>();
    }
    if (!m_Gabor) {
      m_Gabor = std::make_unique<CGAEGaborExtractionInt>();
    }
    if (!m_DenSIFT) {
      m_DenSIFT = std::make_unique<CGAEDenseSift>();
    }
    if (!m_HogFeature) {
      m_HogFeature = std::make_unique<CGAEHogFeatureCls>();
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // The point count is known only after the dense SIFT Init. It is compared with the constant
  // because m_SIFTFea is sized from that constant and the extractor is handed a bare pointer to
  // it.
  if (m_LightNormal->Init(GAE_FACE_WIDTH, GAE_FACE_HEIGHT) != 0 ||
      m_DenSIFT->Init(GAE_FACE_WIDTH, GAE_FACE_HEIGHT, 32, 16) != 0 ||
      m_DenSIFT->PointCount() * GAE_SIFT_POINTDIM != GAE_DENSIFTDIM ||
      m_HogFeature->Init(GAE_FACE_WIDTH, GAE_FACE_HEIGHT) != 0) {
    return -1;
  }
  return 0;
}

// Fits a similarity between the landmarks and the template, samples the picture through it into
// face, then normalises the lighting in place. If a late step fails, face may already have been
// overwritten although 1 is returned.
int CGAEInterface::AlignFace(uint8_t* face, const uint8_t* picture, int width, int height, const float* landmarks,
                             const float* pose) {
  if (face == nullptr || picture == nullptr || landmarks == nullptr || pose == nullptr || width <= 0 ||
      height <= 0 || !m_LightNormal) {
    return 1;
  }
  float px[13], py[13], tx[13], ty[13];
  for (int i = 0; i < 13; ++i) {
    px[i] = landmarks[2 * i];
    py[i] = landmarks[2 * i + 1];
    // One non-finite coordinate would spoil the whole least-squares fit, so it is rejected before
    // fitting.
    if (!std::isfinite(px[i]) || !std::isfinite(py[i])) {
      return 1;
    }
    tx[i] = kGAETemplate[i][0];
    ty[i] = kGAETemplate[i][1] + kGAETemplateYShift;
  }
  float a = 0, b = 0, ox = 0, oy = 0;
  if (pehog::FitSimilarity(px, py, tx, ty, 13, &a, &b, &ox, &oy) != 0 || !std::isfinite(a) || !std::isfinite(b) ||
      !std::isfinite(ox) || !std::isfinite(oy)) {
    return 1;
  }
  // Landmarks fallen onto one point give a similarity of no size: there is no face to align.
  if (a * a + b * b < kMinAlignScale * kMinAlignScale) {
    return 1;
  }
  if (pehog::WarpSimilarity(a, b, ox, oy, face, GAE_FACE_HEIGHT, GAE_FACE_WIDTH, picture, height, width) != 0) {
    return 1;
  }
  return m_LightNormal->Normalize(face, GAE_FACE_WIDTH, GAE_FACE_HEIGHT) == 0 ? 0 : 1;
}

// Needs the buffer that InitExtractors allocates. The joined features still belong to the previous
// face until ExtractFeatures runs again.
bool CGAEInterface::SetNormalizedFace(const uint8_t* face) {
  if (face == nullptr || m_norm_img.size() != size_t(GAE_FACE_PIXELS)) {
    return false;
  }
  std::memcpy(m_norm_img.data(), face, GAE_FACE_PIXELS);
  return true;
}

// Each descriptor is standardised on its own before joining, so their different value ranges do
// not matter. The valid flag drops first and returns only at the end, so a failure midway leaves
// no mix of two faces to predict from.
int CGAEInterface::ExtractFeatures() {
  m_featuresValid = false;
  if (!m_Gabor || !m_DenSIFT || !m_HogFeature || m_norm_img.size() != size_t(GAE_FACE_PIXELS) ||
      m_GaborSIFTHOGFea.size() != size_t(GAE_FEATURE_DIM)) {
    return -1;
  }
  const uint8_t* img = m_norm_img.data();
  if (m_Gabor->Extract(img, GAE_FACE_HEIGHT, GAE_FACE_WIDTH, m_GaborFea.data()) != 0 ||
      NormalizeZScore(m_GaborFea.data(), GAE_GABORDIM) != 0) {
    return -1;
  }
  if (m_DenSIFT->Extract(img, GAE_FACE_WIDTH, GAE_FACE_HEIGHT, m_SIFTFea.data()) != 0 ||
      NormalizeZScore(m_SIFTFea.data(), GAE_DENSIFTDIM) != 0) {
    return -1;
  }
  if (m_HogFeature->ComputeGradients(img, GAE_FACE_WIDTH, GAE_FACE_HEIGHT) != 0) {
    return -1;
  }
  const int described = m_HogFeature->DescribePoints(&kGAEHogPoints[0][0], GAE_HOG_POINTS, m_HogFea.data());
  // Released before the result is checked, so the failure path frees the gradients too.
  m_HogFeature->ReleaseGradients();
  if (described != 0 || NormalizeZScore(m_HogFea.data(), GAE_HOGDIM) != 0) {
    return -1;
  }
  // The order is fixed by the scaling files and models: Gabor fills 0 to 3347, SIFT 3348 to 5779
  // and HOG 5780 to 8467.
  float* out = m_GaborSIFTHOGFea.data();
  out = std::copy(m_GaborFea.begin(), m_GaborFea.end(), out);
  out = std::copy(m_SIFTFea.begin(), m_SIFTFea.end(), out);
  std::copy(m_HogFea.begin(), m_HogFea.end(), out);
  m_featuresValid = true;
  return 0;
}

// Shared by both predictions. Argument and model checks come before the feature check, so -2 wins
// over -1 when both apply.
int CGAEInterface::Predict(const CGAEPVMModel* model, const Scaling& s, bool modelRead, float* conf, int* label) {
  if (conf == nullptr || label == nullptr || model == nullptr || !modelRead || !s.read) {
    return -2;
  }
  if (!m_featuresValid) {
    return -1;
  }
  for (int k = 0; k < GAE_FEATURE_DIM; ++k) {
    // Indices start at 2: the models were trained with that numbering.
    m_ix[size_t(k)] = k + 2;
    m_vx[size_t(k)] =
        ScaleFeature(m_GaborSIFTHOGFea[size_t(k)], s.mean[size_t(k)], s.lower[size_t(k)], s.upper[size_t(k)]);
  }
  // Ends the sparse list after the last pair; feature 8467 was given index 8469.
  m_ix[GAE_FEATURE_DIM] = -1;
  return PredictPVM(model, m_ix.data(), m_vx.data(), conf, label);
}

int CGAEInterface::PredictGender(float* pGenderConf, int* label) {
  return Predict(m_pvmGenModel.get(), m_gen, m_genModelRead, pGenderConf, label);
}

int CGAEInterface::PredictAge(float* pAgeConf, int* label) {
  return Predict(m_pvmAgeModel.get(), m_age, m_ageModelRead, pAgeConf, label);
}

// Puts the object back to its state before Init; extraction and prediction then fail until Init is
// called again.
int CGAEInterface::Release() {
  m_pvmGenModel.reset();
  m_pvmAgeModel.reset();
  m_genModelRead = m_ageModelRead = false;
  m_gen = {};
  m_age = {};
  m_SIFTFea = {};
  m_HogFea = {};
  m_GaborFea = {};
  m_GaborSIFTHOGFea = {};
  m_featuresValid = false;
  m_norm_img = {};
  m_ix = {};
  m_vx = {};
  if (m_LightNormal) {
    m_LightNormal->Release();
  }
  if (m_DenSIFT) {
    m_DenSIFT->Release();
  }
  if (m_HogFeature) {
    m_HogFeature->Release();
  }
  m_LightNormal.reset();
  m_Gabor.reset();
  m_DenSIFT.reset();
  m_HogFeature.reset();
  return 0;
}

// An existing instance is reused, so calling this again reloads the files into it.
int GAEEngine::Initialize(const std::string& folder) {
  if (!m_GAEInstance) {
    try {
      m_GAEInstance = std::make_unique<CGAEInterface>();
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }
  // The instance stays even when its files could not be read: its predictions then fail.
  return m_GAEInstance->Init(folder);
}

// Folds a missing instance and a failed alignment into the same result, 1.
uint8_t GAEEngine::AlignFace(uint8_t* face, const uint8_t* picture, int width, int height, const float* landmarks,
                             const float* pose) {
  if (!m_GAEInstance) {
    return 1;
  }
  return m_GAEInstance->AlignFace(face, picture, width, height, landmarks, pose) == 0 ? 0 : 1;
}

bool GAEEngine::SetNormalizedFace(const uint8_t* face) {
  return m_GAEInstance && m_GAEInstance->SetNormalizedFace(face);
}

int GAEEngine::ExtractFeatures() { return m_GAEInstance ? m_GAEInstance->ExtractFeatures() : -2; }

int GAEEngine::PredictGender(float* confidences, int* label) {
  return m_GAEInstance ? m_GAEInstance->PredictGender(confidences, label) : -2;
}

int GAEEngine::PredictAge(float* confidences, int* label) {
  return m_GAEInstance ? m_GAEInstance->PredictAge(confidences, label) : -2;
}

// A second call finds no instance and returns -2.
int GAEEngine::Release() {
  if (!m_GAEInstance) {
    return -2;
  }
  m_GAEInstance->Release();
  m_GAEInstance.reset();
  return 0;
}
