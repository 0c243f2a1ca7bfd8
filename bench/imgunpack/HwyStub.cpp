// Stand-in for the SIMD dispatch library that libavcodec pulls in through its JPEG XL
// support: the real one reads the time stamp counter with an instruction valgrind does
// not know, so the instruction counts of instructions.sh load this one instead. The
// H.264 decoder never reaches it.
#include <cstdint>
#include <cstdlib>
namespace hwy {
struct ChosenTarget;
alignas(64) static char chosen[256];
ChosenTarget& GetChosenTarget() { return *reinterpret_cast<ChosenTarget*>(chosen); }
uint32_t SupportedTargets() { return 0; }
void* AllocateAlignedBytes(size_t n, void* (*)(void*, size_t), void*) { return std::aligned_alloc(128, (n + 127) & ~size_t{127}); }
void FreeAlignedBytes(const void* p, void (*)(void*, void*), void*) { std::free(const_cast<void*>(p)); }
struct AlignedDeleter {
  static void DeleteAlignedArray(void* p, void (*)(void*, void*), void*, void (*)(void*, size_t));
};
void AlignedDeleter::DeleteAlignedArray(void* p, void (*)(void*, void*), void*, void (*)(void*, size_t)) { std::free(p); }
}  // namespace hwy
