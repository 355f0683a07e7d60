#include "pkg/services/sms_service.hpp"

#include <map>

#include "config/config.hpp"
#include "platform/httpclient/http_client.hpp"
#include "platform/json/json_reader.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/log/log.hpp"
#include "platform/texttemplate/text_template.hpp"

namespace tidewell::services {
namespace {

namespace json = platform::json;
namespace httpclient = platform::httpclient;
using config::Config;

// The whole text as one JSON object; JSON null gives an empty optional without an error.
std::expected<std::optional<boost::json::object>, std::string> decodeObject(std::string_view text) {
  auto parsed = json::ParseWhole(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_null()) return std::optional<boost::json::object>{};
  if (!parsed->is_object()) {
    return std::unexpected(std::string("cannot decode a JSON ") + json::KindName(*parsed) +
                           " into an object");
  }
  return std::optional<boost::json::object>(std::move(parsed->as_object()));
}

bool confirmsDelivery(const boost::json::object& reply) {
  const auto* a = reply.if_contains("a");
  return a != nullptr && a->is_string() && a->as_string() == "SUCCESSFUL";
}

}  // namespace

std::optional<boost::json::object> GetSmsRequestPayload(std::string_view message,
                                                        std::string_view mobileNumber) {
  // Parsed anew on every call: the template text is configuration, not code.
  auto smsRequestTemplate =
      platform::texttemplate::Template::Parse("smsRequest", Config.SmsAPI.RequestTemplate);
  if (!smsRequestTemplate) {
    log::Error(smsRequestTemplate.error());
    return std::nullopt;
  }
  const std::map<std::string, std::string> data{{"message", std::string(message)},
                                                {"to", std::string(mobileNumber)}};
  // Inserted values are escaped for a JSON text, so a quote in the message cannot break
  // out of its string.
  auto output = smsRequestTemplate->Execute(data, platform::texttemplate::Escape::JsonText);
  if (!output) return std::nullopt;
  auto smsRequest = decodeObject(*output);
  if (!smsRequest) {
    log::Error(smsRequest.error());
    return std::nullopt;
  }
  return std::move(*smsRequest);
}

boost::asio::awaitable<SmsResult> SendSMS(std::string mobileNumber, std::string message) {
  SmsResult result;
  if (!Config.SmsAPI.Enable) {
    log::Info("SMS notifier disabled");
    co_return result;
  }
  const std::optional<boost::json::object> smsRequest = GetSmsRequestPayload(message, mobileNumber);

  httpclient::Headers header{{"Content-Type", "application/json"},
                             {"authkey", Config.SmsAPI.AuthKey}};
  boost::json::object shownHeader;
  for (const auto& [name, value] : header) {
    if (name != "authkey") shownHeader[name] = value;
  }
  log::Info("SMS request " + Config.SmsAPI.URL + json::PrintForm(&shownHeader) + " " +
            json::PrintForm(smsRequest ? &*smsRequest : nullptr));

  std::string body = smsRequest ? json::Write(boost::json::value(*smsRequest)) : "null";
  auto reply = co_await httpclient::HttpClient::Shared().Post(Config.SmsAPI.URL, std::move(header),
                                                              std::move(body));
  if (!reply) {
    result.error = std::move(reply.error());
    co_return result;
  }
  if (reply->status != 200) {
    result.status = reply->status;
    result.retryAfter = reply->Header("Retry-After");
    result.error = std::move(reply->body);
    co_return result;
  }
  auto decoded = decodeObject(reply->body);
  if (!decoded) co_return result;
  boost::json::object responseObject = decoded->value_or(boost::json::object{});

  log::Infof("Response %+v", json::PrintForm(&responseObject));
  if (confirmsDelivery(responseObject)) {
    result.response = std::move(responseObject);
    co_return result;
  }
  log::Infof("Response %+v", json::PrintForm(&responseObject));
  co_return result;
}

}  // namespace tidewell::services
