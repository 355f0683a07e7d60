/*
 * Keeps the operation handlers, codecs and documentation settings of the API and turns them into
 * one request handler. Start-up replaces the constructor's defaults, then Serve fills the route
 * table with an endpoint per operation and has the routing context build the chain. The context is
 * given this registry, whose overrides supply handlers, codecs and the error writer. Set the
 * handlers and the document first, since neither the table nor the context is rebuilt once it
 * exists.
 */
#include "swagger_gen/restapi/operations/tidewell_api.hpp"

#include "platform/openapi/error_writer.hpp"
#include "platform/openapi/paths.hpp"

namespace tidewell::restapi::operations {

namespace openapi = platform::openapi;
namespace http = platform::http;

namespace {

template <class Endpoint>
http::Handler endpointHandler(std::shared_ptr<Endpoint> ep) {
  // The route keeps this handler, and with it the endpoint, for as long as the routing
  // context lives; the chain holds the context for the whole request.
  return [ep](http::Request& r, http::Response& rw) { return ep->ServeHTTP(r, rw); };
}

// The coroutine reads message through the lambda object, so the lambda must outlive the awaitable
// it returned. Only the pointer is captured, so the text must live as long too, as a string
// literal does.
template <class Params>
auto notImplemented(const char* message) {
  return [message](Params) -> boost::asio::awaitable<std::unique_ptr<openapi::Responder>> {
    co_return openapi::NotImplemented(message);
  };
}

}  // namespace

// Each operation starts with a placeholder handler, so one that start-up leaves alone still
// answers, and Validate reports a handler only if it was later set to null.
TidewellAPI::TidewellAPI(std::shared_ptr<const openapi::Document> document)
    : spec(std::move(document)),
      formats(openapi::FormatRegistry::Default()),
      defaultConsumes("application/json"),
      defaultProduces("application/json"),
      JSONConsumer(openapi::JSONConsumer()),
      JSONProducer(openapi::JSONProducer()),
      HealthGetHealthHandler(
          std::make_shared<health::GetHealthHandlerFunc>(notImplemented<health::GetHealthParams>(
              "operation health.GetHealth has not yet been implemented"))),
      NotificationGetNotificationHandler(std::make_shared<notification::GetNotificationHandlerFunc>(
          notImplemented<notification::GetNotificationParams>(
              "operation notification.GetNotification has not yet been implemented"))),
      NotificationPostNotificationHandler(
          std::make_shared<notification::PostNotificationHandlerFunc>(
              notImplemented<notification::PostNotificationParams>(
                  "operation notification.PostNotification has not yet been implemented"))),
      ServeError(openapi::ServeError),
      PreServerShutdown([] {}),
      ServerShutdown([] {}) {}

std::unique_ptr<TidewellAPI> NewTidewellAPI(std::shared_ptr<const openapi::Document> spec) {
  return std::make_unique<TidewellAPI>(std::move(spec));
}

std::unique_ptr<TidewellAPI> NewTidewellAPI(openapi::Document spec) {
  return NewTidewellAPI(std::make_shared<const openapi::Document>(std::move(spec)));
}

void TidewellAPI::UseSwaggerUI() { useSwaggerUI = true; }
void TidewellAPI::UseRedoc() { useSwaggerUI = false; }
void TidewellAPI::UseEmbeddedDocsAssets() { embeddedDocsAssets = true; }
void TidewellAPI::SetDefaultProduces(std::string mediaType) {
  defaultProduces = std::move(mediaType);
}
void TidewellAPI::SetDefaultConsumes(std::string mediaType) {
  defaultConsumes = std::move(mediaType);
}
// Call this before the first Context(): the context is created from the document held at that
// moment and then reused.
void TidewellAPI::SetSpec(std::shared_ptr<const openapi::Document> document) {
  spec = std::move(document);
}
std::string TidewellAPI::DefaultProduces() const { return defaultProduces; }
std::string TidewellAPI::DefaultConsumes() const { return defaultConsumes; }
const openapi::FormatRegistry& TidewellAPI::Formats() const { return formats; }

void TidewellAPI::RegisterFormat(std::string name, std::string format,
                                 openapi::FormatValidator validator) {
  formats.Add(std::move(name), std::move(format), std::move(validator));
}
void TidewellAPI::RegisterConsumer(std::string mediaType, openapi::Consumer consumer) {
  customConsumers[std::move(mediaType)] = std::move(consumer);
}
void TidewellAPI::RegisterProducer(std::string mediaType, openapi::Producer producer) {
  customProducers[std::move(mediaType)] = std::move(producer);
}

// With both codecs unset and the handlers in place, the error reads "missing registration:
// JSONConsumer, JSONProducer".
Status TidewellAPI::Validate() const {
  std::vector<std::string> missing;
  if (!JSONConsumer) missing.emplace_back("JSONConsumer");
  if (!JSONProducer) missing.emplace_back("JSONProducer");
  if (!HealthGetHealthHandler) missing.emplace_back("health.GetHealthHandler");
  if (!NotificationGetNotificationHandler)
    missing.emplace_back("notification.GetNotificationHandler");
  if (!NotificationPostNotificationHandler)
    missing.emplace_back("notification.PostNotificationHandler");
  if (missing.empty()) return {};
  std::string names;
  for (const auto& m : missing) {
    if (!names.empty()) names += ", ";
    names += m;
  }
  return Fail("missing registration: " + names);
}

std::optional<http::Handler> TidewellAPI::HandlerFor(std::string_view method,
                                                     std::string_view path) const {
  if (handlers.empty()) return std::nullopt;
  auto inner = handlers.find(openapi::UpperMethod(method));
  if (inner == handlers.end()) return std::nullopt;
  // The base path itself has the empty string as its key form, so "/" is converted before the
  // lookup.
  if (path == "/") path = "";
  auto it = inner->second.find(path);
  if (it == inner->second.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, openapi::Consumer> TidewellAPI::ConsumersFor(
    const std::vector<std::string>& mediaTypes) const {
  std::map<std::string, openapi::Consumer> result;
  for (const auto& mt : mediaTypes) {
    if (mt == "application/json") result[mt] = JSONConsumer;
    // Looked up second so that a consumer registered for application/json replaces the built-in
    // one. Other types without a registration get no entry.
    if (auto it = customConsumers.find(mt); it != customConsumers.end()) result[mt] = it->second;
  }
  return result;
}

std::map<std::string, openapi::Producer> TidewellAPI::ProducersFor(
    const std::vector<std::string>& mediaTypes) const {
  std::map<std::string, openapi::Producer> result;
  for (const auto& mt : mediaTypes) {
    if (mt == "application/json") result[mt] = JSONProducer;
    if (auto it = customProducers.find(mt); it != customProducers.end()) result[mt] = it->second;
  }
  return result;
}

openapi::ServeErrorFunc TidewellAPI::ServeErrorFor(std::string_view) const { return ServeError; }

std::map<std::string, openapi::Authenticator> TidewellAPI::AuthenticatorsFor(
    const openapi::SecuritySchemes&) const {
  return {};
}

openapi::AuthorizerFunc TidewellAPI::Authorizer() const { return nullptr; }

// The context gets a raw pointer to this registry, so the registry must outlive every use of the
// context, even by other holders of the shared pointer.
std::shared_ptr<openapi::Context> TidewellAPI::Context() {
  if (!context) context = std::make_shared<openapi::Context>(spec, this);
  return context;
}

// A filled table is left alone, which keeps the wrappers that AddMiddlewareFor has put around its
// endpoints.
void TidewellAPI::Init() {
  if (handlers.empty()) initHandlerCache();
}

// Keys leave out the document's base path: GET /tidewell/v1/health belongs to "GET" and "/health".
// The endpoints receive a plain pointer to the context, which the context member keeps alive. A
// new operation needs an entry here and a check in Validate.
void TidewellAPI::initHandlerCache() {
  auto* ctx = Context().get();
  handlers["GET"]["/health"] = endpointHandler(health::NewGetHealth(ctx, HealthGetHealthHandler));
  handlers["GET"]["/notification"] =
      endpointHandler(notification::NewGetNotification(ctx, NotificationGetNotificationHandler));
  handlers["POST"]["/notification"] =
      endpointHandler(notification::NewPostNotification(ctx, NotificationPostNotificationHandler));
}

http::Handler TidewellAPI::Serve(openapi::Builder builder) {
  if (handlers.empty()) initHandlerCache();
  // A custom Middleware takes over completely: the context's chain is not built and the
  // documentation settings are not passed on.
  if (Middleware) return Middleware(builder);
  return Context()->APIHandler(builder, useSwaggerUI, embeddedDocsAssets);
}

void TidewellAPI::AddMiddlewareFor(std::string_view method, std::string_view path,
                                   const openapi::Builder& builder) {
  std::string um = openapi::UpperMethod(method);
  if (path == "/") path = "";
  Init();
  auto inner = handlers.find(um);
  if (inner == handlers.end()) return;
  auto it = inner->second.find(path);
  if (it == inner->second.end()) return;
  // Wraps whatever is there now, so adding A and then B gives B(A(endpoint)). A handler fetched
  // earlier through HandlerFor is a copy and stays without the new wrapper.
  it->second = builder(it->second);
}

}  // namespace tidewell::restapi::operations
