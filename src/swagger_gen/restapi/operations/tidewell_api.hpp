// TidewellAPI: the registry of the REST API. It holds the loaded document, the JSON
// codecs, one handler per operation, the error writer and the shutdown hooks, builds the
// route table and, on Serve, the one HTTP handler the server runs for every request.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/http/handler.hpp"
#include "platform/openapi/codecs.hpp"
#include "platform/openapi/context.hpp"
#include "platform/openapi/document.hpp"
#include "platform/openapi/errors.hpp"
#include "platform/openapi/formats.hpp"
#include "platform/openapi/security.hpp"
#include "swagger_gen/restapi/operations/health/get_health.hpp"
#include "swagger_gen/restapi/operations/notification/get_notification.hpp"
#include "swagger_gen/restapi/operations/notification/post_notification.hpp"

namespace tidewell::restapi::operations {

// An extra group of command-line options added by start-up.
struct CommandLineOptionsGroup {
  std::string ShortDescription;
  std::string LongDescription;
  std::any Options;
};

// printf-style: a format with %s / %v / %d placeholders and the argument texts.
using LoggerFunc =
    std::function<void(std::string_view format, const std::vector<std::string>& args)>;

class TidewellAPI final : public platform::openapi::RoutableAPI {
 public:
  explicit TidewellAPI(std::shared_ptr<const platform::openapi::Document> spec);
  TidewellAPI(const TidewellAPI&) = delete;
  TidewellAPI& operator=(const TidewellAPI&) = delete;

 private:
  std::shared_ptr<const platform::openapi::Document> spec;
  std::shared_ptr<platform::openapi::Context> context;
  // upper-case method -> path relative to the base path -> endpoint
  std::map<std::string, std::map<std::string, platform::http::Handler, std::less<>>, std::less<>>
      handlers;
  platform::openapi::FormatRegistry formats;
  std::map<std::string, platform::openapi::Consumer, std::less<>> customConsumers;
  std::map<std::string, platform::openapi::Producer, std::less<>> customProducers;
  std::string defaultConsumes;
  std::string defaultProduces;

 public:
  // When set, Serve returns what it builds from the route builder instead of the chain.
  std::function<platform::http::Handler(platform::openapi::Builder)> Middleware;

 private:
  bool useSwaggerUI = false;
  bool embeddedDocsAssets = false;

 public:
  platform::openapi::BasicAuthenticatorFactory BasicAuthenticator;
  platform::openapi::APIKeyAuthenticatorFactory APIKeyAuthenticator;
  platform::openapi::BearerAuthenticatorFactory BearerAuthenticator;

  platform::openapi::Consumer JSONConsumer;
  platform::openapi::Producer JSONProducer;

  std::shared_ptr<health::GetHealthHandler> HealthGetHealthHandler;
  std::shared_ptr<notification::GetNotificationHandler> NotificationGetNotificationHandler;
  std::shared_ptr<notification::PostNotificationHandler> NotificationPostNotificationHandler;

  platform::openapi::ServeErrorFunc ServeError;

  // Run by the server on shutdown before it stops its servers.
  std::function<void()> PreServerShutdown;
  // Run by the server once every server has stopped cleanly.
  std::function<void()> ServerShutdown;

  std::vector<CommandLineOptionsGroup> CommandLineOptionsGroups;

  // When set, the server's own log lines go through it.
  LoggerFunc Logger;

  void UseSwaggerUI();
  void UseRedoc();
  // The docs page takes Swagger UI from the service itself, not from the CDN.
  void UseEmbeddedDocsAssets();
  void SetDefaultProduces(std::string mediaType);
  void SetDefaultConsumes(std::string mediaType);
  void SetSpec(std::shared_ptr<const platform::openapi::Document> spec);
  std::string DefaultProduces() const override;
  std::string DefaultConsumes() const override;
  const platform::openapi::FormatRegistry& Formats() const override;
  void RegisterFormat(std::string name, std::string format,
                      platform::openapi::FormatValidator validator);
  void RegisterConsumer(std::string mediaType, platform::openapi::Consumer consumer);
  void RegisterProducer(std::string mediaType, platform::openapi::Producer producer);

  // Fails with "missing registration: ..." naming every unset codec and handler.
  Status Validate() const;

  std::optional<platform::http::Handler> HandlerFor(std::string_view method,
                                                    std::string_view path) const override;
  std::map<std::string, platform::openapi::Consumer> ConsumersFor(
      const std::vector<std::string>& mediaTypes) const override;
  std::map<std::string, platform::openapi::Producer> ProducersFor(
      const std::vector<std::string>& mediaTypes) const override;
  platform::openapi::ServeErrorFunc ServeErrorFor(std::string_view operationID) const override;
  std::map<std::string, platform::openapi::Authenticator> AuthenticatorsFor(
      const platform::openapi::SecuritySchemes& schemes) const override;
  platform::openapi::AuthorizerFunc Authorizer() const override;

  // The routing context, created on first call.
  std::shared_ptr<platform::openapi::Context> Context();
  // Builds the route table if it is empty.
  void Init();
  // The request chain for all requests; `builder` wraps its routed part.
  platform::http::Handler Serve(platform::openapi::Builder builder);
  // Wraps one endpoint of the route table.
  void AddMiddlewareFor(std::string_view method, std::string_view path,
                        const platform::openapi::Builder& builder);

 private:
  void initHandlerCache();
};

// A registry with the defaults: JSON codecs, not-implemented handlers, the error writer.
std::unique_ptr<TidewellAPI> NewTidewellAPI(
    std::shared_ptr<const platform::openapi::Document> spec);
// The same, taking the document as LoadEmbedded returns it.
std::unique_ptr<TidewellAPI> NewTidewellAPI(platform::openapi::Document spec);

}  // namespace tidewell::restapi::operations
