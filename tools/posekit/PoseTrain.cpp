// Trains the head-pose tracker's regression on real marked faces (libdlib's example photographs,
// the training list only), each seen through many random looks, with faces rendered by the face
// kit as a supplement: four levels of ridge regression from the descriptor vector (minus the
// mean vector) to the landmark updates, each level trained on the shapes the previous levels
// produce, as the tracker applies them. The model is committed; the same command writes it again
// byte for byte:
//   tl_posekit_train --seed 20261216 --out CVLib/headpose/HeadPoseSDM.bin
//   options: --images N (rendered faces, 2 boxes each), --real N (looks per real face)
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FaceKit.h"
#include "PoseRealSet.h"
#include "PoseSDMTracking.h"
#include "PoseTrainSet.h"

namespace {

using MatrixF = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Ridge strength as a share of the mean diagonal of the descriptors' Gram matrix.
constexpr double kRidge = 0.02;
constexpr int kBoxesPerFace = 2;

bool WriteModel(const std::string& path, const std::vector<float>& model) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    return false;
  }
  std::vector<uint8_t> bytes(model.size() * 4);
  for (size_t i = 0; i < model.size(); ++i) {
    uint32_t v;
    std::memcpy(&v, &model[i], 4);
    for (int b = 0; b < 4; ++b) {
      bytes[i * 4 + b] = static_cast<uint8_t>(v >> (8 * b));
    }
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !ok) {
    std::remove(tmp.c_str());
    return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = 1;
  int images = 1200;
  int looks = 200;
  std::string out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--seed") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (arg == "--out") {
      out = argv[i + 1];
    } else if (arg == "--images") {
      images = std::max(0, std::atoi(argv[i + 1]));
    } else if (arg == "--real") {
      looks = std::max(0, std::atoi(argv[i + 1]));
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: %s --seed N --out FILE [--images N] [--real N]\n", argv[0]);
    return 2;
  }

  PoseSDMTrackingCls tracker;
  if (tracker.InitWithModel(0, std::vector<float>(PE_MODEL_FLOATS, 0.0f)) != 0) {
    std::fprintf(stderr, "tracker set-up failed\n");
    return 1;
  }
  facekit::Random rng(seed);
  std::vector<posekit::TrainFace> faces;
  faces.reserve(size_t(images) * kBoxesPerFace);
  for (int i = 0; i < images; ++i) {
    posekit::RenderTrainFaces(tracker, rng, kBoxesPerFace, faces);
  }
  const int rendered = static_cast<int>(faces.size());
  const auto pictures =
      facekit::real::LoadMarkedPictures(std::string(facekit::real::kDlibFaces) + "training_with_face_landmarks.xml");
  const std::vector<posekit::RealFace> real = posekit::RealFaces(pictures);
  if (looks > 0 && real.empty()) {
    std::fprintf(stderr, "no marked real faces in %s (package libdlib-dev)\n", facekit::real::kDlibFaces);
    return 1;
  }
  for (const posekit::RealFace& face : real) {
    posekit::AugmentRealFace(tracker, face, rng, looks, faces);
  }
  const int n = static_cast<int>(faces.size());
  std::printf("%d rendered and %d real training faces (%zu marked faces)\n", rendered, n - rendered, real.size());
  if (n < 50) {
    std::fprintf(stderr, "too few training faces\n");
    return 1;
  }
  const int dim = PE_TOTAL_HOG_DIM;
  const int rows = PE_REGRESSION_ROWS;

  std::vector<float> model(PE_MODEL_FLOATS, 0.0f);
  MatrixF shapes(n, rows);
  for (int i = 0; i < n; ++i) {
    for (int r = 0; r < rows; ++r) {
      shapes(i, r) = tracker.MeanShape()[r];
    }
  }
  MatrixF phi(n, dim);
  Eigen::VectorXf mean = Eigen::VectorXf::Zero(dim);
  for (int level = 0; level < PE_REGRESSION_LEVELS; ++level) {
    for (int i = 0; i < n; ++i) {
      tracker.SetNormalisedFace(faces[i].norm.data());
      tracker.DescribeShape(&shapes(i, 0), &phi(i, 0));  // raw: the tracker's mean is still zero
    }
    if (level == 0) {
      mean = phi.colwise().mean().transpose();
      std::copy(mean.data(), mean.data() + dim, model.begin());
    }
    phi.rowwise() -= mean.transpose();
    MatrixF target(n, rows);
    for (int i = 0; i < n; ++i) {
      for (int r = 0; r < rows; ++r) {
        target(i, r) = faces[i].truth[r] - shapes(i, r);
      }
    }
    Eigen::MatrixXf gram = Eigen::MatrixXf::Zero(dim, dim);
    gram.selfadjointView<Eigen::Lower>().rankUpdate(phi.transpose());
    Eigen::MatrixXd g = gram.selfadjointView<Eigen::Lower>().toDenseMatrix().cast<double>();
    const double lambda = kRidge * g.trace() / dim;
    g.diagonal().array() += lambda;
    const Eigen::MatrixXd rhs = (phi.transpose() * target).cast<double>();
    const Eigen::MatrixXd w = g.llt().solve(rhs);  // dim x rows; g is positive definite
    const MatrixF wf = w.cast<float>();
    float* dst = model.data() + dim + size_t(level) * rows * dim;
    for (int r = 0; r < rows; ++r) {
      for (int k = 0; k < dim; ++k) {
        dst[size_t(r) * dim + k] = wf(k, r);
      }
    }
    shapes += phi * wf;
    double err[2] = {0, 0};
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < PE_KEY_POINT_NUM; ++k) {
        err[i < rendered ? 0 : 1] +=
            std::hypot(faces[i].truth[2 * k] - shapes(i, 2 * k), faces[i].truth[2 * k + 1] - shapes(i, 2 * k + 1));
      }
    }
    std::printf("level %d: mean landmark error (normalised pixels) rendered %.3f, real %.3f\n", level,
                err[0] / (double(std::max(1, rendered)) * PE_KEY_POINT_NUM),
                err[1] / (double(std::max(1, n - rendered)) * PE_KEY_POINT_NUM));
  }
  if (!WriteModel(out, model)) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
