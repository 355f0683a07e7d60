#include "platform/http2/session_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tidewell::platform::http2 {

namespace {

// nghttp2's frame buffer holds one frame of the largest default payload (16 kB) and its
// header; nothing else it allocates while a session is made comes near that.
constexpr std::size_t kFrameBufferMin = 16 * 1024;

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t wholePages(std::size_t bytes) {
  return (bytes + pageSize() - 1) / pageSize() * pageSize();
}

// A block of whole pages of its own, so that no other block shares them when they are
// given back.
void* allocatePages(std::size_t bytes) { return std::aligned_alloc(pageSize(), wholePages(bytes)); }

}  // namespace

SessionMemory::SessionMemory()
    : mem_{this, &SessionMemory::allocate, &SessionMemory::release, &SessionMemory::allocateZeroed,
           &SessionMemory::reallocate} {}

int SessionMemory::NewServerSession(nghttp2_session** session,
                                    const nghttp2_session_callbacks* callbacks, void* userData,
                                    const nghttp2_option* options) {
  capturing_ = true;
  captured_ = 0;
  int rv = nghttp2_session_server_new3(session, callbacks, userData, options, &mem_);
  capturing_ = false;
  // Another block that large might hold live data: then nothing is given back.
  if (captured_ != 1) {
    frame_ = nullptr;
    frameBytes_ = 0;
  }
  return rv;
}

void* SessionMemory::allocate(std::size_t size, void* selfPtr) {
  auto* self = static_cast<SessionMemory*>(selfPtr);
  if (!self->capturing_ || size < kFrameBufferMin) return std::malloc(size);
  if (++self->captured_ > 1) return std::malloc(size);
  void* p = allocatePages(size);
  if (p) {
    self->frame_ = p;
    self->frameBytes_ = wholePages(size);
  }
  return p;
}

void SessionMemory::release(void* p, void* selfPtr) {
  auto* self = static_cast<SessionMemory*>(selfPtr);
  if (p && p == self->frame_) {
    self->frame_ = nullptr;
    self->frameBytes_ = 0;
  }
  std::free(p);
}

// A zeroed block of a page or more is made of pages fresh from the system: they read as
// zero and cost memory only once written (nghttp2's table of streams, 4 kB, stays
// untouched until the first stream).
void* SessionMemory::allocateZeroed(std::size_t count, std::size_t size, void*) {
  if (size == 0 || count > std::numeric_limits<std::size_t>::max() / size ||
      count * size < pageSize())
    return std::calloc(count, size);
  const std::size_t bytes = wholePages(count * size);
  void* p = allocatePages(bytes);
  if (p && madvise(p, bytes, MADV_DONTNEED) != 0) std::memset(p, 0, bytes);
  return p;
}

void* SessionMemory::reallocate(void* p, std::size_t size, void* selfPtr) {
  auto* self = static_cast<SessionMemory*>(selfPtr);
  if (!p) return allocate(size, selfPtr);
  if (p != self->frame_) return std::realloc(p, size);
  // The frame buffer moves to a plain block and is no longer given back.
  void* moved = std::malloc(size);
  if (!moved) return nullptr;
  std::memcpy(moved, p, std::min(size, self->frameBytes_));
  release(p, selfPtr);
  return moved;
}

void SessionMemory::Rest() {
  if (frame_) madvise(frame_, frameBytes_, MADV_DONTNEED);
}

}  // namespace tidewell::platform::http2
