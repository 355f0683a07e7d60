// A librdkafka mock cluster for the intake tests: one broker on loopback, a producer and a
// reader of the committed offsets of group "notifier".
#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tidewell::consumers::testing {

class MockKafka {
 public:
  MockKafka() {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    set(conf, "test.mock.num.brokers", "1");
    set(conf, "message.max.bytes", "4000000");
    set(conf, "linger.ms", "0");
    producer_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    if (!producer_) throw std::runtime_error(errstr);
    cluster_ = rd_kafka_handle_mock_cluster(producer_);
    if (!cluster_) throw std::runtime_error("no mock cluster");
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);

    rd_kafka_conf_t* readerConf = rd_kafka_conf_new();
    set(readerConf, "bootstrap.servers", bootstraps_.c_str());
    set(readerConf, "group.id", "notifier");
    reader_ = rd_kafka_new(RD_KAFKA_CONSUMER, readerConf, errstr, sizeof errstr);
    if (!reader_) throw std::runtime_error(errstr);
  }
  ~MockKafka() {
    rd_kafka_destroy(reader_);
    rd_kafka_destroy(producer_);  // takes the mock cluster with it
  }
  MockKafka(const MockKafka&) = delete;
  MockKafka& operator=(const MockKafka&) = delete;

  const std::string& Bootstraps() const { return bootstraps_; }
  rd_kafka_mock_cluster_t* Cluster() const { return cluster_; }

  void CreateTopic(const std::string& topic, int partitions = 1) {
    if (rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1)) {
      throw std::runtime_error("cannot create topic " + topic);
    }
  }

  // Produces one message to the partition and waits (bounded) until the broker has it.
  void Produce(const std::string& topic, std::optional<std::string_view> value,
               std::int32_t partition = 0, std::optional<std::string_view> key = std::nullopt,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    void* payload = value ? const_cast<char*>(value->data()) : nullptr;
    std::size_t size = value ? value->size() : 0;
    void* keyBytes = key ? const_cast<char*>(key->data()) : nullptr;
    const std::size_t keySize = key ? key->size() : 0;
    rd_kafka_headers_t* list = rd_kafka_headers_new(headers.size());  // none: as without
    for (const auto& [name, text] : headers)
      rd_kafka_header_add(list, name.data(), static_cast<ssize_t>(name.size()), text.data(),
                          static_cast<ssize_t>(text.size()));
    rd_kafka_resp_err_t err = rd_kafka_producev(
        producer_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_VALUE(payload, size),
        RD_KAFKA_V_KEY(keyBytes, keySize), RD_KAFKA_V_HEADERS(list), RD_KAFKA_V_END);
    if (err) rd_kafka_headers_destroy(list);  // kept by the message only when produced
    if (err) throw std::runtime_error(rd_kafka_err2str(err));
    if (rd_kafka_flush(producer_, 10000)) throw std::runtime_error("produce timed out");
  }

  // The offset group "notifier" has committed for the partition of the topic; negative
  // when there is none.
  std::int64_t Committed(const std::string& topic, std::int32_t partition = 0) {
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), partition);
    std::int64_t offset = -1;
    if (!rd_kafka_committed(reader_, parts, 5000)) offset = parts->elems[0].offset;
    rd_kafka_topic_partition_list_destroy(parts);
    return offset;
  }

 private:
  static void set(rd_kafka_conf_t* conf, const char* name, const char* value) {
    char errstr[256];
    if (rd_kafka_conf_set(conf, name, value, errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      throw std::runtime_error(errstr);
    }
  }

  rd_kafka_t* producer_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  rd_kafka_t* reader_ = nullptr;
  std::string bootstraps_;
};

// Polls the condition every 20 ms until it holds or the time is up.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tidewell::consumers::testing
