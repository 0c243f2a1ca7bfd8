// The frontal detector when memory runs out: every call that allocates reports -1 (or no
// parts) and leaves an empty result list instead of ending the process, and works again once
// memory is back. Large allocations are made to fail by this program's own operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "FaceKit.h"
#include "FrontalFaceDetector.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define FRONTAL_ALLOC_INSTRUMENTED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FRONTAL_ALLOC_INSTRUMENTED 1
#endif

namespace {
// Requests of at least this many bytes fail while it is non-zero.
std::atomic<size_t> g_failFrom{0};
}  // namespace

#ifndef FRONTAL_ALLOC_INSTRUMENTED
// A sanitizer's runtime brings its own operator new.
void* operator new(size_t n) {
  const size_t limit = g_failFrom.load();
  if (limit != 0 && n >= limit) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace {

struct FailLarge {
  explicit FailLarge(size_t from) { g_failFrom = from; }
  ~FailLarge() { g_failFrom = 0; }
};

TEST(FrontalAlloc, FailedAllocationsReportMinusOneAndTheDetectorRecovers) {
#ifdef FRONTAL_ALLOC_INSTRUMENTED
  GTEST_SKIP() << "an instrumented build keeps its own operator new";
#endif
  facekit::Random rng(5);
  facekit::GreyImage frame(864, 486);
  facekit::FillTexture(frame, rng);
  facekit::RenderFace(frame, facekit::RandomFrontalParams(rng, 400, 240, 120, 3));

  const struct {
    const char* name;
    size_t from;  // the level buffers, then also the stored frame and the crop
  } cases[] = {{"level buffers", 200000}, {"every buffer", 4000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFrontalFaceDetector det;
    ASSERT_EQ(det.Initialize(20), 1);
    {
      FailLarge fail(c.from);
      EXPECT_EQ(det.Detect(frame.pixels.data(), 864, 486, 864, 24, 500, 3), -1);
      EXPECT_EQ(det.GetFaceCount(), 0);
      const int parts = det.StartCycle(frame.pixels.data(), 864, 486, 6, 10);
      if (parts == 0) {
        EXPECT_EQ(det.Step(), -1);  // nothing stored
      } else {
        int failed = 0;
        for (int p = 0; p < parts; ++p) {
          failed += det.Step() == -1 ? 1 : 0;
        }
        EXPECT_GT(failed, 0);
      }
      EXPECT_EQ(det.GetFaceCount(), 0);
    }
    ASSERT_EQ(det.Detect(frame.pixels.data(), 864, 486, 864, 24, 500, 3), 1);
    EXPECT_GE(det.GetFaceCount(), 1);
    ASSERT_EQ(det.StartCycle(frame.pixels.data(), 864, 486, 6, 10), 6);
    for (int p = 0; p < 6; ++p) {
      EXPECT_EQ(det.Step(), p);
    }
    EXPECT_GE(det.GetFaceCount(), 1);
  }
  {
    FailLarge fail(1);
    CFrontalFaceDetector det;
    EXPECT_EQ(det.Initialize(20), -1);
    EXPECT_EQ(det.Detect(frame.pixels.data(), 864, 486, 864, 24, 500, 3), -1);
  }
}

}  // namespace
