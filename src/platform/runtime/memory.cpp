#include "platform/runtime/memory.hpp"

#include <dlfcn.h>
#include <malloc.h>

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

}  // namespace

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
