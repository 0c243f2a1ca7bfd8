/*
 * Parses a text model into a record and scores sparse feature vectors with it. The class count
 * sizes the label line and, with the feature count, sets how many weights must follow. Prediction
 * leaves the record unchanged: it checks the counts against the arrays, sums one score per weight
 * column and turns the scores into probabilities.
 */
#include "GAEPVMModel.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <manager/UALog.h>

#include "GAETextRead.h"

namespace {

// Header lines are read through a buffer of this many characters.
constexpr size_t kMaxHeaderLine = 511;
// A model file larger than this is not a model of this engine.
constexpr size_t kMaxModelFileBytes = size_t(256) << 20;

}  // namespace

int ParsePVMModel(CGAEPVMModel* model, std::string_view text, const char* origin) {
  if (model == nullptr) {
    return -1;
  }
  gae::TextScan scan(text);
  std::string_view line;
  // An empty text skips this block, so a fresh record keeps 0 classes and the range check below
  // refuses it.
  if (scan.Line(line, kMaxHeaderLine)) {
    int n = 0;
    if (gae::ScanInts(line, "nr_class", &n, 1) != 1) {
      UA_LOG(" %s: no class count line\n", origin);
      return -1;
    }
    model->m_nr_class = n;
  }
  // Only 2, 3 or 4 classes have a label line and a weight layout.
  if (model->m_nr_class < 2 || model->m_nr_class > 4) {
    UA_LOG(" %s: %d classes refused\n", origin, model->m_nr_class);
    return -1;
  }
  const int nrClass = model->m_nr_class;
  model->m_dec_values.resize(static_cast<size_t>(nrClass));
  model->m_label.resize(static_cast<size_t>(nrClass));
  if (scan.Line(line, kMaxHeaderLine)) {
    int labels[4] = {};
    if (gae::ScanInts(line, "label", labels, nrClass) != nrClass) {
      UA_LOG(" %s: the label line does not hold %d labels\n", origin, nrClass);
      return -1;
    }
    std::copy(labels, labels + nrClass, model->m_label.begin());
  }
  std::fill(model->m_dec_values.begin(), model->m_dec_values.end(), 0.0f);
  if (scan.Line(line, kMaxHeaderLine)) {
    int n = 0;
    if (gae::ScanInts(line, "nr_feature", &n, 1) != 1) {
      UA_LOG(" %s: no feature count line\n", origin);
      return -1;
    }
    model->nr_feature = n;
  }
  if (model->nr_feature < 0 || model->nr_feature == INT_MAX) {
    UA_LOG(" %s: feature count %d refused\n", origin, model->nr_feature);
    return -1;
  }
  model->bias = -1.0f;
  // Only the first letter is checked, and the weights start on the next line. A text that ends
  // before this line passes here and fails at the first weight, unless the feature count is 0.
  if (scan.Line(line, kMaxHeaderLine) && (line.empty() || line[0] != 'w')) {
    UA_LOG(" %s: no weight line\n", origin);
    return -1;
  }
  const int64_t count = int64_t{3} * model->nr_feature * PVMWeightColumns(nrClass);
  // Grown as the weights are read: a count the file cannot hold never reserves memory.
  model->m_w.clear();
  // Two numbers need something between them, so n characters hold at most n / 2 + 1 weights: "1 2
  // 3" has 5 characters and 3 weights.
  model->m_w.reserve(static_cast<size_t>(std::min<int64_t>(count, int64_t(text.size() / 2) + 1)));
  for (int64_t i = 0; i < count; ++i) {
    float v = 0;
    if (!scan.Float(v)) {
      UA_LOG(" %s: weights end after %lld of %lld\n", origin, static_cast<long long>(i), static_cast<long long>(count));
      return -1;
    }
    // std::from_chars accepts "inf" and "nan", so Float alone does not keep them out.
    if (!gae::Finite(v)) {
      UA_LOG(" %s: weight %lld is not a finite number\n", origin, static_cast<long long>(i));
      return -1;
    }
    model->m_w.push_back(v);
  }
  return 0;
}

int LoadPVMModel(CGAEPVMModel* model, const std::string& path) {
  if (model == nullptr) {
    return -1;
  }
  std::string text;
  if (!gae::ReadWholeFile(path, text, kMaxModelFileBytes)) {
    UA_LOG(" cannot read the model %s\n", path.c_str());
    return -1;
  }
  return ParsePVMModel(model, text, path.c_str());
}

int PredictPVM(const CGAEPVMModel* model, const int* ix, const float* vx, float* dec_values, int* label) {
  if (model == nullptr || ix == nullptr || vx == nullptr || dec_values == nullptr || label == nullptr) {
    return -2;
  }
  const int nrClass = model->m_nr_class;
  if (nrClass < 2 || nrClass > 4 || model->nr_feature < 0 || model->m_label.size() < size_t(nrClass)) {
    return -2;
  }
  const int nrW = PVMWeightColumns(nrClass);
  // A parse that ran out of weights leaves the feature count set and m_w too short; reading on
  // would run past its end.
  if (model->m_w.size() < size_t(3) * size_t(model->nr_feature) * size_t(nrW)) {
    return -2;
  }
  float dec[4] = {};
  for (size_t i = 0; ix[i] != -1; ++i) {
    const int n = ix[i];
    // Indices start at 1; anything outside the model's features adds nothing.
    if (n < 1 || n > model->nr_feature) {
      continue;
    }
    const float e = std::log(vx[i] + 0.05f);
    // With 3 columns, feature 2 starts at weight 9. Each column adds w[0] + w[1] * e + w[2] * e^2:
    // weights 1, 2, 3 and e = -1 give 2.
    const float* w = model->m_w.data() + size_t(3) * size_t(nrW) * size_t(n - 1);
    for (int k = 0; k < nrW; ++k, w += 3) {
      dec[k] += e * (e * w[2] + w[1]) + w[0];
    }
  }
  for (int k = 0; k < nrW; ++k) {
    dec[k] = 1.0f / (1.0f + std::exp(-dec[k]));
  }
  // The single column scores the first class, and the second gets the rest. Exactly 0.5 chooses
  // the second label.
  if (nrClass == 2) {
    dec_values[0] = dec[0];
    dec_values[1] = 1.0f - dec[0];
    *label = dec[0] > 0.5f ? model->m_label[0] : model->m_label[1];
    return 0;
  }
  float sum = 0;
  for (int k = 0; k < nrClass; ++k) {
    sum += dec[k];
  }
  // Scores 0.5, 0.5, 0.25 become 0.4, 0.4, 0.2; on a tie the earlier class wins, because only a
  // strictly larger value replaces it.
  int best = 0;
  for (int k = 0; k < nrClass; ++k) {
    // Every score may underflow to 0: the classes are then equally likely.
    dec_values[k] = sum > 0 ? dec[k] / sum : 1.0f / float(nrClass);
    if (dec_values[k] > dec_values[best]) {
      best = k;
    }
  }
  *label = model->m_label[size_t(best)];
  return 0;
}

// The class and feature counts stay, but the emptied label array makes PredictPVM return -2 until
// a model is parsed again.
int FreePVMModel(CGAEPVMModel* model) {
  if (model == nullptr) {
    return -2;
  }
  model->m_w = {};
  model->m_label = {};
  model->m_dec_values = {};
  return 0;
}
