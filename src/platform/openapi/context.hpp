// The routing context: routes built from the document and the registry, the request
// chain handed to the HTTP server, the request checks and the reply writing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"
#include "platform/openapi/codecs.hpp"
#include "platform/openapi/document.hpp"
#include "platform/openapi/errors.hpp"
#include "platform/openapi/formats.hpp"
#include "platform/openapi/security.hpp"

namespace tidewell::platform::openapi {

// Writes the error reply for a refused request; `error` null means no error at all.
using ServeErrorFunc =
    std::function<void(http::Response&, const http::Request&, const ApiError* error)>;
// Wraps the routed part of the chain.
using Builder = std::function<http::Handler(http::Handler)>;

// A typed reply: writes status and body; the Content-Type header is already set.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void WriteResponse(http::Response& rw, const Producer& producer) = 0;
};

// 501 with the message written by the producer (as a JSON string).
std::unique_ptr<Responder> NotImplemented(std::string message);

// What the runtime asks of the registry while it builds routes and writes replies.
class RoutableAPI {
 public:
  virtual ~RoutableAPI() = default;
  virtual std::optional<http::Handler> HandlerFor(std::string_view method,
                                                  std::string_view path) const = 0;
  virtual std::map<std::string, Consumer> ConsumersFor(
      const std::vector<std::string>& mediaTypes) const = 0;
  virtual std::map<std::string, Producer> ProducersFor(
      const std::vector<std::string>& mediaTypes) const = 0;
  virtual ServeErrorFunc ServeErrorFor(std::string_view operationID) const = 0;
  virtual std::map<std::string, Authenticator> AuthenticatorsFor(
      const SecuritySchemes& schemes) const = 0;
  virtual AuthorizerFunc Authorizer() const = 0;
  virtual const FormatRegistry& Formats() const = 0;
  virtual std::string DefaultProduces() const = 0;
  virtual std::string DefaultConsumes() const = 0;
};

struct RouteEntry {
  std::string BasePath;                  // cleaned, no trailing slash
  std::string PathPattern;               // the full path
  const Operation* operation = nullptr;  // the document's operation
  http::Handler Handler;
  std::vector<std::string> Consumes;
  std::vector<std::string> Produces;
  std::map<std::string, Consumer> Consumers;  // keyed by media type without parameters
  std::map<std::string, Producer> Producers;
  // Produces with the API's default type moved to the end: the reply's offers, made once.
  std::vector<std::string> ReplyOffers;
  const FormatRegistry* Formats = nullptr;
  std::map<std::string, Authenticator> Authenticators;
  AuthorizerFunc Authorizer;
};

// One request's view of its route. The entry belongs to the context's route table, which
// outlives every request it serves: a plain pointer, so that no request touches a shared count.
struct MatchedRoute {
  const RouteEntry* entry = nullptr;
  std::vector<std::pair<std::string, std::string>> Params;  // path parameters (none here)
  Consumer consumer;                                        // chosen by the request checks
  std::string contentType;  // the request body's media type, when it has a body
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // `api` is consulted while the routes are built (the first chain), not afterwards.
  Context(std::shared_ptr<const Document> spec, const RoutableAPI* api);

  const Document& Spec() const { return *spec_; }

  // The request chain: document endpoint, documentation page (with `embeddedAssets`, the
  // Swagger UI files under the page's path as well), router, `builder`'s wrapping (none
  // when empty), operation executor. Builds the routes on first call.
  http::Handler APIHandler(const Builder& builder, bool swaggerUI, bool embeddedAssets = false);

  // The request's route: the match the router made for it while it is being served,
  // otherwise found by its upper-cased method and cleaned escaped path.
  std::optional<MatchedRoute> RouteInfo(const http::Request& request) const;
  // Body media type and reply media type checks; the errors found, in order.
  std::vector<ApiError> BindValidRequest(const http::Request& request, MatchedRoute& route) const;
  // Negotiates the reply type, sets Content-Type and lets the responder write.
  void Respond(http::Response& rw, const http::Request& request,
               const std::vector<std::string>& produces, const MatchedRoute* route,
               Responder& responder) const;
  void RespondError(http::Response& rw, const http::Request& request,
                    const std::vector<std::string>& produces, const MatchedRoute* route,
                    const ApiError& error) const;

 private:
  void buildRoutes();
  std::optional<MatchedRoute> lookup(std::string_view method, std::string_view path) const;
  // What the API's handler serves with: the context, the routed chain, the docs page and
  // the paths it answers at, made once.
  struct Chain;
  // Serves one request: the document, the page, or the matched route through the chain.
  // The chain belongs to the handler, which outlives every request it serves (a server
  // holds its handler for as long as a session runs), so a request takes no reference of
  // its own: counting them would bounce one cache line between the threads on every request.
  static boost::asio::awaitable<void> serveChain(const Chain& chain, http::Request& request,
                                                 http::Response& rw);
  // The document, the docs page, an asset or the refusal of an unknown route, answered in
  // `rw`; or the route matched (nothing answered yet).
  static std::optional<MatchedRoute> routeOrAnswer(const Chain& chain, const http::Request& request,
                                                   http::Response& rw);
  // Puts the router's match on the request for as long as it is served.
  class CarriedMatch;

  std::shared_ptr<const Document> spec_;
  const RoutableAPI* api_;
  bool routesBuilt_ = false;
  // upper-case method -> full path -> route
  std::map<std::string, std::map<std::string, std::shared_ptr<const RouteEntry>, std::less<>>,
           std::less<>>
      routers_;
  ServeErrorFunc serveError_;
  std::string defaultProduces_;
  Producer defaultProducer_;
};

// Whether a request has a body: a declared length above 0 has, a declared length of 0
// has not, otherwise (chunked or no length) whether any byte arrived.
bool HasBody(const http::Request& request);

}  // namespace tidewell::platform::openapi
