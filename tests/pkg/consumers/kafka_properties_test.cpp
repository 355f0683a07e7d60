// kafka.properties: which properties the start refuses, and what the allowed ones do on
// the wire, against broker stand-ins on loopback (TLS; ApiVersions, SaslHandshake and
// SaslAuthenticate) and through the whole service.
#include "pkg/consumers/kafka_properties.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/consumers/dead_letters.hpp"
#include "pkg/consumers/intake_harness.hpp"
#include "support/child_process.hpp"
#include "support/test_certs.hpp"

namespace tidewell::consumers::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tidewell::testing::Certs;

const std::string kStandin =
    std::string(TIDEWELL_SOURCE_DIR) + "/tests/pkg/consumers/broker_standin.py";

// The stand-in broker in a child process; its events are lines of its output.
class BrokerStandin {
 public:
  explicit BrokerStandin(std::vector<std::string> args)
      : child_([&] {
          std::vector<std::string> argv = {"/usr/bin/python3", kStandin};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        }()) {
    auto port = child_.WaitForLineAfter("listening on ", 10s);
    if (!port) throw std::runtime_error("stand-in broker did not start: " + child_.Output());
    address_ = "127.0.0.1:" + *port;
  }
  const std::string& Address() const { return address_; }
  bool Saw(std::string_view event, std::chrono::milliseconds timeout = 20s) const {
    return child_.WaitForOutput(event, timeout);
  }
  std::string Output() const { return child_.Output(); }

 private:
  tidewell::testing::ChildProcess child_;
  std::string address_;
};

// Waits (bounded) until one of the lines holds `text`.
bool waitForLine(const Lines& lines, std::string_view text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& line : lines.Snapshot())
      if (line.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line;
  return all;
}

// What the intake takes for granted cannot be set, under its own name or an alias; the
// message names the property as the operator wrote it.
TEST(KafkaProperties, TheIntakesOwnPropertiesAreRefused) {
  struct Case {
    std::string name, value, message;
  };
  const Case cases[] = {
      {"group.id", "other", "Kafka property group.id cannot be set: the queue intake sets it"},
      {"bootstrap.servers", "127.0.0.1:1", "Kafka property bootstrap.servers cannot be set"},
      {"metadata.broker.list", "127.0.0.1:1",
       "Kafka property metadata.broker.list cannot be set (it sets bootstrap.servers)"},
      {"enable.auto.commit", "true", "Kafka property enable.auto.commit cannot be set"},
      // the default value: refused all the same, the intake owns it
      {"enable.auto.offset.store", "true", "Kafka property enable.auto.offset.store cannot"},
      {"auto.offset.reset", "latest", "Kafka property auto.offset.reset cannot be set"},
      {"partition.assignment.strategy", "cooperative-sticky",
       "Kafka property partition.assignment.strategy cannot be set"},
      {"group.instance.id", "a", "Kafka property group.instance.id cannot be set"},
      {"enable.partition.eof", "true", "Kafka property enable.partition.eof cannot be set"},
      {"request.required.acks", "1",
       "Kafka property request.required.acks cannot be set (it sets acks)"},
      {"enable.idempotence", "false", "Kafka property enable.idempotence cannot be set"},
      {"delivery.timeout.ms", "1000",
       "Kafka property delivery.timeout.ms cannot be set (it sets message.timeout.ms)"},
  };
  for (const auto& c : cases) {
    auto checked = CheckProperties({{"security.protocol", "PLAINTEXT"}, {c.name, c.value}});
    ASSERT_FALSE(checked) << c.name;
    EXPECT_NE(checked.error().message.find(c.message), std::string::npos)
        << checked.error().message;
  }
}

