// The allocator of an nghttp2 session: which of its pages are resident (mincore), and that
// the session works the same after they have gone back to the system.
#include "platform/http2/session_memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tidewell::platform::http2 {
namespace {

std::size_t residentPages(const void* p, std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((bytes + page - 1) / page);
  if (mincore(const_cast<void*>(p), bytes, pages.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  for (unsigned char c : pages) n += c & 1;
  return n;
}

// All that nghttp2 has to send, as one string.
std::string sendAll(nghttp2_session* session) {
  std::string out;
  const std::uint8_t* data = nullptr;
  for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;)
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  return out;
}

class Http2SessionMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    nghttp2_session_callbacks* callbacks = nullptr;
    ASSERT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
    ASSERT_EQ(memory_.NewServerSession(&session_, callbacks, nullptr, nullptr), 0);
    nghttp2_session_callbacks_del(callbacks);
  }
  void TearDown() override {
    if (session_) nghttp2_session_del(session_);
  }

  SessionMemory memory_;
  nghttp2_session* session_ = nullptr;
};

TEST_F(Http2SessionMemory, FrameBufferGoesBackAtRestAndServesAgain) {
  const void* frames = memory_.FrameBuffer();
  ASSERT_NE(frames, nullptr);
  ASSERT_GE(memory_.FrameBufferBytes(), 16384u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(frames) % sysconf(_SC_PAGESIZE), 0u);

  for (int round = 0; round < 3; ++round) {
    const std::uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(round)};
    ASSERT_EQ(nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, payload), 0);
    std::string out = sendAll(session_);
    // The server's SETTINGS come first, in the first round only; the PING is last.
    ASSERT_GE(out.size(), 17u);
    std::string ping = out.substr(out.size() - 17);
    EXPECT_EQ(ping.substr(0, 9), std::string("\0\0\x08\x06\0\0\0\0\0", 9)) << round;
    EXPECT_EQ(ping.substr(9), std::string(reinterpret_cast<const char*>(payload), 8)) << round;
    EXPECT_GE(residentPages(frames, memory_.FrameBufferBytes()), 1u) << round;

    memory_.Rest();
    EXPECT_EQ(residentPages(frames, memory_.FrameBufferBytes()), 0u) << round;
  }
  EXPECT_EQ(memory_.FrameBuffer(), frames);  // nghttp2 keeps the buffer it was given
}

// A frame larger than the buffer (a header block in CONTINUATION frames) goes out whole
// after a rest, as before.
TEST_F(Http2SessionMemory, LargeHeaderBlockAfterRest) {
  sendAll(session_);
  memory_.Rest();
  // A stream of the client's, to answer on.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string in = preface + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  // HEADERS on stream 1, END_STREAM|END_HEADERS: :method GET, :scheme https, :path /,
  // :authority a (static-table references and one literal).
  const std::string request = std::string("\x82\x87\x84\x41\x01", 5) + "a";
  in += std::string("\0\0", 2) + static_cast<char>(request.size()) +
        std::string("\x01\x05\0\0\0\x01", 6) + request;
  ASSERT_EQ(nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(in.data()),
                                     in.size()),
            static_cast<ssize_t>(in.size()));
  sendAll(session_);  // the SETTINGS acknowledgement
  memory_.Rest();

  const std::string big(40000, 'v');
  nghttp2_nv fields[] = {
      {(std::uint8_t*)":status", (std::uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE},
      {(std::uint8_t*)"x-big", (std::uint8_t*)big.data(), 5, big.size(), NGHTTP2_NV_FLAG_NO_INDEX},
  };
  ASSERT_EQ(nghttp2_submit_response(session_, 1, fields, 2, nullptr), 0);
  const std::string out = sendAll(session_);

  // HEADERS, then CONTINUATION frames: their payloads are one header block.
  std::string block;
  int frames = 0;
  std::size_t at = 0;
  while (at + 9 <= out.size()) {
    std::size_t length = (std::size_t(std::uint8_t(out[at])) << 16) |
                         (std::size_t(std::uint8_t(out[at + 1])) << 8) | std::uint8_t(out[at + 2]);
    EXPECT_EQ(out[at + 3], frames == 0 ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION);
    block += out.substr(at + 9, length);
    at += 9 + length;
    ++frames;
  }
  EXPECT_EQ(at, out.size());
  EXPECT_GE(frames, 2);

  nghttp2_hd_inflater* inflater = nullptr;
  ASSERT_EQ(nghttp2_hd_inflate_new(&inflater), 0);
  std::vector<std::pair<std::string, std::string>> decoded;
  auto* p = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, p, left, 1);
    ASSERT_GE(used, 0);
    p += used;
    left -= static_cast<std::size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT)
      decoded.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                           std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
    ASSERT_GT(used, 0);
  }
  nghttp2_hd_inflate_del(inflater);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0], (std::pair<std::string, std::string>(":status", "200")));
  EXPECT_EQ(decoded[1].first, "x-big");
  EXPECT_TRUE(decoded[1].second == big) << "the field came out changed";

  memory_.Rest();
  EXPECT_EQ(residentPages(memory_.FrameBuffer(), memory_.FrameBufferBytes()), 0u);
}

// Zeroed blocks of a page or more read as zero, also where the memory was dirty before,
// and are resident only where written; smaller ones are plain zeroed blocks.
TEST_F(Http2SessionMemory, ZeroedBlocksReadZeroAndCostOnlyWhereWritten) {
  nghttp2_mem* mem = memory_.Get();
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (std::size_t bytes : {std::size_t{100}, page, 3 * page, 3 * page + 100}) {
    // Freed, dirty memory of the same size is what the allocator would hand out next.
    void* dirty = mem->malloc(bytes, mem->mem_user_data);
    std::memset(dirty, 0xab, bytes);
    mem->free(dirty, mem->mem_user_data);

    auto* block = static_cast<unsigned char*>(mem->calloc(bytes / 4, 4, mem->mem_user_data));
    ASSERT_NE(block, nullptr) << bytes;
    if (bytes >= page) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % page, 0u) << bytes;
      // Checked before anything reads it: a read maps the shared zero page, which mincore
      // counts as resident though it costs nothing.
      EXPECT_EQ(residentPages(block, bytes / 4 * 4), 0u) << bytes;
      block[bytes / 4 * 4 - 1] = 1;
      EXPECT_EQ(residentPages(block, bytes / 4 * 4), 1u) << bytes;
      block[bytes / 4 * 4 - 1] = 0;
    }
    std::size_t nonZero = 0;
    for (std::size_t i = 0; i < bytes / 4 * 4; ++i) nonZero += block[i] != 0;
    EXPECT_EQ(nonZero, 0u) << bytes;
    mem->free(block, mem->mem_user_data);
  }
}

}  // namespace
}  // namespace tidewell::platform::http2
