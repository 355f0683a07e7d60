#include "pkg/services/utils.hpp"

namespace tidewell::services {
namespace {

// The text between the first marker and the next one (or the end).
std::expected<std::string, std::string> afterMarker(std::string_view raw, std::string_view marker,
                                                    const char* missing) {
  const auto first = raw.find(marker);
  if (first == std::string_view::npos) return std::unexpected(missing);
  const auto rest = raw.substr(first + marker.size());
  return std::string(rest.substr(0, rest.find(marker)));
}

}  // namespace

std::expected<Channel, std::string> GetChannel(std::string_view raw) {
  if (raw.find("mailto:") != std::string_view::npos) return Channel::Email;
  if (raw.find("tel:") != std::string_view::npos) return Channel::Sms;
  return std::unexpected("invalid contact type");
}

std::expected<std::string, std::string> GetContactType(std::string_view raw) {
  const auto channel = GetChannel(raw);
  if (!channel) return std::unexpected(channel.error());
  return *channel == Channel::Email ? "email" : "sms";
}

std::expected<std::string, std::string> GetMobileNumber(std::string_view raw) {
  return afterMarker(raw, "tel:", "mobile number not available");
}

std::expected<std::string, std::string> GetEmailId(std::string_view raw) {
  return afterMarker(raw, "mailto:", "email id not available");
}

}  // namespace tidewell::services
