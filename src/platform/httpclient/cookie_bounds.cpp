#include "platform/httpclient/cookie_bounds.hpp"

#include <algorithm>

namespace tidewell::platform::httpclient {
namespace {

// The seven TAB-separated fields of a store line; fewer when it is malformed.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t from = 0; fields.size() < 6;) {
    const auto tab = line.find('\t', from);
    if (tab == std::string_view::npos) return fields;
    fields.push_back(line.substr(from, tab - from));
    from = tab + 1;
    if (fields.size() == 6) fields.push_back(line.substr(from));
  }
  return fields;
}

// The domain as the bound counts it: without the HttpOnly marker and a leading dot.
std::string_view countedDomain(std::string_view domain) {
  constexpr std::string_view kHttpOnly = "#HttpOnly_";
  if (domain.starts_with(kHttpOnly)) domain.remove_prefix(kHttpOnly.size());
  if (domain.starts_with('.')) domain.remove_prefix(1);
  return domain;
}

}  // namespace

std::string CookieBounds::keyOf(const Entry& e) {
  return std::string(countedDomain(e.domain)) + '\t' + e.path + '\t' + e.name;
}

std::string CookieBounds::deletion(const Entry& e) {
  // Expiry 1 is long past: the store drops its cookie of that name, domain and path.
  return e.domain + '\t' + e.includeSubdomains + '\t' + e.path + '\t' + e.secure + "\t1\t" +
         e.name + '\t';
}

void CookieBounds::forget(Order::iterator it) {
  auto domain = byDomain_.find(std::string(countedDomain(it->domain)));
  if (domain != byDomain_.end()) {
    domain->second.remove(it);
    if (domain->second.empty()) byDomain_.erase(domain);
  }
  byKey_.erase(keyOf(*it));
  order_.erase(it);
}

std::vector<std::string> CookieBounds::Admit(std::string_view line) {
  std::vector<std::string> drop;
  const auto f = fieldsOf(line);
  if (f.size() != 7) return drop;
  Entry entry{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]),
              std::string(f[5])};
  const std::string key = keyOf(entry);
  if (auto known = byKey_.find(key); known != byKey_.end()) forget(known->second);
  if (f[4] == "1") return drop;  // an expiry: the cookie is gone from the store
  if (f[5].size() + f[6].size() > limits_.maxBytes) {
    drop.push_back(deletion(entry));
    return drop;
  }
  const std::string domain(countedDomain(entry.domain));
  order_.push_back(std::move(entry));
  const auto it = std::prev(order_.end());
  byKey_.emplace(key, it);
  auto& ofDomain = byDomain_[domain];
  ofDomain.push_back(it);
  if (ofDomain.size() > limits_.perDomain) {
    drop.push_back(deletion(*ofDomain.front()));
    forget(ofDomain.front());
  }
  while (order_.size() > limits_.total) {
    drop.push_back(deletion(order_.front()));
    forget(order_.begin());
  }
  return drop;
}

}  // namespace tidewell::platform::httpclient
