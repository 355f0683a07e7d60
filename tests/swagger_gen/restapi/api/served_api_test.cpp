// The wired registry behind the production HTTP server record (plain HTTP listener on
// 127.0.0.1:0): what the API writes survives the server's own framing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "config/config.hpp"
#include "platform/httpserver/listener.hpp"
#include "swagger_gen/restapi/api/served_api_fixture.hpp"
#include "swagger_gen/restapi/embedded_spec.hpp"
#include "swagger_gen/restapi/server.hpp"

namespace {

using namespace tidewell;
namespace tt = tidewell::testing;

TEST(ServedApi, WiredRegistryThroughTheHttpServer) {
  // There is no fixture to reset the shared configuration here, so the test does it itself.
  config::Config = config::ConfigRecord{};
  config::Config.TrackNotifications = true;
  auto api = tt::NewApi();
  // The server gets a raw pointer; api is declared first so that it is destroyed after the server.
  auto server = restapi::NewServer(api.get());
  server->EnabledListeners = {"http"};
  server->Host = "127.0.0.1";
  // Port 0 lets the system choose a free port; the real one is read from the listener once Listen
  // has succeeded.
  server->Port = 0;
  server->GracefulTimeout = std::chrono::seconds(5);
  server->CleanupTimeout = std::chrono::seconds(5);
  server->ConfigureAPI();
  ASSERT_TRUE(server->Listen());
  ASSERT_TRUE(server->httpServerL);
  const std::string base = "http://127.0.0.1:" + std::to_string(server->httpServerL->Port());
  // Serve blocks until Shutdown, so it runs on its own thread. The listener is already open, so
  // requests can follow at once.
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });

  auto sms = tt::Fetch({.method = "POST",
                        .url = base + "/tidewell/v1/notification",
                        .headers = {"Content-Type: application/json", "Accept: text/html"},
                        .body = R"({"recipient":"tel:9500000001","message":"via server"})",
                        .chunked = true});
  EXPECT_EQ(sms.error, "");
  EXPECT_EQ(sms.status, 200);
  EXPECT_EQ(sms.body, "{\"code\":\"200\",\"message\":\"Successfully sent SMS map[]\"}\n");
  // Header returns an optional, so this passes only if the header is present and empty. The
  // request accepts only text/html, and the JSON reply comes back all the same.
  EXPECT_EQ(sms.Header("Content-Type"), "") << "sent, with an empty value";

  auto list = tt::Fetch({.url = base + "/tidewell/v1/notification"});
  EXPECT_EQ(list.body, "{\"9500000001\":\"via server\"}\n");

  auto head = tt::Fetch({.method = "HEAD", .url = base + "/tidewell/v1/health"});
  // HEAD is not answered through the GET operation; it is refused, with GET named as the allowed
  // method.
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.Header("Allow"), "GET");
  EXPECT_EQ(head.body, "");
  // A HEAD reply states no length that a GET would not have.
  for (const char* target : {"/swagger.json", "/tidewell/v1/docs", "/tidewell/v1/health"}) {
    auto get = tt::Fetch({.url = base + target});
    auto headOnly = tt::Fetch({.method = "HEAD", .url = base + target});
    EXPECT_EQ(headOnly.error, "") << target;
    EXPECT_EQ(headOnly.body, "") << target;
    auto length = headOnly.Header("Content-Length");
    if (length) {
      EXPECT_EQ(*length, std::to_string(get.body.size())) << target;
    }
  }

  auto health = tt::Fetch({.url = base + "/tidewell/v1/health"});
  EXPECT_EQ(health.status, 501);
  EXPECT_EQ(health.body, "\"operation health.GetHealth has not yet been implemented\"\n");

  auto document = tt::Fetch({.url = base + "/swagger.json"});
  // The document must be served byte for byte as embedded.
  EXPECT_EQ(document.body, restapi::SwaggerJSON);

  EXPECT_TRUE(server->Shutdown());
  // The wait is bounded, with ample room above the two timeouts of 5 s, so that get() below is
  // reached only once Serve has returned.
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "Serve did not return after Shutdown";
  EXPECT_TRUE(serving.get());
}

}  // namespace
