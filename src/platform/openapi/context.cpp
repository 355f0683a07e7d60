/*
 * Turns an API document and its registered handlers into one HTTP handler, and picks the formats
 * in which requests are read and replies written. APIHandler first builds the route table, then
 * wraps the operation executor with the caller's builder and returns a closure over a shared,
 * constant chain. For each request the chain answers the document, the docs page and embedded
 * assets itself; otherwise it looks up the route and attaches the match to the request while the
 * endpoint runs. BindValidRequest works from a match to check content types and choose a consumer.
 * Respond and RespondError negotiate the reply type and then write the result or the error.
 */
#include "platform/openapi/context.hpp"

#include <cstdio>
#include <exception>

#include "platform/json/json_writer.hpp"
#include "platform/log/log.hpp"
#include "platform/openapi/debug.hpp"
#include "platform/openapi/docs_page.hpp"
#include "platform/openapi/error_writer.hpp"
#include "platform/openapi/media_type.hpp"
#include "platform/openapi/paths.hpp"
#include "platform/openapi/swagger_ui_assets.hpp"
#include "platform/text/ascii.hpp"

namespace tidewell::platform::openapi {

namespace {

// Answers with status 501 and the message as a single JSON string, written by whichever producer
// the reply negotiation chose.
class NotImplementedResponder : public Responder {
 public:
  explicit NotImplementedResponder(std::string message) : message_(std::move(message)) {}
  void WriteResponse(http::Response& rw, const Producer& producer) override {
    rw.status = 501;
    // Producers report failure by throwing. Catching it here keeps the 501 reply, with whatever
    // the producer had appended, instead of abandoning the request.
    try {
      producer(rw.body, boost::json::value(message_));
    } catch (const std::exception& e) {
      log::FlushThisThread();  // after the log lines this thread wrote before it
      std::fprintf(stderr, "failed to write error response: %s\n", e.what());
    }
  }

