// Writes the multi-view detector's three template cascades for a seed into a folder:
// tl_facekit_mvmodel --seed N --out-dir DIR (files face_front/left/right_18_char.dat).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FaceKit.h"
#include "MultiViewImage.h"

int main(int argc, char** argv) {
  unsigned long long seed = 1;
  const char* dir = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seed") == 0) {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--out-dir") == 0) {
      dir = argv[i + 1];
    }
  }
  if (!dir) {
    std::fprintf(stderr, "usage: %s --seed N --out-dir DIR\n", argv[0]);
    return 2;
  }
  // The views train independently, each from its own seed: one thread each.
  std::vector<uint8_t> models[3];
  std::vector<std::thread> workers;
  for (int view = 0; view < 3; ++view) {
    workers.emplace_back([&models, view, seed] {
      models[view] = facekit::WriteViewModel(facekit::GenerateViewModel(view, seed));
    });
  }
  for (auto& t : workers) {
    t.join();
  }
  for (int view = 0; view < 3; ++view) {
    const std::vector<uint8_t>& bytes = models[view];
    const std::string path = std::string(dir) + "/" + mvfd::kModelFiles[view];
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
      return 1;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
      std::fprintf(stderr, "cannot rename %s\n", tmp.c_str());
      return 1;
    }
  }
  return 0;
}
