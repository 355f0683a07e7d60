/*
 * Checks that a failure message made by `Fail` survives in results with and without a value, and
 * how errors and statuses print and compare. `half` creates the error and `even` hands it on.
 */
#include "platform/error/error.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tidewell {
namespace {

std::expected<int, Error> half(int n) {
  // The test is against 0, not 1, because -1 % 2 is -1 in C++.
  if (n % 2 != 0) return Fail("odd: " + std::to_string(n));
  return n / 2;
}

Status even(int n) {
  // The error is wrapped again since the two result types differ in their value.
  if (auto h = half(n); !h) return std::unexpected(h.error());
  return {};
}

TEST(Error, FailCarriesTheMessageThroughValueAndStatusResults) {
  struct Case {
    int n;
    bool ok;
    // Stays empty for successes, where `MessageOf` yields "".
    std::string message;
  } cases[] = {{4, true, ""}, {3, false, "odd: 3"}, {-1, false, "odd: -1"}};
  for (const auto& c : cases) {
    auto h = half(c.n);
    Status s = even(c.n);
    EXPECT_EQ(h.has_value(), c.ok) << c.n;
    EXPECT_EQ(s.has_value(), c.ok) << c.n;
    EXPECT_EQ(MessageOf(h), c.message) << c.n;
    EXPECT_EQ(MessageOf(s), c.message) << c.n;
    if (c.ok) {
      EXPECT_EQ(*h, c.n / 2);
    }
  }
}

TEST(Error, PrintsAsItsMessageAndComparesByIt) {
  std::ostringstream out;
  out << Error{"smtp: server doesn't support AUTH"};
  EXPECT_EQ(out.str(), "smtp: server doesn't support AUTH");
  std::ostringstream ok, failed;
  ok << Status{};
  failed << Status(Fail("unencrypted connection"));
  EXPECT_EQ(ok.str(), "ok");
  EXPECT_EQ(failed.str(), "unencrypted connection");
  EXPECT_EQ(Error{"a"}, Error{"a"});
  EXPECT_NE(Error{"a"}, Error{"b"});
}

}  // namespace
}  // namespace tidewell
