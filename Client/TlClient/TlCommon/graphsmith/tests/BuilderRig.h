/*
 * Lets a test steer what a MediaBuilder is given and look at what it did with it. The rig installs
 * factories that hand out its own fakes and count what they make, then initialises the builder
 * unless told not to. Work that finishes on another thread is awaited by polling with WaitFor.
 */
#pragma once
// A media builder on fake compositor objects and a fake engine, with its own clock; its
// log records go to a scratch folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <graphsmith/MediaBuilder.h>

#include "Fakes.h"
#include "platform/LdLog.h"

namespace gstest {

class LogToScratch : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/graphsmith-log-XXXXXX";
    // mkdtemp writes the final name into the array, so it must be writable. If it fails, dir_
    // stays empty and TearDown removes nothing.
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    plat::LdLogWriter::SetLogFolder(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

struct BuilderRig {
  FakeClock clock;
  std::shared_ptr<FakeWizard> wizard = std::make_shared<FakeWizard>();
  std::shared_ptr<FakeGraphFactory> factory = std::make_shared<FakeGraphFactory>();
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  bool failWizard = false;
  int wizardsMade = 0;
  int tmLayerFailures = 0;  // creations of a text layer that fail before one works
  int tmLayersMade = 0;
  // Declared last, so it is destroyed first, while the fakes and counters its callbacks use still
  // exist.
  MediaBuilder b;

  explicit BuilderRig(bool initialize = true) {
    CompositorFactory f;
    f.createWizard = [this]() -> std::shared_ptr<IMultiVMR9Wizard> {
      if (failWizard) return nullptr;
      ++wizardsMade;
      // Each creation returns the same wizard, so a test can still inspect it after the builder
      // asks again.
      return wizard;
    };
    f.createTMLayer = [this]() -> std::shared_ptr<IMultiVMR9TMLayer> {
      // With 2 set, two calls return null and the third makes a layer.
      if (tmLayerFailures > 0) {
        --tmLayerFailures;
        return nullptr;
      }
      ++tmLayersMade;
      return std::make_shared<FakeTMLayer>();
    };
    f.createIdentifyLayer = [] { return std::make_shared<FakeIdentifyLayer>(); };
    b.SetCompositorFactory(f);
    b.SetGraphFactory(factory);
    b.SetTickSource(clock.Source());
    if (initialize) {
      EXPECT_EQ(b.Initialize(window), S_OK);
    }
  }
  FakeMixer& Mixer() { return *wizard->engine->mixer; }
  DWORD AddFile(std::string_view path = "clip.mpg", short z = 0) {
    DWORD id = 0;
    EXPECT_EQ(b.AddSource(path, id, z, true, 100), S_OK);
    return id;
  }
  DWORD AddStream(std::string_view protocol = "UDP") {
    DWORD id = 0;
    EXPECT_EQ(b.AddSource(std::string_view("239.1.1.1"), 5000, protocol, id, 0), S_OK);
    return id;
  }
};

// Waits up to 20 s for the condition: generous for a loaded machine.
inline bool WaitFor(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check, in case the condition came true during the final sleep.
  return cond();
}

}  // namespace gstest