// Everything else is librdkafka's to judge, at setting or at creation, in its own words.
TEST(KafkaProperties, LibrdkafkaJudgesTheRest) {
  SKIP_UNDER_THREAD_SANITIZER();  // a created handle starts librdkafka's threads
  struct Case {
    const char* name;
    KafkaProperties properties;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"a secured cluster",
       {{"security.protocol", "SASL_SSL"},
        {"sasl.mechanism", "SCRAM-SHA-512"},
        {"sasl.username", "ann"},
        {"sasl.password", "pw"},
        {"ssl.ca.location", Certs().caPem}},
       ""},
      {"none", {}, ""},
      {"unknown name", {{"sasl.pasword", "pw"}}, "No such configuration property: \"sasl.pasword\""},
      {"bad value",
       {{"security.protocol", "TLS"}},
       "Invalid value \"TLS\" for configuration property \"security.protocol\""},
      {"missing CA file, found at creation",
       {{"security.protocol", "SSL"}, {"ssl.ca.location", "/nonexistent/ca.pem"}},
       "ssl.ca.location"},
  };
  for (const auto& c : cases) {
    auto checked = CheckProperties(c.properties);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << MessageOf(checked);
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_NE(checked.error().message.find(c.message), std::string::npos)
        << c.name << ": " << checked.error().message;
  }
}

// security.protocol=SSL: the intake opens TLS to the broker and verifies its certificate
// against ssl.ca.location; another authority's certificate is refused, and said so.
TEST(KafkaPropertiesOnTheWire, TlsVerifiedAgainstTheConfiguredAuthority) {
  SKIP_UNDER_THREAD_SANITIZER();
  struct Case {
    std::string ca;
    bool trusted;
  };
  for (const Case& c : {Case{Certs().caPem, true}, Case{Certs().otherCaPem, false}}) {
    BrokerStandin broker({"tls", Certs().serverPem, Certs().serverKey});
    IntakeThread intake(broker.Address(), "notify", std::nullopt, 1, [&](IntakeOptions& o) {
      o.properties = {{"security.protocol", "SSL"}, {"ssl.ca.location", c.ca}};
    });
    EXPECT_TRUE(broker.Saw("clienthello")) << broker.Output();
    if (c.trusted) {
      EXPECT_TRUE(broker.Saw("handshake ok")) << broker.Output();
    } else {
      EXPECT_TRUE(waitForLine(intake.out, "certificate verify failed", 20s))
          << joined(intake.out.Snapshot());
      EXPECT_TRUE(broker.Saw("handshake failed")) << broker.Output();
      EXPECT_FALSE(broker.Saw("handshake ok", 0ms));
    }
  }
}

// The dead-letter producer takes the same properties.
TEST(KafkaPropertiesOnTheWire, DeadLetterProducerTakesThemToo) {
  SKIP_UNDER_THREAD_SANITIZER();
  BrokerStandin broker({"tls", Certs().serverPem, Certs().serverKey});
  auto producer = DeadLetterProducer::Create(
      broker.Address(), "notify-dead", 2000,
      {{"security.protocol", "SSL"}, {"ssl.ca.location", Certs().caPem}});
  ASSERT_TRUE(producer);
  const auto until = std::chrono::steady_clock::now() + 20s;
  const bool kept = producer->Keep({std::nullopt, "v", "failed", "notify[0]@1"}, [&] {
    return broker.Saw("handshake ok", 0ms) || std::chrono::steady_clock::now() > until;
  });
  EXPECT_FALSE(kept);  // the stand-in takes no message
  EXPECT_TRUE(broker.Saw("handshake ok", 0ms)) << broker.Output();
}

