#include "pkg/services/utils.hpp"

namespace tidewell::services {
namespace {

// The text between the first marker and the next one (or the end).
std::expected<std::string, Error> afterMarker(std::string_view raw, std::string_view marker,
                                              const char* missing) {
  const auto first = raw.find(marker);
  if (first == std::string_view::npos) return Fail(missing);
  const auto rest = raw.substr(first + marker.size());
  return std::string(rest.substr(0, rest.find(marker)));
}

}  // namespace

std::expected<Channel, Error> GetChannel(std::string_view raw) {
  if (raw.find("mailto:") != std::string_view::npos) return Channel::Email;
  if (raw.find("tel:") != std::string_view::npos) return Channel::Sms;
  return Fail("invalid contact type");
}

std::expected<std::string, Error> GetContactType(std::string_view raw) {
  const auto channel = GetChannel(raw);
  if (!channel) return std::unexpected(channel.error());
  return *channel == Channel::Email ? "email" : "sms";
}

std::expected<std::string, Error> GetMobileNumber(std::string_view raw) {
  return afterMarker(raw, "tel:", "mobile number not available");
}

std::expected<std::string, Error> GetEmailId(std::string_view raw) {
  return afterMarker(raw, "mailto:", "email id not available");
}

}  // namespace tidewell::services
