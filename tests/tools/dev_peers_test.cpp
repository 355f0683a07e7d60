// The development set-up of `make run`: scripts/run-dev.sh itself, run on free ports, with
// the real service binary delivering to the development SMS gateway and SMTP server, and
// the gateway's key check on its own.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tidewell::testing::ChildProcess;
using tidewell::testing::FreeLoopbackPort;

// Runs the development programs as child processes and checks both their HTTP answers and the
// lines they print. The MakeRun case starts the script on free ports, sends notifications over
// HTTP and Kafka, then interrupts the process group and reads the order of stopping from the
// output. The DevGateway case talks to the gateway alone. Printed lines reach the test separately
// from the HTTP replies, so each expected line is waited for.
struct Reply {
  unsigned status = 0;
  std::string body;
};

Reply post(unsigned short port, const std::string& target, std::string body,
           const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(30s);
  // The calls without an error_code throw on failure, which GoogleTest reports as a failed test.
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request(http::verb::post, target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  // set replaces a field of the same name whatever its case, so a caller's header wins over the
  // defaults above.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = std::move(body);
  // Derives Content-Length from the body, so it must come after the body is assigned.
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return {response.result_int(), response.body()};
}

bool accepting(unsigned short port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  // A refused connection is an ordinary answer here, so it comes back as false and not as an
  // exception. The socket closes when it goes out of scope.
  return !ec;
}

// librdkafka starts its threads with thrd_create, which ThreadSanitizer does not intercept;
// the development Kafka, the intake and the producer here all use it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRdkafkaUsable = false;
#else
constexpr bool kRdkafkaUsable = true;
#endif

// Produces one message, as `kcat -P` does.
void produce(const std::string& brokers, const std::string& topic, const std::string& value) {
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // ASSERT macros need a function returning void, and a failure leaves only this function; the
  // calling test goes on.
  ASSERT_EQ(rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), errstr, sizeof errstr),
            RD_KAFKA_CONF_OK);
  // On success the producer owns conf, so conf isn't destroyed separately.
  rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  ASSERT_NE(producer, nullptr) << errstr;
  // This only queues the message. The copy flag makes librdkafka take its own copy of the payload,
  // so value needn't outlive the call, and the const_cast is there just to fit the pointer type.
  EXPECT_EQ(rd_kafka_producev(producer, RD_KAFKA_V_TOPIC(topic.c_str()),
                              RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                              RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  // Destroying the producer would drop a message still in the queue, so wait up to 20 s for it to
  // empty. Whether the message arrived is for the caller to check, from the gateway's printed
  // line.
  EXPECT_EQ(rd_kafka_flush(producer, 20000), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_destroy(producer);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tw-dev-run-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and creates
    // the folder under the resulting name.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error_code a failed removal can't throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string String() const { return path_.string(); }

 private:
  fs::path path_;
};

TEST(MakeRun, DeliversThroughTheDevelopmentPeersAndStopsTheServiceFirst) {
  // A run-time skip keeps the test compiled and listed as skipped under ThreadSanitizer.
  if (!kRdkafkaUsable) GTEST_SKIP() << "librdkafka threads are invisible to ThreadSanitizer";
  // Declared before the script, so the folder is destroyed after it.
  TempDir run;
  // The ports are picked here because the test needs them again, for its requests and for the
  // final check. The local name http hides the namespace alias in this test; the Beast code is in
  // post.
  const unsigned short http = FreeLoopbackPort(), https = FreeLoopbackPort(),
                       kafka = FreeLoopbackPort(), gateway = FreeLoopbackPort(),
                       smtp = FreeLoopbackPort();
  ChildProcess::Options options;
  options.setEnvironment = {{"DEV_BUILD_DIR", TIDEWELL_BINARY_DIR},
                            {"DEV_RUN_DIR", run.String()},
                            {"DEV_HTTP_PORT", std::to_string(http)},
                            {"DEV_HTTPS_PORT", std::to_string(https)},
                            {"DEV_KAFKA_PORT", std::to_string(kafka)},
                            {"DEV_GATEWAY_PORT", std::to_string(gateway)},
                            {"DEV_SMTP_PORT", std::to_string(smtp)}};
  // Variables that would beat the development configuration.
  options.unsetEnvironment = {"KAFKA_BOOTSTRAP_SERVERS", "SMS_URL",         "SMS_AUTH_KEY",
                              "ENABLE_SMS",              "SENDER_EMAIL",    "SENDER_PASSWORD",
                              "ENABLE_EMAIL",            "SMTP_HOST",       "SMTP_PORT",
                              "SETTINGS_SMSAPI",         "SETTINGS_EMAILSMTP"};
  ChildProcess script({"/bin/bash", TIDEWELL_SOURCE_DIR "/scripts/run-dev.sh"}, options);
  ASSERT_TRUE(script.WaitForOutput("Serving Tidewell at http://127.0.0.1:" + std::to_string(http),
                                   60s))
      << script.Output();

  // The reply is given without the newline that ends the service's answers. In the mail case \n is
  // a JSON escape, since the literal is raw, so the message has two lines, of which the mail
  // server prints only the first.
  struct Case {
    const char* request;
    const char* reply;
    const char* printed;
  };
  const Case cases[] = {
      {R"({"recipient":"tel:919876543210","message":"Hello"})",
       R"({"code":"200","message":"Successfully sent SMS map[a:SUCCESSFUL id:1]"})",
       "dev gateway: SMS to 919876543210: Hello\n"},
      {R"({"recipient":"mailto:ann@example.com","subject":"Grüße","message":"Hallo Jörg\nBye"})",
       R"({"code":"200","message":"Successfully sent Email "})",
       "dev smtp: mail to ann@example.com, subject \"Grüße\": Hallo Jörg\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Reply reply = post(http, "/tidewell/v1/notification", c.request, {});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, std::string(c.reply) + "\n");
    EXPECT_TRUE(script.WaitForOutput(c.printed, 10s)) << script.Output();
  }

  // Sent after the HTTP cases, because the gateway numbers its deliveries and the SMS case expects
  // id 1. The different text keeps the earlier SMS line from matching.
  produce("127.0.0.1:" + std::to_string(kafka), "notify",
          R"({"recipient":"tel:919876543210","message":"From Kafka"})");
  EXPECT_TRUE(script.WaitForOutput("dev gateway: SMS to 919876543210: From Kafka\n", 30s))
      << script.Output();

  // Ctrl-C at a terminal: SIGINT to the whole foreground process group.
  script.SignalGroup(SIGINT);
  EXPECT_EQ(script.Wait(30s), 0);
  // Read after the exit, when the peers have had their chance to print their last lines.
  const std::string out = script.Output();
  const auto serviceStopped = out.find("Stopped serving Tidewell at http://");
  const auto gatewayStopped = out.find("dev gateway: stopped");
  const auto smtpStopped = out.find("dev smtp: stopped");
  // A missing line gives npos, the largest value, which would let the order checks below pass, so
  // presence is asserted first.
  ASSERT_NE(serviceStopped, std::string::npos) << out;
  ASSERT_NE(gatewayStopped, std::string::npos) << out;
  ASSERT_NE(smtpStopped, std::string::npos) << out;
  // The service must stop while its peers are still up, so that deliveries in progress have
  // somewhere to go.
  EXPECT_LT(serviceStopped, gatewayStopped) << out;
  EXPECT_LT(serviceStopped, smtpStopped) << out;
  // A port that still accepts would mean a process outlived the script.
  for (unsigned short port : {http, https, kafka, gateway, smtp}) {
    EXPECT_FALSE(accepting(port)) << "port " << port << " still open";
  }
}

TEST(DevGateway, AnswersOnlyTheRightAuthKeyAndCountsDeliveries) {
  // Port 0 lets the system choose, so the real port is known only from the line the gateway
  // prints.
  ChildProcess gateway({TIDEWELL_DEV_GATEWAY, "--auth-key", "right-key", "0"});
  auto address = gateway.WaitForLineAfter("dev gateway: listening on 127.0.0.1:", 10s);
  ASSERT_TRUE(address) << gateway.Output();
  const auto port = static_cast<unsigned short>(std::stoi(*address));

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* body;
    unsigned status;
    const char* reply;  // exact body, or "" for any
    const char* printed;
  };
  // The cases share one gateway and run in this order. The accepted requests get ids 1 and 2
  // although refusals come before and after them, so a refusal uses up no number. The header's
  // name matches in either case, but its value must match exactly: "Right-Key" is refused. A body
  // without "to" and "message" at the top level is printed as it came.
  const Case cases[] = {
      {{}, R"({"to":"1","message":"no key"})", 401, "", "refused a request with a wrong Authkey"},
      {{{"authkey", "wrong-key"}}, R"({"to":"1","message":"wrong"})", 401, "",
       "refused a request with a wrong Authkey"},
      {{{"authkey", "right-key"}}, R"({"message":"Hi","to":"123"})", 200,
       R"({"a":"SUCCESSFUL","id":"1"})", "dev gateway: SMS to 123: Hi\n"},
      {{{"Authkey", "right-key"}}, R"({"sms":[{"to":"5"}]})", 200, R"({"a":"SUCCESSFUL","id":"2"})",
       "dev gateway: SMS body: {\"sms\":[{\"to\":\"5\"}]}\n"},
      {{{"authkey", "Right-Key"}}, "null", 401, "", "refused a request with a wrong Authkey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply reply = post(port, "/api/v2/sendsms", c.body, c.headers);
    EXPECT_EQ(reply.status, c.status);
    // An empty string ends at its first character, which skips the comparison for the refused
    // cases.
    if (*c.reply) {
      EXPECT_EQ(reply.body, c.reply);
    }
    // Three cases expect the same refusal line, so the count at the end has to show that each
    // request printed its own.
    EXPECT_TRUE(gateway.WaitForOutput(c.printed, 5s)) << gateway.Output();
  }

  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(10s), 0);
  EXPECT_TRUE(gateway.WaitForOutput("dev gateway: stopped\n", 5s));
  // One line per request, refused ones included.
  const std::string out = gateway.Output();
  // Five requests plus the "listening" and "stopped" lines make 7. The wait for "stopped" above
  // makes sure the output is complete.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), std::ssize(cases) + 2) << out;
}

}  // namespace
