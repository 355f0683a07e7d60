// The allocator one nghttp2 session uses. nghttp2 keeps a 16 kB buffer for outgoing frames
// for the whole life of a session, though nothing in it is needed once a frame has been
// handed out. Here that buffer gets whole pages of its own, so that while the connection
// rests they go back to the system (Rest) and an idle connection does not hold them; the
// next frame is written to zeroed pages. Zeroed blocks of a page or more are fresh pages,
// which cost memory only where they are written. Everything else is plain malloc.
//
// Not thread-safe: the session's executor makes every call, as it makes nghttp2's.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>

namespace tidewell::platform::http2 {

class SessionMemory {
 public:
  SessionMemory();
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;

  // Makes a server session on this allocator (as nghttp2_session_server_new2 does, with
  // its result); the one block of frame-buffer size nghttp2 allocates meanwhile is the
  // session's frame buffer (with more than one, none is taken for it). The allocator must
  // outlive the session.
  int NewServerSession(nghttp2_session** session, const nghttp2_session_callbacks* callbacks,
                       void* userData, const nghttp2_option* options);
  // The allocator itself, for other nghttp2 objects of the session.
  nghttp2_mem* Get() { return &mem_; }

  // Gives the frame buffer's pages back to the system. Only while nghttp2 holds no frame
  // in it: after nghttp2_session_mem_send has returned 0 and before it is called again.
  void Rest();

  // The frame buffer (page-aligned) and its length; null once nghttp2 has let it go.
  const void* FrameBuffer() const { return frame_; }
  std::size_t FrameBufferBytes() const { return frameBytes_; }

 private:
  static void* allocate(std::size_t size, void* self);
  static void release(void* p, void* self);
  static void* allocateZeroed(std::size_t count, std::size_t size, void* self);
  static void* reallocate(void* p, std::size_t size, void* self);

  nghttp2_mem mem_;
  bool capturing_ = false;
  int captured_ = 0;  // blocks of frame-buffer size while the session was made
  void* frame_ = nullptr;
  std::size_t frameBytes_ = 0;
};

}  // namespace tidewell::platform::http2
