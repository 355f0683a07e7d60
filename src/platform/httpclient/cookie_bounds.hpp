// The bounds of the client's cookie store, as browsers keep them: at most 50 cookies per
// domain and 3,000 in all, the oldest dropped first, and none whose name and value together
// pass 4 kB. The store itself is libcurl's; this keeps the order in which cookies came and
// says which ones to drop from it.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tidewell::platform::httpclient {

struct CookieLimits {
  std::size_t perDomain = 50;
  std::size_t total = 3000;
  std::size_t maxBytes = 4096;  // name and value together
};

class CookieBounds {
 public:
  explicit CookieBounds(CookieLimits limits = {}) : limits_(limits) {}

  // Takes note of a cookie the store has been given or is about to be (a Netscape store
  // line, as NetscapeCookieLine makes it) and returns the store lines that delete what must
  // go: older cookies past a bound, or this one when it is too large. A line that expires
  // a cookie forgets it. Not thread-safe; the caller guards it.
  std::vector<std::string> Admit(std::string_view line);

  std::size_t Size() const { return order_.size(); }

 private:
  struct Entry {
    std::string domain, includeSubdomains, path, secure, name;
  };
  using Order = std::list<Entry>;

  // Name, domain and path, as the store tells cookies apart (HttpOnly or not, host-only or
  // not, it is the same cookie).
  static std::string keyOf(const Entry& e);
  static std::string deletion(const Entry& e);
  void forget(Order::iterator it);

  CookieLimits limits_;
  Order order_;  // oldest first
  std::unordered_map<std::string, Order::iterator> byKey_;
  std::unordered_map<std::string, std::list<Order::iterator>> byDomain_;  // oldest first
};

}  // namespace tidewell::platform::httpclient
