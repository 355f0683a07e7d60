#include "platform/runtime/memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace tidewell::platform {
namespace {

long residentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Like a crowd of connections: many mid-sized blocks, written to, then all freed. The
// allocator keeps them until asked; ReturnFreedMemory must give most of them back. The
// binary runs on the service's allocator (jemalloc unless sanitizers replace it).
TEST(ReturnFreedMemory, GivesACrowdsMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own quarantine";
#endif
  constexpr std::size_t kBlock = 4 * 1024, kBlocks = 48'000;  // about 190 MB
  {
    std::vector<std::unique_ptr<char[]>> crowd;
    crowd.reserve(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) {
      crowd.emplace_back(new char[kBlock]);
      std::memset(crowd.back().get(), 1, kBlock);
    }
  }
  const long held = residentBytes();
  // glibc gives such blocks back on its own as they are freed; jemalloc keeps them.
  if (held < (150L << 20)) GTEST_SKIP() << "this allocator returned the crowd by itself";
  ReturnFreedMemory();
  const long after = residentBytes();
  EXPECT_LT(after, held / 4) << "held " << held << " B, after " << after << " B";
}

}  // namespace
}  // namespace tidewell::platform
