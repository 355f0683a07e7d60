/*
 * Wires the REST API and its server to the settings: codecs, error writing and handlers first,
 * then request counting, readiness conditions and the check of the request head. The configure
 * functions read the global config::Config, so it must be filled before they run. Responses can be
 * counted at two points, around the handler and in the head check for requests the gate answers
 * itself.
 */
#include "swagger_gen/restapi/configure_tidewell.hpp"

#include "config/config.hpp"
#include "config/peer_lists.hpp"
#include "pkg/auth/gate.hpp"
#include "pkg/handlers/handler.hpp"
#include "pkg/metrics/metrics.hpp"
#include "platform/openapi/codecs.hpp"
#include "platform/openapi/error_writer.hpp"

namespace tidewell::restapi {

namespace {

// With metrics on, the error writer also counts the POST /notification requests it refuses
// (a body that does not decode or validate, a media type not served): they never reach the
// handler, which counts the others.
platform::openapi::ServeErrorFunc countingRefusals(operations::TidewellAPI& api,
                                                   platform::openapi::ServeErrorFunc write) {
  // The closure keeps this context and the wrapped writer, and holds no reference to `api`.
  auto context = api.Context();
  return [context, write = std::move(write)](platform::http::Response& rw,
                                             const platform::http::Request& request,
                                             const platform::openapi::ApiError* error) {
    write(rw, request, error);
    // A refusal without a matching route or operation is written but not counted. The operation's
    // path is compared without the base path, which configureAuth has to put in front for its own
    // match.
    auto route = context->RouteInfo(request);
    if (route && route->entry->operation && route->entry->operation->method == "POST" &&
        route->entry->operation->path == "/notification")
      metrics::NotificationRefused(metrics::Source::Rest, std::nullopt);
  };
}

// Counts one response of the REST API by listener, HTTP version and status.
void countServed(const platform::http::Request& req, const platform::http::Response& res) {
  // The "@" address is tested first, so such a request counts as Unix even if its tls flag is set.
  const auto listener = req.remoteAddress == "@" ? metrics::Listener::Unix
                        : req.tls                ? metrics::Listener::Https
                                                 : metrics::Listener::Http;
  metrics::HttpRequestServed(listener, req.protocol == "HTTP/2.0", res.status);
}

// Counts every response of the REST API by listener, HTTP version and status.
platform::http::Handler countingRequests(platform::http::Handler handler) {
  // The status is read only after the handler has finished; if the handler throws, nothing is
  // counted. The coroutine reaches the captured handler through this closure, so the closure must
  // stay alive until the coroutine ends.
  return [handler = std::move(handler)](
             platform::http::Request& req,
             platform::http::Response& res) -> boost::asio::awaitable<void> {
    co_await handler(req, res);
    countServed(req, res);
  };
}

}  // namespace

// Hands the handler back unwrapped; configureAPI passes this function to Serve.
platform::http::Handler setupMiddlewares(platform::http::Handler handler) { return handler; }

platform::http::Handler configureAPI(operations::TidewellAPI& api) {
  api.ServeError = platform::openapi::ServeError;
  // The plain writer must be assigned before this, since the counting one wraps whatever
  // api.ServeError holds at this moment.
  if (metrics::Enabled()) api.ServeError = countingRefusals(api, api.ServeError);
  api.UseSwaggerUI();
  if (config::Config.Docs.Assets == "embedded") api.UseEmbeddedDocsAssets();
  api.JSONConsumer = platform::openapi::JSONConsumer();
  api.JSONProducer = platform::openapi::JSONProducer();
  handlers::SetupHandlers(api);
  api.PreServerShutdown = [] {};
  api.ServerShutdown = [] {};
  return api.Serve(setupMiddlewares);
}

void configureOperations(Server& server) {
  // TLS listeners take the plain write timeout unless they have their own.
  handlers::SetReplyWriteTimeouts(
      server.WriteTimeout,
      server.TLSWriteTimeout.count() > 0 ? server.TLSWriteTimeout : server.WriteTimeout);
  server.MetricsListen = config::Config.Metrics.Listen;
  // With no metrics address, neither the counting wrapper nor the readiness conditions are
  // installed.
  if (server.MetricsListen.empty()) return;
  // The handler must already be set on the server, or no counting is added. Calling this function
  // twice would wrap it twice and count each response double.
  if (server.handler) server.handler = countingRequests(std::move(server.handler));
  // Copied into the closure, so later readiness calls do not read the global setting; the Kafka
  // state itself is asked afresh on each call.
  const bool kafka = config::Config.Kafka.Enable;
  server.readinessConditions = [kafka] {
    std::vector<std::string> unmet;
    if (kafka && !metrics::KafkaSettled()) unmet.emplace_back("kafka: no assignment");
    if (kafka && !metrics::KafkaReachable()) unmet.emplace_back("kafka: brokers unreachable");
    return unmet;
  };
}

// Collects all parts of the gate before touching the server: each failure returns ahead of the
// headCheck assignment and leaves the server as it was. With neither API keys nor JWT configured
// it succeeds without installing a check, and the rate limit and Unix socket settings are not
// looked at.
Status configureAuth(Server& server, std::string_view basePath) {
  const auto& settings = config::Config.Auth;
  if (settings.ApiKeys.empty() && !settings.Jwt) return {};
  auth::Gate::Parts parts;
  parts.protectedPath = std::string(basePath) + "/notification";
  std::vector<auth::ApiKeySet::Entry> entries;
  for (const auto& key : settings.ApiKeys) entries.push_back({key.Name, key.Sha256});
  // Also runs with no entries, when JWT is the only method configured.
  auto keys = auth::ApiKeySet::Make(entries);
  if (!keys) return Fail("auth.apiKeys (AUTH_API_KEYS): " + keys.error().message);
  parts.keys = std::move(*keys);
  if (settings.Jwt) {
    auto verifier = auth::TokenVerifier::FromFile(
        config::Config.Keycloak.PubkeyPath,
        {settings.JwtIssuer, settings.JwtAudience, settings.JwtScope});
    if (!verifier)
      return Fail("keycloak.pubkeypath (SETTINGS_KEYCLOAK_PUBKEYPATH), the key of auth.jwt: " +
                  verifier.error().message);
    parts.tokens.emplace(std::move(*verifier));
  }
  if (!settings.RateLimit.empty()) {
    auto rate = config::ParseRate(settings.RateLimit);
    // A rate of zero or below is refused like one that does not parse; running without a limiter
    // takes an empty setting.
    if (!rate || *rate <= 0) return Fail("auth.rateLimit (AUTH_RATE_LIMIT): not a rate");
    // A burst of zero or below selects the default derived from the rate.
    int burst = settings.RateBurst > 0 ? settings.RateBurst : auth::DefaultBurst(*rate);
    parts.limiter = std::make_shared<auth::RateLimiter>(*rate, burst);
  }
  parts.trustUnixSocket = settings.TrustUnixSocket;
  // Shared ownership keeps the gate alive in the closure after this function returns.
  auto gate = std::make_shared<const auth::Gate>(std::move(parts));
  // Its refusals are responses of the API like the others for the request counts.
  const bool counted = metrics::Enabled();
  server.headCheck = [gate, counted](const platform::http::Request& request,
                                     platform::http::Response& response) {
    // False lets the request go on, and its response is left to the wrapper around the handler.
    // True means the gate has answered, so the response is counted here.
    if (!gate->Check(request, response)) return false;
    if (counted) countServed(request, response);
    return true;
  };
  return {};
}

}  // namespace tidewell::restapi