// SASL settings reach the broker: it is asked for the configured mechanism; with PLAIN the
// credentials arrive, and the broker's refusal is reported without the password.
TEST(KafkaPropertiesOnTheWire, SaslMechanismAndCredentialsReachTheBroker) {
  SKIP_UNDER_THREAD_SANITIZER();
  struct Case {
    std::string mechanism;
    std::string brokerSees;
    std::string intakeSays;
  };
  const Case cases[] = {
      {"SCRAM-SHA-512", "mechanism SCRAM-SHA-512", "SCRAM-SHA-512"},
      {"PLAIN", "plain user=ann password=pw-7d1c", "denied by the stand-in"},
  };
  for (const auto& c : cases) {
    BrokerStandin broker({"sasl"});
    IntakeThread intake(broker.Address(), "notify", std::nullopt, 1, [&](IntakeOptions& o) {
      o.properties = {{"security.protocol", "SASL_PLAINTEXT"},
                      {"sasl.mechanism", c.mechanism},
                      {"sasl.username", "ann"},
                      {"sasl.password", "pw-7d1c"}};
    });
    EXPECT_TRUE(broker.Saw("apiversions v")) << broker.Output();
    EXPECT_TRUE(broker.Saw(c.brokerSees)) << broker.Output();
    EXPECT_TRUE(waitForLine(intake.out, c.intakeSays, 20s)) << joined(intake.out.Snapshot());
    intake.Join();
    EXPECT_EQ(joined(intake.out.Snapshot()).find("pw-7d1c"), std::string::npos);
  }
}

// The service itself: a start with a property it cannot take ends with status 1 and the
// reason; a good one reaches the broker, and the password shows nowhere, not even in the
// configuration dump of debug mode.
class ServiceWithProperties : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNDER_THREAD_SANITIZER();
    std::string pattern = (fs::temp_directory_path() / "tw-kafka-props-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config/application-default.yml")
        << "kafka:\n  properties:\n    security.protocol: SASL_PLAINTEXT\n"
           "    sasl.mechanism: PLAIN\n";
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  tidewell::testing::ChildProcess start(const std::string& bootstraps,
                                        std::map<std::string, std::string> env) {
    env["KAFKA_BOOTSTRAP_SERVERS"] = bootstraps;
    tidewell::testing::ChildProcess::Options options;
    options.setEnvironment = std::move(env);
    options.unsetEnvironment = {"HOST", "PORT", "SETTINGS_ENV"};
    options.workingDirectory = dir_.string();
    return tidewell::testing::ChildProcess(
        {std::string(TIDEWELL_BINARY_DIR) + "/src/cmd/tidewell/tidewell", "--scheme=http",
         "--host=127.0.0.1", "--port=0"},
        options);
  }

  fs::path dir_;
};

TEST_F(ServiceWithProperties, RefusedPropertiesStopTheStart) {
  struct Case {
    std::string variable, value, message;
  };
  const Case cases[] = {
      {"KAFKA_PROPERTY_GROUP_ID", "mine", "Kafka property group.id cannot be set"},
      {"KAFKA_PROPERTY_SASL_MECHANISM", "PLAINISH",
       "Kafka properties refused: Unsupported SASL mechanism: PLAINISH"},
  };
  for (const auto& c : cases) {
    auto service = start("127.0.0.1:1", {{c.variable, c.value}});
    EXPECT_EQ(service.Wait(20s), 1) << service.Output();
    EXPECT_NE(service.Output().find(c.message), std::string::npos) << service.Output();
    EXPECT_EQ(service.Output().find("Serving Tidewell"), std::string::npos);
  }
}

TEST_F(ServiceWithProperties, VariablesReachTheBrokerAndThePasswordShowsNowhere) {
  BrokerStandin broker({"sasl"});
  auto service = start(broker.Address(), {{"KAFKA_PROPERTY_SASL_USERNAME", "ann"},
                                          {"KAFKA_PROPERTY_SASL_PASSWORD", "pw-91be"},
                                          {"SETTINGS_VERBOSE_MODE", "1"}});
  EXPECT_TRUE(broker.Saw("plain user=ann password=pw-91be")) << broker.Output();
  EXPECT_TRUE(service.WaitForOutput("denied by the stand-in", 20s)) << service.Output();
  EXPECT_TRUE(service.WaitForOutput("Serving Tidewell", 20s)) << service.Output();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(30s), 0) << service.Output();
  const std::string output = service.Output();
  EXPECT_NE(output.find("sasl.password: xxxxx"), std::string::npos) << output;
  EXPECT_EQ(output.find("pw-91be"), std::string::npos) << output;
}

}  // namespace
}  // namespace tidewell::consumers::testing