 private:
  std::string message_;
};

std::vector<std::string> stripAll(const std::vector<std::string>& mediaTypes) {
  std::vector<std::string> out;
  for (const auto& m : mediaTypes) out.emplace_back(StripParameters(m));
  return out;
}

// The Accept list of the request: every Accept field, in order, as one list.
std::optional<std::string> acceptOf(const http::Request& request) {
  // Stays nullopt when the request has no Accept field, which keeps that case apart from a field
  // that is present but empty. Two fields "text/html" and "application/json" become "text/html,
  // application/json".
  std::optional<std::string> list;
  for (const auto& [name, value] : request.headers) {
    if (!http::HeaderNameEquals(name, "Accept")) continue;
    if (list)
      list->append(", ").append(value);
    else
      list = value;
  }
  return list;
}

// The offers with the default produced type moved to the end.
std::vector<std::string> replyOffers(const std::vector<std::string>& produces,
                                     const std::string& defaultProduces) {
  // With default "application/json", the list {"application/json", "text/plain"} becomes
  // {"text/plain", "application/json"}. The default is matched by exact text, is not added when
  // the list lacks it, and appears once even if listed twice.
  std::vector<std::string> offers;
  bool hasDefault = false;
  for (const auto& p : produces) {
    if (p == defaultProduces)
      hasDefault = true;
    else
      offers.push_back(p);
  }
  if (hasDefault) offers.push_back(defaultProduces);
  return offers;
}

// The extra slash lets either part come with or without its own: "/v1" and "/pets" give
// "/v1//pets" before cleaning. Request paths go through the same CleanPath, so route keys and
// lookups agree.
std::string joinPaths(std::string_view base, std::string_view path) {
  std::string joined(base);
  joined += '/';
  joined += path;
  return CleanPath(joined);
}

}  // namespace

std::unique_ptr<Responder> NotImplemented(std::string message) {
  return std::make_unique<NotImplementedResponder>(std::move(message));
}

// A declared length decides alone, so a length of 0 means no body whatever the body holds. The
// received bytes count only when no length was declared.
bool HasBody(const http::Request& request) {
  if (request.contentLength) return *request.contentLength > 0;
  return !request.body.empty();
}

// The API is held as a plain pointer and must stay alive: buildRoutes reads it later, and the
// route entries keep the address of its formats.
Context::Context(std::shared_ptr<const Document> spec, const RoutableAPI* api)
    : spec_(std::move(spec)), api_(api) {
  DebugEnabled();  // latch the trace switch at start
}

// Fills the table once; later calls return at once, so a handler registered after the first call
// gets no route.
void Context::buildRoutes() {
  if (routesBuilt_) return;
  routesBuilt_ = true;
  serveError_ = api_->ServeErrorFor("");
  defaultProduces_ = api_->DefaultProduces();
  // If the API has no producer for its default type, defaultProducer_ stays empty and Respond has
  // no fallback beyond the route's own producers.
  auto defaults = api_->ProducersFor({api_->DefaultProduces()});
  if (auto it = defaults.find(api_->DefaultProduces()); it != defaults.end())
    defaultProducer_ = it->second;
  for (const auto& op : spec_->Operations()) {
    std::string fullPath = joinPaths(spec_->BasePath(), op.path);
    // The API knows the root operation by an empty path, while the route key is still made from
    // "/".
    auto handler = api_->HandlerFor(op.method, op.path == "/" ? "" : op.path);
    // An operation without a handler gets no route, so a request for it is answered like one for
    // an unknown path, or as a wrong method if the path exists under another one.
    if (!handler) continue;
    auto entry = std::make_shared<RouteEntry>();
    entry->BasePath = spec_->BasePath();
    entry->PathPattern = fullPath;
    // Points into the document, which spec_ keeps alive as long as the entries.
    entry->operation = &op;
    entry->Handler = std::move(*handler);
    entry->Consumes = op.consumes;
    entry->Produces = op.produces;
    entry->ReplyOffers = replyOffers(op.produces, defaultProduces_);
    // Codecs are asked for by bare type because BindValidRequest searches the consumers by the
    // request's type without its parameters, such as a charset.
    entry->Consumers = api_->ConsumersFor(stripAll(op.consumes));
    entry->Producers = api_->ProducersFor(stripAll(op.produces));
    entry->Formats = &api_->Formats();
    SecuritySchemes schemes;
    for (const auto& name : op.security) schemes[name] = "";
    if (!schemes.empty()) entry->Authenticators = api_->AuthenticatorsFor(schemes);
    entry->Authorizer = api_->Authorizer();
    Debugf("adding route %s %s %q", op.method, fullPath, op.id);
    // Keyed by method, then full path; a second operation with the same pair replaces the first.
    routers_[op.method][fullPath] = std::move(entry);
  }
}

// Finds a route by equality of the whole path, with no pattern expansion. The result borrows the
// entry from the table, so it must not outlive the context.
std::optional<MatchedRoute> Context::lookup(std::string_view method, std::string_view path) const {
  auto router = routers_.find(method);
  if (router == routers_.end()) return std::nullopt;
  auto it = router->second.find(path);
  if (it == router->second.end()) return std::nullopt;
  MatchedRoute m;
  m.entry = it->second.get();
  return m;
}

// Makes a request's match known to the operation for as long as the router serves it.
class Context::CarriedMatch {
 public:
  CarriedMatch(http::Request& request, const MatchedRoute& match)
      : request_(request), previous_(request.routeMatch) {
    // Only the address is stored, so the match must outlive this object. Putting the previous
    // value back afterwards lets matches nest.
    request_.routeMatch = &match;
  }
  ~CarriedMatch() { request_.routeMatch = previous_; }
  CarriedMatch(const CarriedMatch&) = delete;
  CarriedMatch& operator=(const CarriedMatch&) = delete;

