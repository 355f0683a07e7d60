#include "platform/httpclient/cookie_bounds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidewell::platform::httpclient {
namespace {

std::string line(const std::string& domain, const std::string& name,
                 const std::string& value = "v", const std::string& expiry = "0") {
  return domain + "\tFALSE\t/\tFALSE\t" + expiry + "\t" + name + "\t" + value;
}
std::string deletion(const std::string& domain, const std::string& name) {
  return domain + "\tFALSE\t/\tFALSE\t1\t" + name + "\t";
}

// Each step admits one line and says what must leave the store, oldest first.
TEST(CookieBounds, DropsTheOldestPastEachBoundAndRefusesLargeOnes) {
  CookieBounds bounds(CookieLimits{.perDomain = 2, .total = 3, .maxBytes = 8});
  struct Step {
    std::string admit;
    std::vector<std::string> drop;
    std::size_t size;
  };
  const Step steps[] = {
      {line("a.example", "one"), {}, 1},
      {line("#HttpOnly_a.example", "two"), {}, 2},  // the same domain, counted together
      {line("a.example", "three"), {deletion("a.example", "one")}, 2},
      {line("a.example", "two", "again"), {}, 2},   // a replacement: the newest of its domain
      {line("a.example", "four"), {deletion("a.example", "three")}, 2},
      {line("b.example", "x"), {}, 3},
      {line("c.example", "y"), {deletion("a.example", "two")}, 3},  // past 3 in all
      {line("c.example", "big", "123456789"), {deletion("c.example", "big")}, 3},
      {line("b.example", "x", "", "1"), {}, 2},     // an expiry forgets it
      {"not a store line", {}, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.admit);
    EXPECT_EQ(bounds.Admit(step.admit), step.drop);
    EXPECT_EQ(bounds.Size(), step.size);
  }
}

}  // namespace
}  // namespace tidewell::platform::httpclient
