// Trainer and writers of the gender and age engine's six model files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agekit {

// "nr_class", "label", "nr_feature", "w" and the weights, one a line.
bool WritePVMModel(const std::string& path, const std::vector<int>& labels, int nrFeature,
                   const std::vector<float>& weights);
// One line "index lower upper" per feature.
bool WriteBounds(const std::string& path, const std::vector<float>& lower, const std::vector<float>& upper);
bool WriteMeans(const std::string& path, const std::vector<float>& mean);

// The engine's joined features of training faces, with their classes: gender 0 female, 1 male
// (the toy faces' class 1 wears the beard mark); age 0 young, 1 adult, 2 older, -1 not known (the
// face is left out of the age model). Each face weighs in the fit by its weight.
struct FeatureSet {
  int dim = 0;
  std::vector<float> x;  // faces * dim
  std::vector<int> gender, age;
  std::vector<float> weight;
  int Size() const { return static_cast<int>(gender.size()); }
  void Add(const float* features, int genderClass, int ageClass, float w);
};

// Logistic regression settings: the L2 weight on the standardised terms and the Adam steps.
struct FitSettings {
  double lambda = 1e-2;
  int iterations = 150;
};

// Per-feature scaling and both models, in memory.
struct Models {
  int dim = 0;
  std::vector<float> lower, upper, mean;
  std::vector<std::vector<float>> gender;  // one column: probability of class 0
  std::vector<std::vector<float>> age;     // one column per class
};
Models FitModels(const FeatureSet& set, const FitSettings& settings);
// The classes the engine's predictor gives for one face's joined features.
int PredictGender(const Models& m, const float* features);
int PredictAge(const Models& m, const float* features);
// PmGenModel, PmAgeModel, Para_gen.txt, Mean_gen.txt, Para_age.txt and Mean_age.txt.
bool WriteModels(const Models& m, const std::string& folder);

// Renders `faces` toy faces from the seed (classes taken in turn) and appends their features.
bool AddToyFaces(uint64_t seed, int faces, float weight, FeatureSet& out);

struct TrainReport {
  int faces = 0;
  double genderTrainAccuracy = 0;
  double ageTrainAccuracy = 0;
};
// Renders `faces` toy faces from the seed, extracts their features through the engine and
// writes the six model files into the folder. False when a face fails or a file cannot be
// written.
bool TrainModels(uint64_t seed, int faces, const std::string& folder, TrainReport& report);

}  // namespace agekit
