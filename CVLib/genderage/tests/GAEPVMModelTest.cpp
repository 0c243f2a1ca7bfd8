/*
 * Tests the text reader and the predictor of the PVM models. The reader's cases feed small model
 * texts to ParsePVMModel and LoadPVMModel and compare the return code with the fields left in the
 * record, so a refused text also pins how far reading got. The predictor's cases skip the reader:
 * Model fills records by hand, and PredictPVM's table and label are compared with scores worked
 * out on paper. The two halves meet once, where a model parsed from just its class line is used to
 * predict.
 */
#include <genderage/GAEPVMModel.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// One number to a line. A complete model needs three weights per feature and class column, and two
// classes share a single column: 3 features with 2 classes take 9, while 2 features with 3 classes
// take 2 * 3 * 3 = 18.
std::string Weights(int count, float value = 0.25f) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    s += std::to_string(value) + "\n";
  }
  return s;
}

// The fields expected after a parse are checked on failure too, so a refused value still shows:
// five classes give -1 but leave 5 in the record.
struct ReadCase {
  const char* name;
  std::string text;
  int result;
  int nrClass;
  int nrFeature;
  // Weights actually stored, not the number the header asks for: a text that breaks off at its
  // second weight leaves 1.
  size_t weights;
};

TEST(PVMReader, CasesOfTheFileFormat) {
  // A text may stop right after the class line and still succeed with no features, but once a
  // label line is there it has to be complete. The oversized feature counts require that the
  // weight list grows with what is read: with 1000000000 features announced and one weight
  // present, its size must be 1.
  const std::vector<ReadCase> cases = {
      {"two classes", "nr_class 2\nlabel 1 -1\nnr_feature 3\nw\n" + Weights(9), 0, 2, 3, 9},
      {"three classes, trailing space", "nr_class 3\nlabel 0 1 2 \nnr_feature 2\nw\n" + Weights(18), 0, 3, 2, 18},
      {"four classes", "nr_class 4\nlabel 4 3 2 1 \nnr_feature 1\nw\n" + Weights(12), 0, 4, 1, 12},
      {"weights several to a line", "nr_class 2\nlabel 1 2\nnr_feature 2\nw\n1 2 3\n4 5 6", 0, 2, 2, 6},
      {"ends after the class count", "nr_class 2\n", 0, 2, 0, 0},
      {"one class refused", "nr_class 1\nlabel 1\nnr_feature 1\nw\n" + Weights(3), -1, 1, 0, 0},
      {"five classes refused", "nr_class 5\nlabel 1 2 3 4 5\nnr_feature 1\nw\n" + Weights(15), -1, 5, 0, 0},
      {"negative class count", "nr_class -2\n", -1, -2, 0, 0},
      {"empty file", "", -1, 0, 0, 0},
      {"misspelt class line", "nr_clas 2\n", -1, 0, 0, 0},
      {"too few labels", "nr_class 3\nlabel 1 2\n", -1, 3, 0, 0},
      {"no feature line", "nr_class 2\nlabel 1 2\nfeatures 3\n", -1, 2, 0, 0},
      {"negative feature count", "nr_class 2\nlabel 1 2\nnr_feature -1\nw\n", -1, 2, -1, 0},
      {"largest feature count", "nr_class 2\nlabel 1 2\nnr_feature 2147483647\nw\n", -1, 2, 2147483647, 0},
      // 3 x 10^9 x 4 overflows 32 bits; counted in 64 it is simply more than the file holds.
      {"count past 32 bits", "nr_class 4\nlabel 1 2 3 4\nnr_feature 1000000000\nw\n1\n", -1, 4, 1000000000, 1},
      {"no weight line", "nr_class 2\nlabel 1 2\nnr_feature 1\nx\n" + Weights(3), -1, 2, 1, 0},
      {"weights end early", "nr_class 2\nlabel 1 2\nnr_feature 2\nw\n" + Weights(5), -1, 2, 2, 5},
      {"weight not a number", "nr_class 2\nlabel 1 2\nnr_feature 1\nw\n1\nabc\n2\n", -1, 2, 1, 1},
      {"weight not finite", "nr_class 2\nlabel 1 2\nnr_feature 1\nw\n1\nnan\n2\n", -1, 2, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so no count can be left over from the case before.
    CGAEPVMModel m;
    EXPECT_EQ(ParsePVMModel(&m, c.text), c.result);
    EXPECT_EQ(m.m_nr_class, c.nrClass);
    EXPECT_EQ(m.nr_feature, c.nrFeature);
    EXPECT_EQ(m.m_w.size(), c.weights);
    // Only a successful parse promises these. The label list has one entry per class even when the
    // text ends before its label line.
    if (c.result == 0) {
      EXPECT_EQ(m.bias, -1.0f);
      EXPECT_EQ(m.m_label.size(), size_t(c.nrClass));
      EXPECT_EQ(m.m_dec_values, std::vector<float>(size_t(c.nrClass), 0.0f));
    }
  }
}

TEST(PVMReader, ReadsFilesAndLabels) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("pvm_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(dir / "m") << "nr_class 3\nlabel 7 -3 9 \nnr_feature 1\nw\n1\n2\n3\n4\n5\n6\n7\n8\n9\n";
  CGAEPVMModel m;
  ASSERT_EQ(LoadPVMModel(&m, (dir / "m").string()), 0);
  // Labels keep the order of the file and may be any integers; they are not class indices.
  EXPECT_EQ(m.m_label, (std::vector<int>{7, -3, 9}));
  EXPECT_EQ(m.m_w, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(LoadPVMModel(&m, (dir / "missing").string()), -1);
  EXPECT_EQ(LoadPVMModel(nullptr, (dir / "m").string()), -1);
  EXPECT_EQ(FreePVMModel(&m), 0);
  EXPECT_TRUE(m.m_w.empty());
  // A null record is -2 here, whereas LoadPVMModel answers it with -1.
  EXPECT_EQ(FreePVMModel(nullptr), -2);
  std::filesystem::remove_all(dir);
}

// Weights per feature: (constant, linear, quadratic) for each class column.
CGAEPVMModel Model(int nrClass, std::vector<int> labels, int nrFeature, std::vector<float> w) {
  // The length of w is not compared with nrFeature, which lets a test build a record that is too
  // short.
  CGAEPVMModel m;
  m.m_nr_class = nrClass;
  m.m_label = std::move(labels);
  m.nr_feature = nrFeature;
  m.m_w = std::move(w);
  m.m_dec_values.assign(size_t(nrClass), 0.0f);
  return m;
}

float Sigmoid(double s) { return static_cast<float>(1.0 / (1.0 + std::exp(-s))); }

struct PredictCase {
  const char* name;
  CGAEPVMModel model;
  // Feature indices start at 1 and the list ends at -1. Other values below 1 are skipped without
  // ending it, and vx carries an unused value beside the terminator.
  std::vector<int> ix;
  std::vector<float> vx;
  // For two classes these are the final values; for more they are the logistic values before the
  // division by their sum.
  std::vector<float> probabilities;
  int label;
};

TEST(PVMPredictor, ModelsWorkedByHand) {
  // e = ln(x + 0.05): x = 0.95 gives e = 0, x = e^1 - 0.05 gives e = 1, x = e^2 - 0.05 gives 2.
  const float e0 = 0.95f, e1 = static_cast<float>(std::exp(1.0) - 0.05), e2 = static_cast<float>(std::exp(2.0) - 0.05);
  // Index 1 uses the first three weights and index 2 the last three. The single score belongs to
  // the first label: 2.25 gives about 0.905 for label 1 and 0.095 for label -1.
  const auto two = Model(2, {1, -1}, 2, {0.5f, 1.0f, 0.0f, -0.25f, 0.0f, 2.0f});
  const std::vector<PredictCase> cases = {
      // 0.5 (e = 0) + (-0.25 + 2 * 1 * 1) = 2.25
      {"two classes", two, {1, 2, -1}, {e0, e1, 0}, {Sigmoid(2.25), 1 - Sigmoid(2.25)}, 1},
      // feature 1 with e = 2: 0.5 + 1 * 2 = 2.5; feature 2 with e = 0: -0.25 -> 2.25
      {"linear term", two, {1, 2, -1}, {e2, e0, 0}, {Sigmoid(2.25), 1 - Sigmoid(2.25)}, 1},
      // feature 2 alone with e = 0: -0.25 selects the second label
      {"negative score", two, {2, -1}, {e0, 0}, {Sigmoid(-0.25), 1 - Sigmoid(-0.25)}, -1},
      // nothing counts: exactly 0.5 selects the second label
      {"half", two, {-1}, {0}, {0.5f, 0.5f}, -1},
      // indices above nr_feature (and below 1) add nothing
      {"outside the model", two, {3, 0, -5, 1, -1}, {e1, e1, e1, e0, 0}, {Sigmoid(0.5), 1 - Sigmoid(0.5)}, 1},
      // three columns with constants 0, 1, -1: 0.5, 0.731059, 0.268941 over their sum 1.5 gives
      // 0.333333, 0.487373, 0.179294
      {"three classes", Model(3, {10, 20, 30}, 1, {0, 0, 0, 1, 0, 0, -1, 0, 0}), {1, -1}, {e0, 0},
       {0.5f, Sigmoid(1), Sigmoid(-1)}, 20},
      // a tie of the two largest selects the earlier class
      {"tie", Model(3, {10, 20, 30}, 1, {2, 0, 0, 2, 0, 0, 0, 0, 0}), {1, -1}, {e0, 0},
       {Sigmoid(2), Sigmoid(2), 0.5f}, 10},
      // four classes, quadratic terms: scores 4, 0, -4 and 2 * 4 = 8 at e = 2
      {"four classes", Model(4, {1, 2, 3, 4}, 1, {0, 0, 1, 0, 0, 0, 0, 0, -1, 0, 0, 2}), {1, -1}, {e2, 0},
       {Sigmoid(4), 0.5f, Sigmoid(-4), Sigmoid(8)}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Always four slots, prefilled with a value no probability can take, so a write past the
    // model's class count shows up below.
    std::vector<float> dec(4, -7.0f);
    int label = -99;
    ASSERT_EQ(PredictPVM(&c.model, c.ix.data(), c.vx.data(), dec.data(), &label), 0);
    double sum = 0;
    for (float p : c.probabilities) sum += p;
    for (size_t k = 0; k < c.probabilities.size(); ++k) {
      // The table holds each class's logistic value; several classes are divided by their sum.
      const double want = c.probabilities.size() > 2 ? c.probabilities[k] / sum : c.probabilities[k];
      EXPECT_NEAR(dec[k], want, 2e-5) << k;
    }
    for (size_t k = c.probabilities.size(); k < 4; ++k) EXPECT_EQ(dec[k], -7.0f);
    EXPECT_EQ(label, c.label);
  }
}

TEST(PVMPredictor, RefusesMissingArgumentsAndUnreadModels) {
  const auto good = Model(2, {1, 2}, 1, {0, 0, 0});
  const int ix[] = {1, -1};
  const float vx[] = {1, 0};
  float dec[2] = {-7, -7};
  int label = -99;
  EXPECT_EQ(PredictPVM(nullptr, ix, vx, dec, &label), -2);
  EXPECT_EQ(PredictPVM(&good, nullptr, vx, dec, &label), -2);
  EXPECT_EQ(PredictPVM(&good, ix, nullptr, dec, &label), -2);
  EXPECT_EQ(PredictPVM(&good, ix, vx, nullptr, &label), -2);
  EXPECT_EQ(PredictPVM(&good, ix, vx, dec, nullptr), -2);
  CGAEPVMModel unread;
  EXPECT_EQ(PredictPVM(&unread, ix, vx, dec, &label), -2);
  // A record whose weights are missing or short is not read past its end.
  const auto shortW = Model(2, {1, 2}, 2, {0, 0, 0});
  // Two features need 2 * 3 = 6 weights and the record holds 3.
  EXPECT_EQ(PredictPVM(&shortW, ix, vx, dec, &label), -2);
  // Checked after all the refusals above, so none of them may have written to the outputs.
  EXPECT_EQ(dec[0], -7.0f);
  EXPECT_EQ(dec[1], -7.0f);
  EXPECT_EQ(label, -99);
  // The model read from a file that ends after its class count predicts one half.
  CGAEPVMModel empty;
  ASSERT_EQ(ParsePVMModel(&empty, "nr_class 2\n"), 0);
  // With no features, index 1 lies outside the model, the score stays 0 and its logistic value is
  // 0.5.
  EXPECT_EQ(PredictPVM(&empty, ix, vx, dec, &label), 0);
  EXPECT_EQ(dec[0], 0.5f);
}

}  // namespace