 private:
  http::Request& request_;
  const void* previous_;
};

// Prefers the match carried by the request and searches the table only without one. The cast
// relies on routeMatch holding nothing but a MatchedRoute. The caller gets a copy, so a consumer
// set on it does not reach the carried match.
std::optional<MatchedRoute> Context::RouteInfo(const http::Request& request) const {
  if (request.routeMatch) return *static_cast<const MatchedRoute*>(request.routeMatch);
  return lookup(UpperMethod(request.method), CleanPath(request.EscapedPath()));
}

// Returns at most one error, since the reply type is checked only when the body's type passed. The
// route's consumer and content type are set only once a consumer is found; a request without a
// body leaves them alone.
std::vector<ApiError> Context::BindValidRequest(const http::Request& request,
                                                MatchedRoute& route) const {
  std::vector<ApiError> errors;
  const RouteEntry& entry = *route.entry;
  std::string requestContentType;
  if (HasBody(request)) {
    auto header = request.Header("Content-Type");
    std::string value =
        header && !header->empty() ? std::string(*header) : "application/octet-stream";
    auto parsed = ParseMediaType(value);
    if (!parsed) {
      errors.push_back(
          ApiError::ParseError("Content-Type", "header", value, parsed.error().message));
    } else {
      std::string ct = parsed->Essence();
      if (DebugEnabled()) {
        auto list = BracketList(entry.Consumes, ", ");
        Debugf("validating content type for %q against [%s]", ct, list.substr(1, list.size() - 2));
      }
      bool allowed = entry.Consumes.empty();
      for (const auto& c : entry.Consumes) {
        auto bare = StripParameters(c);
        if (text::EqualsIgnoreCase(bare, ct) || bare == "*/*" ||
            text::EqualsIgnoreCase(bare, parsed->type + "/*"))
          allowed = true;
      }
      if (!allowed) {
        errors.push_back(ApiError::InvalidContentType(ct, entry.Consumes));
      } else if (auto it = entry.Consumers.find(ct); it == entry.Consumers.end()) {
        // A wildcard can admit a type for which no consumer is held under its own name. That is a
        // gap in the server's setup, hence 500 and not a content type error.
        errors.push_back(ApiError::Coded(500, "no consumer registered for " + ct));
      } else {
        route.consumer = it->second;
        route.contentType = ct;
        requestContentType = ct;
      }
    }
  }
  if (errors.empty()) {
    if (entry.Produces.empty() && requestContentType.empty()) requestContentType = "*/*";
    if (NegotiateContentType(acceptOf(request), entry.Produces, requestContentType).empty())
      errors.push_back(ApiError::InvalidResponseFormat(entry.Produces));
  }
  return errors;
}

namespace {

// One embedded Swagger UI file. Cached for a day, revalidated by its hash; a browser that
// holds the same bytes gets 304 without them.
void serveAsset(const SwaggerUIAsset& asset, const http::Request& request, http::Response& rw) {
  const std::string etag = "\"" + asset.integrity + "\"";
  rw.SetHeader("Cache-Control", "public, max-age=86400");
  rw.SetHeader("ETag", etag);
  rw.SetHeader("X-Content-Type-Options", "nosniff");
  // The field must equal the quoted hash as a whole. An absent field is an empty optional, which
  // never equals the tag, so the full reply follows.
  if (request.Header("If-None-Match") == std::optional<std::string_view>(etag)) {
    rw.status = 304;
    return;
  }
  rw.status = 200;
  rw.SetHeader("Content-Type", asset.contentType);
  if (request.method != "HEAD") rw.body = std::string(asset.bytes);
}

}  // namespace

// The producer is the route's own for the negotiated type, else the default one; with neither, the
// responder is not run and ServeError answers. The type header is set first, so the responder
// writes after it.
void Context::Respond(http::Response& rw, const http::Request& request,
                      const std::vector<std::string>& produces, const MatchedRoute* route,
                      Responder& responder) const {
  // The trace lines' texts are built only when tracing is on: this runs for every reply.
  const bool trace = DebugEnabled();
  if (trace)
    Debugf("responding to %s %s with produces: %v", request.method,
           std::string(request.EscapedPath()), BracketList(produces));
  // A route's own produces have their offers made already.
  std::vector<std::string> madeHere;
  // Compares addresses, not contents: a caller passing a copy of the route's list gets the same
  // offers, built anew for that reply.
  const bool routesOwn = route != nullptr && &produces == &route->entry->Produces;
  if (!routesOwn) madeHere = replyOffers(produces, defaultProduces_);
  const std::vector<std::string>& offers = routesOwn ? route->entry->ReplyOffers : madeHere;
  if (trace) Debugf("offers: %v", BracketList(offers));
  std::string format = NegotiateContentType(acceptOf(request), offers, "");
  if (trace)
    Debugf("[%s %s] negotiated response format %q", request.method,
           std::string(request.EscapedPath()), format);
  rw.SetHeader("Content-Type", format);
  const Producer* producer = nullptr;
  if (route != nullptr) {
    // A producer entry holding an empty function counts as missing, because calling it would
    // throw.
    if (auto it = route->entry->Producers.find(format);
        it != route->entry->Producers.end() && it->second)
      producer = &it->second;
  }
  if (!producer && defaultProducer_) producer = &defaultProducer_;
  if (!producer) {
    ServeError(rw, request, nullptr);
    return;
  }
  responder.WriteResponse(rw, *producer);
}

void Context::RespondError(http::Response& rw, const http::Request& request,
                           const std::vector<std::string>& produces, const MatchedRoute* route,
                           const ApiError& error) const {
  auto offers = replyOffers(produces, defaultProduces_);
  std::string format = NegotiateContentType(acceptOf(request), offers, "");
  // An error is still sent when nothing on offer suits the Accept list, and then it is labelled as
  // JSON.
  rw.SetHeader("Content-Type", format.empty() ? std::string("application/json") : format);
  if (serveError_)
    serveError_(rw, request, &error);
  else
    ServeError(rw, request, &error);
}

// What all requests to one handler share. APIHandler fills it and then hands it out as const; its
// context pointer keeps the route table alive.
struct Context::Chain {
  std::shared_ptr<const Context> context;
  http::Handler routed;
  std::string page;
  std::string docsPath;      // the page's path
  std::string assetsFolder;  // the embedded assets' folder, empty when they are not served
};

// Returns the match, or nullopt once the reply has been written, in which case the caller must add
// nothing. The fixed pages come first and so hide operations on the same paths. They are compared
// with the decoded path, routes with the cleaned but still encoded one. A path that fails to
// decode skips the pages and goes on to route lookup.
std::optional<MatchedRoute> Context::routeOrAnswer(const Chain& chain, const http::Request& request,
                                                   http::Response& rw) {
  const Context& ctx = *chain.context;
  auto decoded = DecodePath(request.EscapedPath());
  if (decoded && *decoded == "/swagger.json") {
    rw.status = 200;
    rw.SetHeader("Content-Type", "application/json");
    if (request.method != "HEAD") rw.body = ctx.spec_->Raw();
    return std::nullopt;
  }
  if (decoded && *decoded == chain.docsPath) {
    rw.status = 200;
    rw.SetHeader("Content-Type", "text/html; charset=utf-8");
    if (request.method != "HEAD") rw.body = chain.page;
    return std::nullopt;
  }
  if (!chain.assetsFolder.empty() && decoded &&
      (request.method == "GET" || request.method == "HEAD")) {
    // With the folder "/v1/docs/", the path "/v1/docs/a.css" asks for "a.css". A name without an
    // asset falls through to the route lookup.
    if (decoded->starts_with(chain.assetsFolder))
      if (const auto* asset = FindSwaggerUIAsset(
              std::string_view(*decoded).substr(chain.assetsFolder.size()))) {
        serveAsset(*asset, request, rw);
        return std::nullopt;
      }
  }
  std::string method = UpperMethod(request.method);
  std::string path = CleanPath(request.EscapedPath());
  Debugf("looking up route for %s %s", request.method, path);
  if (auto match = ctx.lookup(method, path)) {
    Debugf("found a route for %s %s with %d parameters", request.method, path, std::string("0"));
    return match;
  }
  // Tells a wrong method from an unknown path: if the path exists only under GET, a POST collects
  // {"GET"} and gets the method error, while an empty list means not found.
  std::vector<std::string> allowed;
  for (const auto& [m, router] : ctx.routers_)
    if (m != method && router.contains(path)) allowed.push_back(m);
  if (!allowed.empty()) {
    Debugf("couldn't find a route by method for %s %s", request.method, path);
    ctx.RespondError(rw, request, ctx.spec_->Produces(), nullptr,
                     ApiError::MethodNotAllowed(request.method, std::move(allowed)));
  } else {
    Debugf("couldn't find a route by path for %s %s", request.method, path);
    ctx.RespondError(rw, request, ctx.spec_->Produces(), nullptr,
                     ApiError::NotFound(request.EscapedPath()));
  }
  return std::nullopt;
}

boost::asio::awaitable<void> Context::serveChain(const Chain& chain, http::Request& request,
                                                 http::Response& rw) {
  // Only the match waits with the request: what finding it takes stays out of the frame.
  const std::optional<MatchedRoute> match = routeOrAnswer(chain, request, rw);
  if (!match) co_return;
  // Declared after the match and so destroyed before it, also when the endpoint throws; the
  // request never points at a match that is gone.
  CarriedMatch carried(request, *match);
  co_await chain.routed(request, rw);
}

// The context must already be owned by a shared_ptr, or shared_from_this throws. Routes are built
// before the handler exists, so no request sees a partly filled table.
http::Handler Context::APIHandler(const Builder& builder, bool swaggerUI, bool embeddedAssets) {
  buildRoutes();
  std::shared_ptr<const Context> self = shared_from_this();
  // Operation executor: the endpoint of the route the router matched. The chain holds the
  // context, and the router's frame the match, until the endpoint has finished.
  http::Handler executor = [self](http::Request& request,
                                  http::Response& rw) -> boost::asio::awaitable<void> {
    // The route entries belong to the context, so the endpoint outlives this call.
    if (auto route = self->RouteInfo(request)) return route->entry->Handler(request, rw);
    // The arguments are passed as parameters, not captured: the lambda object is gone once this
    // statement ends, while the coroutine may start later and would read dead captures.
    return [](http::Request& request, http::Response& rw) -> boost::asio::awaitable<void> {
      ServeError(rw, request, nullptr);
      co_return;
    }(request, rw);
  };
  // The builder may wrap the executor in further handlers. Without a builder, or if it returns an
  // empty handler, the executor serves directly.
  http::Handler routed = builder ? builder(executor) : executor;
  if (!routed) routed = executor;
  auto chain = std::make_shared<Chain>();
  chain->context = self;
  chain->routed = std::move(routed);
  const std::string docsPath = spec_->BasePath() + "/docs";
  chain->page = swaggerUI ? SwaggerUIPage(spec_->Title(), "/swagger.json",
                                          embeddedAssets ? docsPath : std::string())
                          : RedocPage(spec_->Title());
  chain->docsPath = docsPath;
  // The closing slash keeps the page's own path, and neighbours such as "/v1/docs2", from being
  // taken for assets.
  if (embeddedAssets) chain->assetsFolder = docsPath + "/";
  return [chain = std::shared_ptr<const Chain>(std::move(chain))](http::Request& request,
                                                                  http::Response& rw) {
    // serveChain receives the chain by reference, so the returned handler, which owns it, must
    // stay alive until the awaitable has finished.
    return serveChain(*chain, request, rw);
  };
}

}  // namespace tidewell::platform::openapi
