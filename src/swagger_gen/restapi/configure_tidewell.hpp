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

}  // namespace tidewell::restapi
