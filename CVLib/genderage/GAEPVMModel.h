// Linear class models on log features: per class an additive score of (1, e, e^2) per
// feature with e = ln(x + 0.05), turned into probabilities by a logistic function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct CGAEPVMModel {
  std::vector<float> m_dec_values;
  int m_nr_class = 0;
  int nr_feature = 0;
  float bias = 0.0f;
  // 3 weights (constant, linear, quadratic) per feature and class column, feature-major.
  std::vector<float> m_w;
  std::vector<int> m_label;
};

// Class columns of the weights: one for two classes, else one per class.
inline int PVMWeightColumns(int nrClass) { return nrClass == 2 ? 1 : nrClass; }

// 0, or -1 when the file cannot be read or does not hold a whole model. Arrays already
// filled stay with the record.
int LoadPVMModel(CGAEPVMModel* model, const std::string& path);
// The same over the file's text; `origin` names it in log lines.
int ParsePVMModel(CGAEPVMModel* model, std::string_view text, const char* origin = "model");

// Sparse input: ix/vx pairs up to the first index -1. dec_values receives m_nr_class
// probabilities and label the chosen class's label. 0, or -2 for a missing argument or a
// record that holds no usable model (nothing written then).
int PredictPVM(const CGAEPVMModel* model, const int* ix, const float* vx, float* dec_values, int* label);

int FreePVMModel(CGAEPVMModel* model);
