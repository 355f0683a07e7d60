#include "platform/runtime/memory.hpp"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <cstddef>
#include <string>

namespace tidewell::platform {
namespace {

using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

// jemalloc's control entry when jemalloc is linked into the process, else null. Looked up
// rather than linked, so that libraries and tests built without jemalloc still link.
Mallctl jemallocControl() {
  static const Mallctl control = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  return control;
}

// The first word of a file as a number of bytes; nothing for "max", a missing file or text.
std::uint64_t limitIn(const char* path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  try {
    return std::stoull(word);
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::uint64_t UsableMemory() {
  std::uint64_t usable = 0;
  auto take = [&](std::uint64_t limit) {
    if (limit > 0) usable = usable == 0 ? limit : std::min(usable, limit);
  };
  long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0)
    take(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize));
  take(limitIn("/sys/fs/cgroup/memory.max"));                    // cgroup v2
  take(limitIn("/sys/fs/cgroup/memory/memory.limit_in_bytes"));  // cgroup v1
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) take(as.rlim_cur);
  return usable;
}

void ReturnFreedMemory() {
  if (Mallctl control = jemallocControl()) {
    unsigned arenas = 0;
    std::size_t size = sizeof arenas;
    if (control("arenas.narenas", &arenas, &size, nullptr, 0) == 0) {
      // "arena.<narenas>.purge" names every arena at once.
      const std::string all = "arena." + std::to_string(arenas) + ".purge";
      control(all.c_str(), nullptr, nullptr, nullptr, 0);
    }
    return;
  }
  ::malloc_trim(0);
}

}  // namespace tidewell::platform
