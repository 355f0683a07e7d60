#include "pkg/services/sms_service.hpp"

#include <optional>
#include <span>

#include "config/config.hpp"
#include "config/secrets.hpp"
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
std::expected<std::optional<boost::json::object>, Error> decodeObject(std::string_view text) {
  auto parsed = json::ParseWhole(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_null()) return std::optional<boost::json::object>{};
  if (!parsed->is_object()) {
    return Fail(std::string("cannot decode a JSON ") + json::KindName(*parsed) + " into an object");
  }
  return std::optional<boost::json::object>(std::move(parsed->as_object()));
}

// The configured request template, parsed once per thread and distinct text: the text is
// configuration, read-only after start, so parsing it again would give the same result.
// A text that does not parse keeps its error, which every call still logs.
const std::expected<platform::texttemplate::Template, Error>& requestTemplate(
    std::string_view text) {
  thread_local std::string parsedText;
  thread_local std::optional<std::expected<platform::texttemplate::Template, Error>> parsed;
  if (!parsed || parsedText != text) {
    parsed = platform::texttemplate::Template::Parse("smsRequest", text);
    parsedText = text;
  }
  return *parsed;
}

constexpr std::string_view kContentType = "application/json";

// The request headers as the request line shows them: without the authkey entry.
const std::string& shownHeaderForm() {
  static const std::string form = [] {
    boost::json::object shown;
    shown["Content-Type"] = kContentType;
    return json::PrintForm(&shown);
  }();
  return form;
}

bool confirmsDelivery(const boost::json::object& reply) {
  const auto* a = reply.if_contains("a");
  return a != nullptr && a->is_string() && a->as_string() == "SUCCESSFUL";
}

}  // namespace

SmsGatewaySettings SmsGatewaySettings::Primary() {
  return {Config.SmsAPI.URL, Config.SmsAPI.AuthKey, Config.SmsAPI.RequestTemplate};
}

namespace {

std::optional<boost::json::object> payloadFrom(std::string_view templateText,
                                               std::string_view message,
                                               std::string_view mobileNumber) {
  const auto& smsRequestTemplate = requestTemplate(templateText);
  if (!smsRequestTemplate) {
    log::Error(smsRequestTemplate.error().message);
    return std::nullopt;
  }
  const platform::texttemplate::Template::Entry data[] = {{"message", message},
                                                          {"to", mobileNumber}};
  auto output =
      smsRequestTemplate->Execute(std::span(data), platform::texttemplate::Escape::JsonText);
  if (!output) return std::nullopt;
  auto smsRequest = decodeObject(*output);
  if (!smsRequest) {
    log::Error(smsRequest.error().message);
    return std::nullopt;
  }
  return std::move(*smsRequest);
}

}  // namespace

std::optional<boost::json::object> GetSmsRequestPayload(std::string_view message,
                                                        std::string_view mobileNumber) {
  return payloadFrom(Config.SmsAPI.RequestTemplate, message, mobileNumber);
}

namespace {

// The gateway request of one send, with its request line logged. Plain functions before
// and after the exchange keep the coroutine frame, which lives as long as the exchange,
// down to the request and the reply.
httpclient::HttpRequest smsGatewayRequest(std::string_view mobileNumber, std::string_view message,
                                          const SmsGatewaySettings& gateway) {
  std::optional<boost::json::object> smsRequest =
      payloadFrom(gateway.RequestTemplate, message, mobileNumber);

  httpclient::HttpRequest request;
  request.method = "POST";
  request.url = gateway.URL;
  request.headers = {{"Content-Type", std::string(kContentType)},
                     {"authkey", std::string(gateway.AuthKey)}};
  const std::string payloadForm = json::PrintForm(smsRequest ? &*smsRequest : nullptr);
  const std::string shownUrl = config::MaskUrlPassword(gateway.URL);
  std::string line;
  line.reserve(12 + shownUrl.size() + shownHeaderForm().size() + 1 + payloadForm.size());
  line.append("SMS request ").append(shownUrl).append(shownHeaderForm());
  line.append(" ").append(payloadForm);
  log::Info(line);

  request.body = smsRequest ? json::Write(boost::json::value(std::move(*smsRequest))) : "null";
  return request;
}

SmsResult judgeReply(httpclient::Result reply) {
  // Error texts go to the caller, the log and dead letters: no secret a gateway echoes.
  if (!reply) {
    reply.error().message = config::MaskSecrets(reply.error().message);
    return std::unexpected(SmsFailure{std::move(reply.error())});
  }
  if (reply->status != 200) {
    std::string retryAfter = reply->Header("Retry-After");
    // An empty body still says which status it was, so that an empty 503 and 400 differ.
    std::string text = reply->body.empty() ? "HTTP " + std::to_string(reply->status)
                                           : config::MaskSecrets(reply->body);
    return std::unexpected(SmsFailure{Error{std::move(text)}, reply->status, std::move(retryAfter)});
  }
  SmsResult result;
  // A 200 whose body broke off or does not decode holds no reply object; the gateway took
  // the request all the same, so it is no error (and no reason to send the SMS again).
  if (!reply->bodyError.empty()) return result;
  auto decoded = decodeObject(reply->body);
  if (!decoded) return result;
  boost::json::object responseObject = decoded->value_or(boost::json::object{});

  // The print form is made once: for the log line here and for the caller's reply.
  std::string printed = config::MaskSecrets(json::PrintForm(&responseObject));
  const std::string line = "Response " + printed;
  log::Info(line);
  if (confirmsDelivery(responseObject)) {
    result->emplace(SmsReply{std::move(responseObject), std::move(printed)});
    return result;
  }
  // A reply without the success member is logged a second time: the operator sees it as the
  // reply of a send that did not confirm delivery, and the caller still gets no error.
  log::Info(line);
  return result;
}

// Starts one send's exchange. The request goes into the exchange at once, so that the
// waiting send's frame holds no copy of it.
boost::asio::awaitable<httpclient::Result> startExchange(const std::string& mobileNumber,
                                                         const std::string& message,
                                                         const SmsGatewaySettings& gateway,
                                                         DeliveryDeadline deadline) {
  httpclient::HttpRequest request = smsGatewayRequest(mobileNumber, message, gateway);
  request.deadline = deadline;
  return httpclient::HttpClient::Shared().AsyncSend(std::move(request),
                                                    boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<SmsResult> SendSMS(std::string mobileNumber, std::string message,
                                          DeliveryDeadline deadline) {
  return SendSMS(std::move(mobileNumber), std::move(message), SmsGatewaySettings::Primary(),
                 deadline);
}

boost::asio::awaitable<SmsResult> SendSMS(std::string mobileNumber, std::string message,
                                          SmsGatewaySettings gateway, DeliveryDeadline deadline) {
  co_return co_await SendSMSBorrowing(mobileNumber, message, gateway, deadline);
}

boost::asio::awaitable<SmsResult> SendSMSBorrowing(const std::string& mobileNumber,
                                                   const std::string& message,
                                                   SmsGatewaySettings gateway,
                                                   DeliveryDeadline deadline) {
  if (!Config.SmsAPI.Enable) {
    log::Info("SMS notifier disabled");
    co_return SmsResult{};
  }
  co_return judgeReply(co_await startExchange(mobileNumber, message, gateway, deadline));
}

}  // namespace tidewell::services
