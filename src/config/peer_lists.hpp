// The further peers of the delivery channels and the pacing rates, as the configuration
// writes them: a YAML list per channel, a comma-separated variable, a rate such as "50/s".
// Owns their decoding and checking; the loader calls it for the fields of these kinds.
#pragma once

#include <yaml-cpp/yaml.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/error/error.hpp"

namespace tidewell::config {

// smsapi.fallbacks: a sequence of mappings with url (required), authKey, requestTemplate and
// rateLimit. `path` names the setting in errors.
std::expected<std::vector<SmsGateway>, Error> DecodeSmsGateways(const YAML::Node& node,
                                                                std::string_view path);
// SMS_FALLBACK_URLS: "url,url"; each gateway takes the primary's key and template.
std::expected<std::vector<SmsGateway>, Error> ParseSmsGatewayUrls(std::string_view text,
                                                                  std::string_view path);

// emailsmtp.fallbacks: a sequence of mappings with host and port, both required.
std::expected<std::vector<SmtpServer>, Error> DecodeSmtpServers(const YAML::Node& node,
                                                                std::string_view path);
// SMTP_FALLBACK_SERVERS: "host:port,host:port", an IPv6 host in brackets ("[::1]:2525").
std::expected<std::vector<SmtpServer>, Error> ParseSmtpServers(std::string_view text,
                                                               std::string_view path);

// A rate "<count>/s", "/m" or "/h" in sends per second; 0 for the empty text (no pacing).
// The error is the text, quoted.
std::expected<double, Error> ParseRate(std::string_view text);

// The rates of the primary gateway and of every fallback read as rates.
Status CheckRates(const ConfigRecord& record);

// The lists as the loader's debug output shows them; keys masked.
std::string ShownGateways(const std::vector<SmsGateway>& gateways);
std::string ShownServers(const std::vector<SmtpServer>& servers);

}  // namespace tidewell::config
