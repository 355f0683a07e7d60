// The API wiring: installs the error writer, the documentation page, the JSON codecs and
// the handlers into the registry and returns the request chain the server runs.
#pragma once

#include "platform/http/handler.hpp"
#include "swagger_gen/restapi/operations/tidewell_api.hpp"
#include "swagger_gen/restapi/server.hpp"

namespace tidewell::restapi {

platform::http::Handler configureAPI(operations::TidewellAPI& api);

// The route builder passed to Serve: no per-route wrapping.
platform::http::Handler setupMiddlewares(platform::http::Handler handler);

// The operations endpoint, when metrics.listen is set: its address, what readiness waits
// for (the queue intake's assignment) and the request counting around the server's
// handler. With the setting empty the server is left as it is.
void configureOperations(Server& server);

// Who may call the notification operations (the auth settings): installs the server's head
// check when API keys or signed tokens are on. Fails on a token key that cannot be used,
// naming its setting. With neither on the server is left as it is.
Status configureAuth(Server& server, std::string_view basePath);

}  // namespace tidewell::restapi
