// A development Kafka on this machine: librdkafka's mock cluster with one broker and the
// topic "notify" (one partition unless --partitions says more), reachable at 127.0.0.1:PORT
// (default 9092).
//
// The mock broker listens on a port of its own choosing, so PORT is a forwarder to it;
// clients bootstrap there and then talk to the broker address the metadata names (also on
// 127.0.0.1). Prints the bootstrap address on standard output and runs until SIGINT or
// SIGTERM. When KAFKA_DEAD_LETTER_TOPIC names a topic (as it does for the service), that
// topic is created too, with one partition, so that its dead letters can be read at once.
//
//   tidewell-dev-kafka [PORT] [--partitions N]      PORT 0 picks a free one
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <string_view>

#include "platform/runtime/io_pool.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr const char* kTopic = "notify";

// Copies one direction until either side closes.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  char buffer[16384];
  for (;;) {
    auto [readError, n] = co_await from.async_read_some(asio::buffer(buffer), kNoThrow);
    if (readError) break;
    auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer, n), kNoThrow);
    if (writeError) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> forward(tcp::socket client, tcp::endpoint broker) {
  tcp::socket upstream(client.get_executor());
  auto [error] = co_await upstream.async_connect(broker, kNoThrow);
  if (error) co_return;
  co_await (pump(client, upstream) && pump(upstream, client));
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, tcp::endpoint broker) {
  for (;;) {
    auto [error, client] = co_await acceptor.async_accept(kNoThrow);
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), forward(std::move(client), broker), asio::detached);
  }
}

// "host:port" of the first broker in a bootstrap list.
bool firstBroker(std::string_view list, tcp::endpoint& out) {
  list = list.substr(0, list.find(','));
  auto colon = list.rfind(':');
  if (colon == std::string_view::npos) return false;
  unsigned short port = 0;
  auto digits = list.substr(colon + 1);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc{}) {
    return false;
  }
  boost::system::error_code error;
  auto address = asio::ip::make_address(std::string(list.substr(0, colon)), error);
  if (error) return false;
  out = tcp::endpoint(address, port);
  return true;
}

}  // namespace

namespace {

// Reads the whole decimal number; false for anything else.
template <class Number>
bool parseNumber(std::string_view text, Number& out) {
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc{} && stop == end;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 9092;
  int partitions = 1;
  bool portSeen = false;
  bool usable = true;
  for (int i = 1; i < argc && usable; ++i) {
    std::string_view word = argv[i];
    if (word == "--partitions" && i + 1 < argc) {
      usable = parseNumber(argv[++i], partitions) && partitions >= 1;
    } else if (word.starts_with("--partitions=")) {
      usable = parseNumber(word.substr(13), partitions) && partitions >= 1;
    } else if (!portSeen) {
      portSeen = true;
      usable = parseNumber(word, port);
    } else {
      usable = false;
    }
  }
  if (!usable) {
    std::fprintf(stderr, "usage: %s [PORT] [--partitions N]\n", argv[0]);
    return 1;
  }

  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (rd_kafka_conf_set(conf, "test.mock.num.brokers", "1", errstr, sizeof errstr) !=
      RD_KAFKA_CONF_OK) {
    std::fprintf(stderr, "%s\n", errstr);
    return 1;
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    std::fprintf(stderr, "%s\n", errstr);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_handle_mock_cluster(rk);
  if (!cluster) {
    std::fprintf(stderr, "the mock cluster did not start\n");
    return 1;
  }
  if (rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster, kTopic, partitions, 1)) {
    std::fprintf(stderr, "cannot create topic %s: %s\n", kTopic, rd_kafka_err2str(err));
    return 1;
  }
  // Without it the mock would create the topic on the first produce, with partitions of its
  // own choosing.
  const char* deadLetterTopic = std::getenv("KAFKA_DEAD_LETTER_TOPIC");
  const bool withDeadLetters = deadLetterTopic != nullptr && *deadLetterTopic != '\0';
  if (withDeadLetters) {
    if (rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster, deadLetterTopic, 1, 1)) {
      std::fprintf(stderr, "cannot create topic %s: %s\n", deadLetterTopic, rd_kafka_err2str(err));
      return 1;
    }
  }
  tcp::endpoint broker;
  const char* bootstraps = rd_kafka_mock_cluster_bootstraps(cluster);
  if (!firstBroker(bootstraps, broker)) {
    std::fprintf(stderr, "unexpected broker address %s\n", bootstraps);
    return 1;
  }

  tcp::acceptor acceptor(tidewell::platform::NextIoContext());
  boost::system::error_code error;
  tcp::endpoint listen(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(listen.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(listen, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", port, error.message().c_str());
    return 1;
  }

  std::printf("127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  std::fprintf(stderr, "development Kafka: topic \"%s\" (%d partition%s), broker at %s\n", kTopic,
               partitions, partitions == 1 ? "" : "s", bootstraps);
  if (withDeadLetters) {
    std::fprintf(stderr, "development Kafka: dead-letter topic \"%s\" (1 partition)\n",
                 deadLetterTopic);
  }

  std::promise<void> stopped;
  asio::signal_set signals(tidewell::platform::NextIoContext(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { stopped.set_value(); });
  asio::co_spawn(acceptor.get_executor(), acceptLoop(acceptor, broker), asio::detached);
  stopped.get_future().wait();

  rd_kafka_destroy(rk);
  return 0;
}
