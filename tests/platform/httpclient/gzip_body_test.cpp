#include "platform/httpclient/gzip_body.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

namespace tidewell::platform::httpclient {
namespace {

constexpr std::string_view kUnencoding = "Error while processing content unencoding: ";

// One gzip member holding `data`, made by zlib's own deflate.
std::string gzipMember(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// Bytes that do not compress, so that a body is long in its encoded form too.
std::string noise(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A member with one bit of its CRC-32 (the trailer's first 4 bytes) flipped.
std::string badCrc(std::string member) {
  member[member.size() - 8] ^= 0x01;
  return member;
}

TEST(GunzipBody, DecodesGoodBodiesAndNamesTheFaultOfBadOnes) {
  const std::string hello = gzipMember("hello, ");
  const std::string world = gzipMember("world");
  const std::string big = noise(200'000);
  struct Case {
    const char* what;
    std::string body;
    std::size_t limit;
    std::string decoded;  // when the body is good
    std::string error;    // when it is not: the whole message, or the prefix followed by "*"
  };
  const Case cases[] = {
      {"empty body", "", 100, "", ""},
      {"one member", hello, 100, "hello, ", ""},
      {"two members one after another", hello + world, 100, "hello, world", ""},
      {"an empty member", gzipMember(""), 100, "", ""},
      {"incompressible data over many output chunks", gzipMember(big), big.size(), big, ""},
      {"exactly at the limit", hello, 7, "hello, ", ""},
      {"one byte over the limit", hello, 6, "", "reply body too large"},
      {"truncated in the trailer", hello.substr(0, hello.size() - 3), 100, "",
       std::string(kUnencoding) + "*"},
      {"truncated in the header", hello.substr(0, 5), 100, "", std::string(kUnencoding) + "*"},
      {"truncated in the second member", hello + world.substr(0, 12), 100, "",
       std::string(kUnencoding) + "*"},
      {"corrupted CRC", badCrc(hello), 100, "",
       std::string(kUnencoding) + "incorrect data check"},
      {"garbage after a member", hello + "xyz", 100, "",
       std::string(kUnencoding) + "incorrect header check"},
      {"zero bytes after a member", hello + std::string(4, '\0'), 100, "",
       std::string(kUnencoding) + "incorrect header check"},
      {"not gzip at all", "hello, world", 100, "",
       std::string(kUnencoding) + "incorrect header check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = GunzipBody(c.body, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->size(), c.decoded.size());
      EXPECT_TRUE(*r == c.decoded);
    } else if (c.error.back() == '*') {
      ASSERT_FALSE(r.has_value());
      const std::string_view prefix(c.error.data(), c.error.size() - 1);
      EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
      EXPECT_GT(r.error().size(), prefix.size()) << "a reason follows the prefix";
    } else {
      ASSERT_FALSE(r.has_value()) << "decoded " << r->size() << " bytes";
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(GunzipBody, RejectsAMegabyteBodyOverTheLimit) {
  // 1 MB that compresses to about 1 KB: a limit below it must fail, one at it must pass.
  const std::string mega(1 << 20, 'z');
  const std::string body = gzipMember(mega);
  ASSERT_LT(body.size(), 8192u);

  const auto over = GunzipBody(body, mega.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "reply body too large");

  const auto small = GunzipBody(body, 64 * 1024);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error(), "reply body too large");

  const auto at = GunzipBody(body, mega.size());
  ASSERT_TRUE(at.has_value()) << at.error();
  EXPECT_TRUE(*at == mega);
}

TEST(GunzipBody, CountsTheLimitOverAllMembers) {
  const std::string twice = gzipMember(std::string(600, 'a')) + gzipMember(std::string(600, 'b'));
  EXPECT_FALSE(GunzipBody(twice, 1199).has_value());
  const auto all = GunzipBody(twice, 1200);
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(*all, std::string(600, 'a') + std::string(600, 'b'));
}

}  // namespace
}  // namespace tidewell::platform::httpclient
