// Two service processes share one real redis-server: the same key posted to both at once is
// delivered once at the gateway stand-in, round after round.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "support/child_process.hpp"
#include "support/gateway_stub.hpp"
#include "support/redis_server.hpp"
#include "swagger_gen/restapi/api/api_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace tt = tidewell::testing;

// The service with an SMS gateway and Redis, serving plain HTTP on a free loopback port.
struct Instance {
  // Port 0 lets each process bind its own free port, so two instances can run side by side.
  Instance(const std::string& gateway, const std::string& redis)
      : process({TIDEWELL_EXE, "--scheme=http", "--host=127.0.0.1", "--port=0"},
                {.setEnvironment = {{"KAFKA_ENABLED", "false"},
                                    {"ENABLE_SMS", "true"},
                                    {"SMS_URL", gateway},
                                    {"SMS_AUTH_KEY", "key"},
                                    {"SMS_REQUEST_TEMPLATE", R"({"message":"{{.message}}"})"},
                                    {"IDEMPOTENCY_ENABLE", "true"},
                                    {"IDEMPOTENCY_REDIS", redis},
                                    {"SETTINGS_SILENT_MODE", "1"}},
                 .workingDirectory = std::filesystem::temp_directory_path().string()}) {
    // Serve logs this line with the bound address, so the rest of it is the base URL. If the line
    // does not come within 20s, url stays empty and the test's assertions stop it with the process
    // output.
    auto rest = process.WaitForLineAfter("Serving Tidewell at ", 20s);
    if (rest) url = *rest;
  }
  tt::ChildProcess process;
  std::string url;  // http://127.0.0.1:<port>
};

tt::HttpReply post(const std::string& url, const std::string& key, const std::string& text) {
  boost::json::object o{{"recipient", "tel:555"}, {"message", text}};
  return tt::Fetch({.method = "POST",
                    .url = url + "/tidewell/v1/notification",
                    .headers = {"Content-Type: application/json", "Idempotency-Key: " + key},
                    .body = boost::json::serialize(o)});
}

// First 30 rounds post one key four times at once, two posts to each instance. Then each key is
// posted once more to both instances, which must answer from the stored reply. Of these 180
// requests the gateway may see only 30, one for each key.
TEST(IdempotentInstances, SameKeyAtBothInstancesIsDeliveredOnce) {
  tt::RedisServer redis;
  tt::GatewayStub gateway;
  // Guards received, which the gateway's handler writes while the test's own thread reads it at
  // the end.
  std::mutex mutex;
  std::map<std::string, int> received;  // SMS text -> deliveries
  gateway.SetHandler([&](const tt::RecordedRequest& request) {
    auto body = boost::json::parse(request.body);
    {
      std::lock_guard lock(mutex);
      ++received[std::string(body.at("message").as_string())];
    }
    // The delay holds the first delivery open for 30 ms, so the competing posts are likely to
    // arrive while it is still running.
    return tt::StubReply{.status = 200, .body = R"({"ok":"yes"})", .delay = 30ms};
  });
  // Both instances get the same Redis URL; the shared store is what lets one see the keys the
  // other has taken.
  Instance a(gateway.Url("/sms"), redis.Url(2));
  Instance b(gateway.Url("/sms"), redis.Url(2));
  ASSERT_FALSE(a.url.empty()) << a.process.Output();
  ASSERT_FALSE(b.url.empty()) << b.process.Output();

  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "otp-" + std::to_string(round);
    std::vector<std::future<tt::HttpReply>> replies;
    // launch::async gives each post its own thread, so the four overlap. The lambda copies the
    // pointer, whose target lives in a or b and outlasts the futures, and its own copy of the key.
    for (const std::string* url : {&a.url, &b.url, &a.url, &b.url})
      replies.push_back(
          std::async(std::launch::async, [url, key] { return post(*url, key, key); }));
    for (auto& reply : replies) {
      auto r = reply.get();
      // Which post wins is open, so 200 and 409 both pass here; the delivery counts at the end
      // decide whether a key went out twice.
      EXPECT_TRUE(r.status == 200 || r.status == 409) << r.status << " " << r.body;
    }
  }
  // Every key once more, one instance after the other: now replayed by both.
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "otp-" + std::to_string(round);
    for (const std::string* url : {&a.url, &b.url}) {
      auto r = post(*url, key, key);
      EXPECT_EQ(r.status, 200) << r.body;
      // Status 200 alone could also come from a new delivery; the header shows that the reply was
      // replayed, and a missing header fails the comparison.
      EXPECT_EQ(r.Header("Idempotent-Replayed").value_or(""), "true");
    }
  }
  std::lock_guard lock(mutex);
  // The key doubles as the message text, so the map counts deliveries by key. The size shows that
  // no key was lost, and the counts of 1 show that none was delivered twice, replays included.
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kRounds));
  for (const auto& [text, count] : received) EXPECT_EQ(count, 1) << text;
}

}  // namespace
