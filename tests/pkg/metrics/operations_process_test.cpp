// The operations endpoint of the real service binary: off by default, refused settings,
// the metrics as deliveries succeed, fail or are refused over REST and Kafka, the text
// format as promtool reads it, and readiness before the assignment, after it and while the
// service shuts down. Peers: an SMS gateway stand-in, librdkafka's mock cluster, a closed
// SMTP port, and raw HTTP/1.1 clients over TCP and the Unix socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/consumers/kafka_fixture.hpp"
#include "support/gateway_stub.hpp"
#include "support/test_certs.hpp"
#include "service_process.hpp"
#include "test_client.hpp"

namespace tidewell::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using consumers::testing::MockKafka;
using consumers::testing::WaitFor;

#if defined(__SANITIZE_THREAD__)
// A constant rather than more preprocessor branches: the tests below test it at run time, so both
// variants of their code are compiled.
constexpr bool kRdkafkaUnusable = true;  // librdkafka's threads are invisible to TSan
#else
constexpr bool kRdkafkaUnusable = false;
#endif

// Binds port 0 so that the system picks an unused port, and reads the number while the acceptor is
// open. The acceptor is destroyed on return, which leaves nothing of this process listening there.
unsigned short closedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Builds a request by hand. The content headers are added only when there is a JSON body, and its
// length is counted in bytes; without a body the request ends at the blank line.
std::string request(const std::string& method, const std::string& target,
                    const std::optional<std::string>& json = std::nullopt) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
  if (json)
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(json->size()) +
         "\r\n";
  return r + "\r\n" + json.value_or("");
}

// Takes the client by value, so the connection lasts no longer than the call. A failed connect or
// send yields a default Reply instead of stopping the test, which lets the polling loops try
// again.
Reply exchange(RawClient client, const std::string& method, const std::string& target,
               const std::optional<std::string>& json = std::nullopt) {
  if (!client.Connected() || !client.Send(request(method, target, json))) return {};
  // A HEAD reply may announce a length without sending a body, so the reader is told when not to
  // wait for one.
  return ParseReply(client.ReadResponse(20s, method == "HEAD"));
}

// Opens a new TCP connection for the single request.
Reply call(int port, const std::string& method, const std::string& target,
           const std::optional<std::string>& json = std::nullopt) {
  return exchange(RawClient::Tcp(port), method, target, json);
}

// Joins the strings without escaping them, so the arguments must not hold quotes, backslashes or
// control characters.
std::string notification(const std::string& recipient, const std::string& message) {
  return R"({"recipient":")" + recipient + R"(","message":")" + message + R"("})";
}

// Sample lines of an exposition, keyed by name and labels as written.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space, since a quoted label value may contain spaces itself. This relies
    // on sample lines that end with the value and carry no timestamp.
    auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Returns -1 for an absent key, so an expected 0 also proves that the series is exported.
double sample(const std::map<std::string, double>& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? -1 : it->second;
}

// Takes a fresh snapshot. Checks that must agree with one another should share one returned map
// rather than scrape twice.
std::map<std::string, double> scrape(int port) {
  return samples(call(port, "GET", "/metrics").body);
}

