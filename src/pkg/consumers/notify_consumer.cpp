#include "pkg/consumers/notify_consumer.hpp"

#include <librdkafka/rdkafka.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "config/config.hpp"
#include "pkg/metrics/kafka_statistics.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/services/mail_service.hpp"
#include "pkg/services/sms_service.hpp"
#include "pkg/services/utils.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/log/log.hpp"
#include "swagger_gen/models/notification_request.hpp"

namespace tidewell::consumers {
namespace {

constexpr const char* kGroup = "notifier";

// State the error callback needs; lives on the intake thread's stack for the whole loop.
struct Intake {
  const IntakeOptions& options;

  void print(const std::string& line) const {
    if (options.output) {
      options.output(line);
      return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
};

// librdkafka's text for an error: the given string, else the code's description; fatal
// errors carry the underlying fatal reason and the "Fatal error: " prefix.
std::string errorText(rd_kafka_t* rk, rd_kafka_resp_err_t err, const char* reason) {
  if (err == RD_KAFKA_RESP_ERR__FATAL) {
    char fatal[512] = "";
    rd_kafka_resp_err_t orig = rd_kafka_fatal_error(rk, fatal, sizeof fatal);
    std::string text = fatal[0] ? fatal : (reason && *reason ? reason : rd_kafka_err2str(orig));
    return "Fatal error: " + text;
  }
  if (reason && *reason) return reason;
  return rd_kafka_err2str(err);
}

// Broker and transport errors; runs inside the consumer poll on the intake thread.
void onError(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
  auto* intake = static_cast<Intake*>(opaque);
  intake->print(log::Sprintf("Consumer error: %v \n",
                             errorText(rk, static_cast<rd_kafka_resp_err_t>(err), reason)));
}

// Delivers one decoded request; the intake thread drives it to its end.
boost::asio::awaitable<void> deliver(models::NotificationRequest request) {
  const std::string recipient = request.Recipient.value_or("");
  auto type = services::GetContactType(recipient);
  if (!type) {
    metrics::NotificationRefused(metrics::Source::Kafka, metrics::Channel::None);
    log::Errorf("Invalid notification contact %+v, %+v", models::RenderNotificationRequest(request),
                type.error());
    co_return;
  }
  if (!request.Message) {
    metrics::NotificationRefused(metrics::Source::Kafka,
                                 *type == "sms" ? metrics::Channel::Sms : metrics::Channel::Email);
    log::Errorf("Notification message is missing for %+v",
                models::RenderNotificationRequest(request));
    co_return;
  }
  if (*type == "sms") {
    std::string number = services::GetMobileNumber(recipient).value_or("");
    metrics::Delivery delivery(metrics::Source::Kafka, metrics::Channel::Sms);
    services::SmsResult result = co_await services::SendSMS(number, *request.Message);
    delivery.Finished(!result.error);
    if (result.error) {
      log::Errorf("Error in sending SMS %+v", *result.error);
    } else {
      log::Debugf("SMS sent response %+v",
                  platform::json::PrintForm(result.response ? &*result.response : nullptr));
    }
    co_return;
  }
  std::string address = services::GetEmailId(recipient).value_or("");
  metrics::Delivery delivery(metrics::Source::Kafka, metrics::Channel::Email);
  std::optional<std::string> error =
      co_await services::SendEmail(address, request.Subject, *request.Message);
  delivery.Finished(!error);
  if (error) {
    log::Errorf("Error in sending Email %+v", *error);
  } else {
    log::Debugf("Email sent successfully");
  }
}

// Runs the delivery to its end on this thread: the intake handles one message at a time,
// so its own thread drives the delivery's I/O through a private io_context. No pool thread
// waits for it, and no message pays for a hop to another thread and back.
void runHere(boost::asio::awaitable<void> delivery) {
  boost::asio::io_context context{1};
  std::exception_ptr failure;
  boost::asio::co_spawn(context, std::move(delivery),
                        [&failure](std::exception_ptr error) { failure = error; });
  context.run();
  if (failure) std::rethrow_exception(failure);
}

void handleValue(std::string_view value) {
  models::DecodedNotificationRequest decoded =
      models::DecodeNotificationRequest(value, models::DecodeMode::WholeText);
  if (decoded.error) {
    log::Errorf("Received message is not in required format %+v", *decoded.error);
  }
  try {
    runHere(deliver(std::move(decoded.record)));
  } catch (const std::exception& e) {
    // A fault in a delivery must not stop the intake; the message is committed anyway.
    log::Errorf("Error in delivering notification %+v", e.what());
  } catch (...) {
    log::Errorf("Error in delivering notification %+v", "unknown failure");
  }
}

// Commits the offset after the message, synchronously; the error's text or nothing.
std::optional<std::string> commit(rd_kafka_t* rk, const rd_kafka_message_t* msg) {
  if (msg->err) return "Can't commit errored message";
  std::unique_ptr<rd_kafka_topic_partition_list_t, decltype(&rd_kafka_topic_partition_list_destroy)>
      offsets(rd_kafka_topic_partition_list_new(1), &rd_kafka_topic_partition_list_destroy);
  rd_kafka_topic_partition_list_add(offsets.get(), rd_kafka_topic_name(msg->rkt), msg->partition)
      ->offset = msg->offset + 1;
  rd_kafka_resp_err_t err = rd_kafka_commit(rk, offsets.get(), 0);
  if (!err) err = offsets->elems[0].err;
  if (err) return errorText(rk, err, nullptr);
  return std::nullopt;
}

void handleMessage(const Intake& intake, rd_kafka_t* rk, const rd_kafka_message_t* msg) {
  if (msg->err) {
    intake.print(log::Sprintf("Consumer error: %v \n",
                              errorText(rk, msg->err, rd_kafka_message_errstr(msg))));
  } else {
    std::string_view value(static_cast<const char*>(msg->payload), msg->payload ? msg->len : 0);
    std::string position = std::string(rd_kafka_topic_name(msg->rkt)) + "[" +
                           std::to_string(msg->partition) + "]@" + std::to_string(msg->offset);
    intake.print(log::Sprintf("Message on %s: %s\n", position, value));
    handleValue(value);
  }
  std::optional<std::string> error = commit(rk, msg);
  metrics::KafkaCommitted(!error);
  if (error) log::Errorf("Error in committing message %+v", *error);
}

bool stopRequested(const IntakeOptions& options, std::uint64_t handled) {
  if (options.stop && options.stop->load()) return true;
  return options.maxMessages && handled >= *options.maxMessages;
}

}  // namespace

std::uint64_t RunIntake(const IntakeOptions& options) {
  Intake intake{options};
  char errstr[256];

  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const std::pair<const char*, const char*> properties[] = {
      {"bootstrap.servers", options.bootstrapServers.c_str()},
      {"group.id", kGroup},
      {"auto.offset.reset", "earliest"},
      {"enable.auto.commit", "false"},
  };
  auto set = [&](const char* name, const char* value) {
    return rd_kafka_conf_set(conf, name, value, errstr, sizeof errstr) == RD_KAFKA_CONF_OK;
  };
  bool ok = true;
  for (const auto& [name, value] : properties) ok = ok && set(name, value);
  for (const auto& [name, value] : options.extraProperties) {
    ok = ok && set(name.c_str(), value.c_str());
  }
  if (!ok) {
    log::Error(errstr);
    rd_kafka_conf_destroy(conf);
    return 0;
  }
  rd_kafka_conf_set_error_cb(conf, &onError);
  metrics::WatchConsumer(conf);
  rd_kafka_conf_set_opaque(conf, &intake);

  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (!rk) {
    log::Error(errstr);  // conf is still ours after a failed creation
    rd_kafka_conf_destroy(conf);
    return 0;
  }
  rd_kafka_poll_set_consumer(rk);

  rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(topics, options.topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_resp_err_t err = rd_kafka_subscribe(rk, topics);
  rd_kafka_topic_partition_list_destroy(topics);
  if (err) {
    log::Error(errorText(rk, err, nullptr));
    // The service leaves its consumer as it is; a bounded run releases the handle.
    if (options.stop || options.maxMessages) {
      rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
    }
    return 0;
  }

  std::uint64_t handled = 0;
  while (!stopRequested(options, handled)) {
    rd_kafka_message_t* msg = rd_kafka_consumer_poll(rk, options.pollTimeoutMs);
    if (!msg) continue;
    if (msg->err && !msg->rkt) {
      // An error not tied to a message: shown, nothing committed.
      intake.print(log::Sprintf("Consumer error: %v \n",
                                errorText(rk, msg->err, rd_kafka_message_errstr(msg))));
    } else {
      handleMessage(intake, rk, msg);
      ++handled;
    }
    rd_kafka_message_destroy(msg);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return handled;
}

void notifyConsumer() {
  IntakeOptions options;
  options.bootstrapServers = config::Config.Kafka.BootstrapServers;
  options.topic = config::Config.Kafka.NotifyTopic;
  RunIntake(options);
}

}  // namespace tidewell::consumers
