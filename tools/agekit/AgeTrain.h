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

struct TrainReport {
  int faces = 0;
  double genderTrainAccuracy = 0;
  double ageTrainAccuracy = 0;
};
// Renders `faces` toy faces from the seed, extracts their features through the engine and
// writes PmGenModel, PmAgeModel, Para_gen.txt, Mean_gen.txt, Para_age.txt and Mean_age.txt
// into the folder. False when a face fails or a file cannot be written.
bool TrainModels(uint64_t seed, int faces, const std::string& folder, TrainReport& report);

}  // namespace agekit
