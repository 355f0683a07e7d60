// Content-Type parsing and Accept negotiation. The input is lines: a Content-Type value,
// an Accept value, then the offers. A parsed media type is lower case where it should be,
// has unique parameter names, and its written form parses to the same type; negotiation
// always answers one of the offers or the fallback, and an Accept naming one offer's type
// picks the first offer of that type.
#include "platform/openapi/media_type.hpp"

#include <string>
#include <vector>

#include "fuzz_check.hpp"

namespace openapi = tidewell::platform::openapi;

namespace {

bool isLower(std::string_view text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// type/subtype; name="value", every value quoted.
std::string written(const openapi::MediaType& mt) {
  std::string out = mt.Essence();
  for (const auto& [name, value] : mt.params) {
    out += "; " + name + "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

bool same(const openapi::MediaType& a, const openapi::MediaType& b) {
  return a.type == b.type && a.subtype == b.subtype && a.params == b.params;
}

void checkMediaType(std::string_view text) {
  const auto mt = openapi::ParseMediaType(text);
  if (!mt) {
    FUZZ_CHECK(!mt.error().message.empty());
    return;
  }
  FUZZ_CHECK(!mt->type.empty() && !mt->subtype.empty());
  FUZZ_CHECK(isLower(mt->type) && isLower(mt->subtype));
  FUZZ_CHECK(lower(openapi::StripParameters(text)) == mt->Essence());
  for (std::size_t i = 0; i < mt->params.size(); ++i) {
    FUZZ_CHECK(!mt->params[i].first.empty() && isLower(mt->params[i].first));
    for (std::size_t k = 0; k < i; ++k) FUZZ_CHECK(mt->params[k].first != mt->params[i].first);
  }
  const auto again = openapi::ParseMediaType(written(*mt));
  FUZZ_CHECK(again.has_value() && same(*again, *mt));
}

void checkNegotiation(std::string_view accept, const std::vector<std::string>& offers) {
  const std::string fallback = "fallback/none";
  const auto isAnswer = [&](const std::string& picked) {
    if (picked == fallback) return true;
    for (const auto& o : offers) {
      if (o == picked) return true;
    }
    return false;
  };
  FUZZ_CHECK(isAnswer(openapi::NegotiateContentType(accept, offers, fallback)));
  FUZZ_CHECK(openapi::NegotiateContentType(std::nullopt, offers, fallback) ==
             (offers.empty() ? fallback : offers.front()));
  if (!offers.empty()) {
    FUZZ_CHECK(openapi::NegotiateContentType("*/*", offers, fallback) == offers.front());
  }
  for (const auto& offer : offers) {
    const std::string bare = lower(openapi::StripParameters(offer));
    if (bare.empty() || bare.find_first_of(",;*") != std::string::npos) continue;
    const std::string picked = openapi::NegotiateContentType(bare, offers, fallback);
    std::string firstOfType;
    for (const auto& o : offers) {
      if (lower(openapi::StripParameters(o)) == bare) {
        firstOfType = o;
        break;
      }
    }
    FUZZ_CHECK(picked == firstOfType);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = tidewell::fuzz::AsText(data, size);
  checkMediaType(tidewell::fuzz::TakeUntil(input, '\n'));
  const std::string_view accept = tidewell::fuzz::TakeUntil(input, '\n');
  std::vector<std::string> offers;
  while (!input.empty() && offers.size() < 8) {
    offers.emplace_back(tidewell::fuzz::TakeUntil(input, '\n'));
  }
  checkMediaType(accept);
  checkNegotiation(accept, offers);
  return 0;
}