// TCP ports the process listens on (from /proc: its socket inodes in LISTEN state).
std::set<int> listeningPorts(int pid) {
  // Works in two steps: collect the socket inodes behind the process's descriptors, then look them
  // up in the kernel's TCP tables, which list sockets by inode and not by process.
  std::set<std::string> inodes;
  // Errors go into the code instead of being thrown, as a descriptor can disappear while the
  // directory is read. If the directory cannot be opened, the loop does not run and the result is
  // empty.
  std::error_code ec;
  for (auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(fd.path(), ec).string();
    // A link reads like "socket:[12345]": the prefix takes 8 characters and the bracket one more,
    // so 14 - 9 = 5 characters remain, "12345".
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  // IPv6 sockets are listed in a table of their own, so both must be read.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // Skips the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // The inode is the tenth column; the fields before it are read only to reach it.
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // State 0A is LISTEN. The port follows the last colon of the local address in hexadecimal:
      // "0100007F:24F8" gives 0x24F8 = 9464.
      if (state == "0A" && inodes.contains(inode))
        ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// Port 0 lets the system choose, so the tests do not collide on a fixed number; they ask the
// Service for the port it got.
const std::vector<std::string> kHttpOnLoopback = {"--scheme=http", "--host=127.0.0.1", "--port=0"};

TEST(OperationsEndpoint, OffByDefaultNothingOpened) {
  TempDir dir;
  Service service(dir, {"KAFKA_ENABLED=false"}, kHttpOnLoopback);
  const int api = service.Port("Tidewell");
  ASSERT_GT(api, 0) << service.Child().Stderr();
  // Comparing whole sets also catches a listener that was opened without being logged.
  EXPECT_EQ(listeningPorts(service.Child().Pid()), std::set<int>{api});
  EXPECT_EQ(service.Child().Stderr().find("metrics"), std::string::npos);
  // A clean stop on SIGTERM, with exit status 0, is part of what is tested.
  service.Child().Signal(SIGTERM);
  EXPECT_EQ(service.Child().Wait(20s), 0);
}

TEST(OperationsEndpoint, RefusedSettingsStopTheStart) {
  boost::asio::io_context io;
  // Kept open until the test ends, so that the last case below meets an address already in use.
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string busyAddress = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
  struct Case {
    std::string value;
    std::string message;
  };
  // The cases cover text that cannot be parsed, a port out of range or empty, IPv6 hosts with
  // missing or unclosed brackets, a name that does not resolve and a port already taken. In the
  // first message the raw string keeps the backslashes, because the quotes appear escaped in the
  // log.
  const Case cases[] = {
      {"nonsense", R"(invalid metrics.listen \"nonsense\": want host:port)"},
      {"127.0.0.1:99999", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:", "the port must be a number from 0 to 65535"},
      {"::1:9464", "an IPv6 host must be written in brackets"},
      {"[::1:9464", "unclosed [ in the host"},
      {"no-such-host.invalid:9464", "metrics.listen: listen tcp no-such-host.invalid:9464"},
      {busyAddress, "metrics.listen: listen tcp " + busyAddress},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Service service(dir, {"KAFKA_ENABLED=false", "METRICS_LISTEN=" + c.value}, kHttpOnLoopback);
    // Waiting for the exit first means the log read below comes from a finished process.
    EXPECT_EQ(service.Child().Wait(20s), 1) << c.value << "\n" << service.Child().Stderr();
    const std::string err = service.Child().Stderr();
    EXPECT_NE(err.find("level=fatal"), std::string::npos) << c.value << "\n" << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.value << "\n" << err;
    // A refused setting must stop the start before any listener is announced, not merely log an
    // error beside a running API.
    EXPECT_EQ(err.find("Serving"), std::string::npos) << c.value << "\n" << err;
  }
  // The setting is read when the listeners open, so a help request is still answered.
  TempDir dir;
  Service help(dir, {"KAFKA_ENABLED=false", "METRICS_LISTEN=nonsense"}, {"--help"});
  EXPECT_EQ(help.Child().Wait(20s), 0);
}

// The assignment shows at once: right after the first message has been delivered and
// committed, the gauge counts the partition and the service is ready, one at a time and
// with concurrent deliveries alike.
TEST(OperationsEndpoint, AssignmentShowsAsSoonAsItChanges) {
  if (kRdkafkaUnusable) GTEST_SKIP() << "librdkafka threads are invisible to ThreadSanitizer";
  // Each setting gets its own cluster, gateway and service, so the committed offset and the gauge
  // start afresh.
  for (const char* inFlight : {"1", "4"}) {
    SCOPED_TRACE(std::string("in flight ") + inFlight);
    MockKafka kafka;
    kafka.CreateTopic("notify");
    GatewayStub gateway;
    gateway.SetReply(StubReply{.status = 200, .body = R"({"a":"SUCCESSFUL"})"});
    TempDir dir;
    Service service(dir,
                    {"METRICS_LISTEN=127.0.0.1:0", "KAFKA_BOOTSTRAP_SERVERS=" + kafka.Bootstraps(),
                     std::string("KAFKA_MAX_IN_FLIGHT=") + inFlight, "ENABLE_SMS=true",
                     "SMS_URL=" + gateway.Url("/sms"), "SMS_AUTH_KEY=k",
                     R"(SMS_REQUEST_TEMPLATE={"to":"{{.to}}","message":"{{.message}}"})"},
                    kHttpOnLoopback);
    const int ops = service.Port("metrics");
    ASSERT_GT(ops, 0) << service.Child().Stderr();
    kafka.Produce("notify", notification("tel:5550001", "first"));
    // The commit is the signal to look: the partition must have been assigned for the message to
    // get this far.
    ASSERT_TRUE(WaitFor([&] { return kafka.Committed("notify") == 1; }, 30s));
    // Asked once, without polling: a gauge or a readiness that caught up only later would pass a
    // wait and hide the delay this test is about.
    Reply ready = call(ops, "GET", "/readyz");
    EXPECT_EQ(ready.status, 200) << ready.body;
    EXPECT_EQ(sample(scrape(ops), "tidewell_kafka_assigned_partitions"), 1);
    service.Child().Signal(SIGTERM);
    EXPECT_EQ(service.Child().Wait(20s), 0);
  }
}

// Produces one message to the topic and waits (bounded) for the broker's acknowledgement.
bool produce(const std::string& brokers, const std::string& topic, const std::string& value) {
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), errstr, sizeof errstr);
  // On success the producer owns the configuration, so it is not destroyed separately below.
  rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (producer == nullptr) return false;
  // With the copy flag librdkafka takes its own copy of the payload, so the const_cast leads to no
  // write and the string may go away after the call. A result of 0 means queued, not yet sent.
  bool sent = rd_kafka_producev(producer, RD_KAFKA_V_TOPIC(topic.c_str()),
                                RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                                RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END) == 0;
  // Flushing serves the queue for up to 20 s and gives 0 once nothing is outstanding. It is
  // skipped when queueing already failed.
  sent = sent && rd_kafka_flush(producer, 20000) == 0;
  rd_kafka_destroy(producer);
  return sent;
}

// The development Kafka killed and started again on the same port under a running service:
// while it is down the service is not ready, and once it is back the intake makes a new
// consumer (logged once) and delivers what was produced since. Nothing is delivered twice.
TEST(OperationsEndpoint, IntakeRecoversAfterABrokerRestart) {
  if (kRdkafkaUnusable) GTEST_SKIP() << "librdkafka threads are invisible to ThreadSanitizer";
  // The port is chosen up front instead of by the broker, because the second broker must come back
  // at the address the service was configured with.
  const std::string port = std::to_string(closedPort());
  const std::string brokers = "127.0.0.1:" + port;
  // Held by a pointer so that the test can end this process in the middle and put another in its
  // place.
  auto devKafka = std::make_unique<ChildProcess>(std::vector<std::string>{TIDEWELL_DEV_KAFKA, port});
  ASSERT_TRUE(devKafka->WaitForStderr("development Kafka: topic", 20s)) << devKafka->Stderr();
  GatewayStub gateway;
  gateway.SetReply(StubReply{.status = 200, .body = R"({"a":"SUCCESSFUL"})"});
  TempDir dir;
  Service service(dir,
                  {"METRICS_LISTEN=127.0.0.1:0", "KAFKA_BOOTSTRAP_SERVERS=" + brokers,
                   "KAFKA_RECOVER_AFTER=5s", "ENABLE_SMS=true", "SMS_URL=" + gateway.Url("/sms"),
                   "SMS_AUTH_KEY=k",
                   R"(SMS_REQUEST_TEMPLATE={"to":"{{.to}}","message":"{{.message}}"})"},
                  kHttpOnLoopback);
  const int ops = service.Port("metrics");
  ASSERT_GT(ops, 0) << service.Child().Stderr();
  ASSERT_TRUE(produce(brokers, "notify", notification("tel:5550001", "before")));
  // Waits for the commit, not just the delivery: killed before it, the first message could be
  // delivered again and upset the count of two below.
  ASSERT_TRUE(WaitFor(
      [&] {
        return sample(scrape(ops), R"(tidewell_kafka_messages_total{outcome="committed"})") == 1;
      },
      30s))
      << service.Child().Stderr();
  // Lives outside the polling lambdas so that a failed wait can print the last reply.
  Reply ready;
  EXPECT_TRUE(WaitFor([&] { return (ready = call(ops, "GET", "/readyz")).status == 200; }, 10s))
      << ready.body;

  devKafka.reset();  // killed
  // Searches for the line instead of comparing the whole body, since other unmet conditions may be
  // listed with it.
  EXPECT_TRUE(WaitFor(
      [&] {
        ready = call(ops, "GET", "/readyz");
        return ready.status == 503 &&
               ready.body.find("kafka: brokers unreachable\n") != std::string::npos;
      },
      15s))
      << ready.status << " " << ready.body;

  devKafka = std::make_unique<ChildProcess>(std::vector<std::string>{TIDEWELL_DEV_KAFKA, port});
  ASSERT_TRUE(devKafka->WaitForStderr("development Kafka: topic", 20s)) << devKafka->Stderr();
  // Produced by a separate client once the new broker is up, so its arrival at the gateway proves
  // that the service is consuming again.
  ASSERT_TRUE(produce(brokers, "notify", notification("tel:5550002", "after")));
  // Two requests in total: "before" and "after". The long limit leaves room for the 5 s without a
  // group, the new consumer and its joining.
  EXPECT_TRUE(gateway.WaitForRequests(2, 90s)) << service.Child().Stderr();
  EXPECT_TRUE(WaitFor([&] { return (ready = call(ops, "GET", "/readyz")).status == 200; }, 30s))
      << ready.body;
  std::this_thread::sleep_for(1s);  // time for a repeated delivery to show
  // A second delivery of either message would make this 3.
  EXPECT_EQ(gateway.RequestCount(), 2u);
  const std::string err = service.Child().Stderr();
  // The 5s in the text is the KAFKA_RECOVER_AFTER value set above; change them together.
  const std::string recreated =
      "No Kafka assignment or group coordinator for 5s: creating the consumer anew";
  EXPECT_NE(err.find(recreated), std::string::npos) << err;
  service.Child().Signal(SIGTERM);
  EXPECT_EQ(service.Child().Wait(30s), 0);
}

TEST(OperationsEndpoint, ProbesAndPaths) {
  TempDir dir;
  // Kafka enabled, but its only broker is a closed port: never an assignment. Under
  // ThreadSanitizer the intake stays off (librdkafka's threads crash there): ready at once.
  std::vector<std::string> env{"METRICS_LISTEN=127.0.0.1:0"};
  if (kRdkafkaUnusable)
    env.push_back("KAFKA_ENABLED=false");
  else
    env.push_back("KAFKA_BOOTSTRAP_SERVERS=127.0.0.1:" + std::to_string(closedPort()));
  Service service(dir, env, kHttpOnLoopback);
  const int ops = service.Port("metrics");
  ASSERT_GT(ops, 0) << service.Child().Stderr();
  // Once a statistics round has shown the broker unreachable, both conditions are listed.
  const std::string unready = "kafka: no assignment\nkafka: brokers unreachable\n";
  Reply ready;
  EXPECT_TRUE(WaitFor(
      [&] {
        // Compares the whole body, so a reply that lists only one of the two conditions keeps the
        // loop going.
        ready = call(ops, "GET", "/readyz");
        return ready.body == (kRdkafkaUnusable ? "ok\n" : unready);
      },
      10s))
      << ready.body;
  // Checks the status of the same reply whose body ended the wait, so the two belong together.
  EXPECT_EQ(ready.status, kRdkafkaUnusable ? 200 : 503);

  struct Case {
    std::string method, target;
    int status;
    std::string body;  // exact; "*" for anything
  };
  // The query string is ignored when matching, but a trailing slash makes another path. A wrong
  // method on a known path gives 405, and the API's own path is unknown at this endpoint.
  const Case cases[] = {
      {"GET", "/livez", 200, "ok\n"},
      {"GET", "/livez?verbose", 200, "ok\n"},
      {"HEAD", "/livez", 200, ""},
      {"POST", "/livez", 405, "405 method not allowed\n"},
      {"DELETE", "/metrics", 405, "405 method not allowed\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/metrics/", 404, "404 page not found\n"},
      {"GET", "/tidewell/v1/notification", 404, "404 page not found\n"},
      {"GET", "/metrics", 200, "*"},
  };
  for (const auto& c : cases) {
    Reply r = call(ops, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
    // HTTP requires a 405 to name the permitted methods.
    if (c.status == 405) {
      EXPECT_NE(r.head.find("\r\nAllow: GET, HEAD"), std::string::npos);
    }
  }
  service.Child().Signal(SIGTERM);
  EXPECT_EQ(service.Child().Wait(20s), 0);

  // Without the queue intake nothing but the listeners counts.
  TempDir other;
  Service noKafka(other, {"METRICS_LISTEN=127.0.0.1:0", "KAFKA_ENABLED=false"}, kHttpOnLoopback);
  const int noKafkaOps = noKafka.Port("metrics");
  ASSERT_GT(noKafkaOps, 0);
  // A single request without polling: with no group to join, readiness does not have to be waited
  // for.
  ready = call(noKafkaOps, "GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ok\n");
  noKafka.Child().Signal(SIGTERM);
  EXPECT_EQ(noKafka.Child().Wait(20s), 0);
}

TEST(OperationsEndpoint, MetricsFollowDeliveriesAndReadinessFollowsTheService) {
  if (kRdkafkaUnusable) GTEST_SKIP() << "librdkafka threads are invisible to ThreadSanitizer";
  MockKafka kafka;
  kafka.CreateTopic("notify");
  GatewayStub gateway;
  // The recipient's number selects the behaviour: 5550002 gets a 500, 5550003 a success after 3 s,
  // and other numbers an immediate success. The bodies sent below pick their outcome this way.
  gateway.SetHandler([](const RecordedRequest& r) {
    if (r.body.find("5550002") != std::string::npos)
      return StubReply{.status = 500, .body = "down"};
    if (r.body.find("5550003") != std::string::npos)
      return StubReply{.status = 200, .body = "{}", .delay = 3000ms};
    return StubReply{.status = 200, .body = R"({"type":"success"})"};
  });
  TempDir dir;
  const std::string socket = dir.Path("tw.sock");
  // One service with the three API listeners, both channels and the intake, so that a single
  // scrape can tell their labels apart. The SMTP port is closed, which makes each email below
  // fail.
  Service service(
      dir,
      {"METRICS_LISTEN=127.0.0.1:0", "KAFKA_BOOTSTRAP_SERVERS=" + kafka.Bootstraps(),
       "ENABLE_SMS=true", "SMS_URL=" + gateway.Url("/api/v2/sendsms"), "SMS_AUTH_KEY=s3cr3t-key",
       R"(SMS_REQUEST_TEMPLATE={"to":"{{.to}}","message":"{{.message}}"})", "ENABLE_EMAIL=true",
       "SMTP_HOST=127.0.0.1", "SMTP_PORT=" + std::to_string(closedPort()),
       "SENDER_EMAIL=me@example.com", "SENDER_PASSWORD=pw-secret"},
      {"--scheme=http", "--scheme=unix", "--scheme=https", "--host=127.0.0.1", "--port=0",
       "--socket-path=" + socket, "--tls-certificate=" + Certs().serverPem,
       "--tls-key=" + Certs().serverKey});
  const int ops = service.Port("metrics");
  const int api = service.Port("Tidewell");
  // The HTTPS port is taken from the log line by its scheme, as the plain HTTP listener is
  // announced under the same name.
  int tls = 0;
  {
    std::smatch m;
    std::string err = service.Child().Stderr();
    if (std::regex_search(err, m, std::regex("Serving Tidewell at https://127\\.0\\.0\\.1:(\\d+)")))
      tls = std::stoi(m[1]);
  }
  ASSERT_GT(tls, 0) << service.Child().Stderr();
  ASSERT_GT(ops, 0) << service.Child().Stderr();
  ASSERT_GT(api, 0) << service.Child().Stderr();

  // Ready once the group has assigned the topic's partition.
  Reply ready;
  // Waiting for the assignment here also keeps its duration out of the later limits for the Kafka
  // messages.
  EXPECT_TRUE(WaitFor([&] { return (ready = call(ops, "GET", "/readyz")).status == 200; }, 30s))
      << ready.status << " " << ready.body;
  EXPECT_EQ(ready.body, "ok\n");

  // REST: delivered, failed (gateway and SMTP), refused by the handler and by binding.
  EXPECT_EQ(
      call(api, "POST", "/tidewell/v1/notification", notification("tel:5550001", "one")).status,
      200);
  EXPECT_EQ(
      call(api, "POST", "/tidewell/v1/notification", notification("tel:5550002", "two")).status,
      400);
  EXPECT_EQ(call(api, "POST", "/tidewell/v1/notification",
                 notification("mailto:ann@example.org", "three"))
                .status,
            400);
  // A recipient without a known scheme selects no channel, so this refusal is counted under
  // channel="none".
  EXPECT_EQ(call(api, "POST", "/tidewell/v1/notification", notification("nobody", "four")).status,
            400);
  // The missing message is refused during binding, before a channel is known. With the request
  // above and the 415 below it makes the 3 invalid REST notifications expected later.
  EXPECT_EQ(call(api, "POST", "/tidewell/v1/notification", R"({"recipient":"tel:5550001"})").status,
            422);
  RawClient plainText = RawClient::Tcp(api);
  ASSERT_TRUE(plainText.Send(
      "POST /tidewell/v1/notification HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\n"
      "Content-Length: 2\r\n\r\nhi"));
  EXPECT_EQ(ParseReply(plainText.ReadResponse(10s)).status, 415);
  // An unknown path counts as an HTTP request but not as a notification.
  EXPECT_EQ(call(api, "GET", "/tidewell/v1/nosuch").status, 404);
  EXPECT_EQ(exchange(RawClient::Unix(socket), "POST", "/tidewell/v1/notification",
                     notification("tel:5550001", "five"))
                .status,
            200);

  // HTTPS, once over HTTP/1.1 and once over HTTP/2.
  for (const char* version : {"--http1.1", "--http2"}) {
    // curl drops the body and prints just the status and the protocol version. Both options begin
    // with "--http", so index 6 of the option is its version digit: '2' expects "200 2" and '1'
    // expects "200 1.1".
    ProcessResult r =
        RunProcess({"curl", "-sS", "--max-time", "10", version, "--cacert", Certs().caPem, "-o",
                    "/dev/null", "-w", "%{http_code} %{http_version}", "-H",
                    "Content-Type: application/json", "-d", notification("tel:5550001", "tls"),
                    "https://127.0.0.1:" + std::to_string(tls) + "/tidewell/v1/notification"},
                   20s);
    EXPECT_EQ(r.out, std::string("200 ") + (version[6] == '2' ? "2" : "1.1")) << r.err;
  }

  // Kafka: delivered, not JSON, failed, no message.
  kafka.Produce("notify", notification("tel:5550001", "six"));
  // The four messages end differently, yet each must be committed, or a bad one would hold up the
  // partition. The last has a valid recipient and no message, so it is invalid under
  // channel="sms", unlike its REST twin.
  kafka.Produce("notify", "hello");
  kafka.Produce("notify", notification("mailto:bob@example.org", "seven"));
  kafka.Produce("notify", R"({"recipient":"tel:5550001"})");
  std::map<std::string, double> s;
  // Reads the map filled by the latest scrape, captured by reference. A lag not yet exported gives
  // -1 and so does not pass for 0.
  const auto lagged = [&] { return sample(s, R"(tidewell_kafka_consumer_lag{partition="0"})"); };
  // Waits for the lag as well as the commits, since the lag comes from librdkafka's periodic
  // statistics and may trail behind them.
  EXPECT_TRUE(WaitFor(
      [&] {
        s = scrape(ops);
        return sample(s, R"(tidewell_kafka_messages_total{outcome="committed"})") == 4 &&
               lagged() == 0;
      },
      20s))
      << call(ops, "GET", "/metrics").body;

  // The counts follow from the requests above. For SMS over REST, "one", "five" and the two over
  // TLS give 4 delivered, and "two" gives 1 failed; with "six" from Kafka that makes 6 durations.
  // The readiness polls and scrapes are not in the HTTP series: code 200 on listener http stays at
  // 1.
  const std::map<std::string, double> expected = {
      {R"(tidewell_notifications_total{channel="sms",outcome="delivered",source="rest"})", 4},
      {R"(tidewell_notifications_total{channel="sms",outcome="failed",source="rest"})", 1},
      {R"(tidewell_notifications_total{channel="email",outcome="failed",source="rest"})", 1},
      {R"(tidewell_notifications_total{channel="email",outcome="delivered",source="rest"})", 0},
      {R"(tidewell_notifications_total{channel="none",outcome="invalid",source="rest"})", 3},
      {R"(tidewell_notifications_total{channel="sms",outcome="delivered",source="kafka"})", 1},
      {R"(tidewell_notifications_total{channel="sms",outcome="invalid",source="kafka"})", 1},
      {R"(tidewell_notifications_total{channel="email",outcome="failed",source="kafka"})", 1},
      {R"(tidewell_notifications_total{channel="none",outcome="invalid",source="kafka"})", 1},
      {R"(tidewell_delivery_duration_seconds_count{channel="sms"})", 6},
      {R"(tidewell_delivery_duration_seconds_bucket{channel="sms",le="+Inf"})", 6},
      {R"(tidewell_delivery_duration_seconds_count{channel="email"})", 2},
      {R"(tidewell_deliveries_in_flight{channel="sms"})", 0},
      {R"(tidewell_deliveries_in_flight{channel="email"})", 0},
      {R"(tidewell_delivery_retries_total{channel="sms"})", 0},
      {R"(tidewell_http_requests_total{code="200",listener="http",proto="1.1"})", 1},
      {R"(tidewell_http_requests_total{code="400",listener="http",proto="1.1"})", 3},
      {R"(tidewell_http_requests_total{code="422",listener="http",proto="1.1"})", 1},
      {R"(tidewell_http_requests_total{code="404",listener="http",proto="1.1"})", 1},
      {R"(tidewell_http_requests_total{code="415",listener="http",proto="1.1"})", 1},
      {R"(tidewell_http_requests_total{code="200",listener="unix",proto="1.1"})", 1},
      {R"(tidewell_http_requests_total{code="200",listener="https",proto="1.1"})", 1},
      {R"(tidewell_http_requests_total{code="200",listener="https",proto="2"})", 1},
      {R"(tidewell_kafka_messages_total{outcome="commit_failed"})", 0},
      {R"(tidewell_kafka_assigned_partitions)", 1},
      {R"(tidewell_build_info{version=")" TIDEWELL_VERSION R"("})", 1},
  };
  // Entries of 0 demand that the series is present, because a missing one reads as -1.
  for (const auto& [key, value] : expected) EXPECT_EQ(sample(s, key), value) << key;
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_start_time_seconds"})
    EXPECT_GT(sample(s, name), 0) << name;
  // The start time is in seconds since the Unix epoch. The tolerance of 120 s covers the run so
  // far and still catches a wrong unit or clock base.
  EXPECT_NEAR(
      sample(s, "process_start_time_seconds"),
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
      120);

  // A slow delivery over Kafka is in flight while it lasts, and lands in its bucket.
  kafka.Produce("notify", notification("tel:5550003", "slow"));
  // A second message after the slow one: the commits must reach 4 + 2 = 6 and the lag return to 0
  // once both are through.
  kafka.Produce("notify", notification("tel:5550001", "behind"));
  // The gateway's 3 s delay keeps the gauge at 1 long enough for the polling to see it.
  EXPECT_TRUE(WaitFor(
      [&] { return sample(scrape(ops), R"(tidewell_deliveries_in_flight{channel="sms"})") == 1; }));
  EXPECT_TRUE(WaitFor([&] {
    s = scrape(ops);
    return sample(s, R"(tidewell_kafka_messages_total{outcome="committed"})") == 6 && lagged() == 0;
  }));
  // With 8 SMS deliveries by now, 7 must lie in the cumulative 2.5 s bucket, as only the 3 s one
  // exceeds it.
  EXPECT_EQ(sample(s, R"(tidewell_delivery_duration_seconds_bucket{channel="sms",le="2.5"})"),
            sample(s, R"(tidewell_delivery_duration_seconds_count{channel="sms"})") - 1)
      << "the slow delivery lies above 2.5 s";

  // An idle keep-alive connection on each API listener shows as open.
  RawClient idleTcp = RawClient::Tcp(api);
  RawClient idleUnix = RawClient::Unix(socket);
  // A complete exchange comes first, so the server has surely accepted the connection before the
  // gauge is read. The clients stay in scope and keep it open.
  ASSERT_TRUE(idleTcp.Send(request("GET", "/tidewell/v1/notification")));
  ASSERT_TRUE(idleUnix.Send(request("GET", "/tidewell/v1/notification")));
  EXPECT_EQ(ParseReply(idleTcp.ReadResponse(10s)).status, 200);
  EXPECT_EQ(ParseReply(idleUnix.ReadResponse(10s)).status, 200);
  // One exposition serves the gauges, the header, the search for leaked text and promtool, so they
  // judge the same output.
  Reply exposition = call(ops, "GET", "/metrics");
  s = samples(exposition.body);
  // At least 1, not exactly 1: an earlier client on this listener is still in scope too.
  EXPECT_GE(sample(s, R"(tidewell_http_connections_open{listener="http"})"), 1);
  EXPECT_GE(sample(s, R"(tidewell_http_connections_open{listener="unix"})"), 1);
  EXPECT_NE(exposition.head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << exposition.head;

  // Nothing a request carried reaches a label: no number, address, text, secret or path.
  for (const char* secret : {"5550001", "example.org", "s3cr3t-key", "pw-secret", "\"one\"",
                             "/tidewell", "nosuch", "hello"})
    EXPECT_EQ(exposition.body.find(secret), std::string::npos) << secret;

  // The exposition is handed to promtool as its input; a non-zero status means it found a problem
  // in the format or the naming.
  ProcessResult lint = RunProcess({"promtool", "check", "metrics"}, 20s, exposition.body);
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;

  // A delivery in progress, then the shutdown: not ready from its first moment, while the
  // API's listeners drain; the operations endpoint closes after them.
  RawClient slow = RawClient::Tcp(api);
  ASSERT_TRUE(
      slow.Send(request("POST", "/tidewell/v1/notification", notification("tel:5550003", "slow"))));
  // The signal must not be sent before the delivery has begun, or there would be nothing for the
  // shutdown to drain.
  ASSERT_TRUE(WaitFor(
      [&] { return sample(scrape(ops), R"(tidewell_deliveries_in_flight{channel="sms"})") == 1; }));
  service.Child().Signal(SIGTERM);
  // The three servers stop side by side, so their listeners close in any order; not ready
  // from the moment the signal is taken, then each listener is listed once it has closed
  // (and the intake, once it has left the group, adds its own line).
  const std::string allClosed =
      "shutting down\nlistener unix: not serving\nlistener http: not serving\n"
      "listener https: not serving\n";
  // The first flag latches once the shutdown has shown; the second records a 200 seen after that.
  // Checking only the last reply would miss a brief return to ready.
  bool stopping = false, readyAgain = false;  // once unready, it stays so
  EXPECT_TRUE(WaitFor(
      [&] {
        ready = call(ops, "GET", "/readyz");
        if (ready.status == 200 && stopping) readyAgain = true;
        if (ready.body.starts_with("shutting down\n")) stopping = true;
        // Compares only the beginning, because the intake's own line may already follow. The 5 s
        // limit must exceed the 3 s delivery that the http listener still has to finish.
        return ready.body.starts_with(allClosed);
      },
      5s))
      << ready.status << " " << ready.body;
  EXPECT_EQ(ready.status, 503);
  EXPECT_FALSE(readyAgain);
  // The request accepted before the signal is still answered with its real result.
  EXPECT_EQ(ParseReply(slow.ReadResponse(10s)).status, 200);
  EXPECT_EQ(service.Child().Wait(20s), 0);
  // Read after the process has exited, so the closing lines are in it.
  const std::string err = service.Child().Stderr();
  EXPECT_NE(err.find("Stopped serving metrics at http://127.0.0.1:" + std::to_string(ops) + "\n"),
            std::string::npos)
      << err;
  // Compares positions in the log: the API must report its stop first. If its line were missing,
  // find would give npos, the largest value, and the check would fail.
  EXPECT_LT(err.find("Stopped serving Tidewell at http://"), err.find("Stopped serving metrics"))
      << err;
}

}  // namespace
}  // namespace tidewell::testing
