// What the intake tests share: captured lines, the intake loop on a thread of its own, the
// intake (or the whole service) in a child process, and the SMS settings for a gateway
// stand-in.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "pkg/consumers/kafka_fixture.hpp"
#include "pkg/consumers/notify_consumer.hpp"
#include "platform/log/log.hpp"

extern char** environ;

namespace tidewell::consumers::testing {

// librdkafka starts its threads with thrd_create, which ThreadSanitizer does not intercept:
// its first allocation on such a thread crashes, so these tests cannot run under it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRdkafkaUnusable = true;
#else
constexpr bool kRdkafkaUnusable = false;
#endif
#define SKIP_UNDER_THREAD_SANITIZER()                   \
  if (::tidewell::consumers::testing::kRdkafkaUnusable) \
  GTEST_SKIP() << "librdkafka threads are invisible to ThreadSanitizer"

// Group session settings for tests: a member that left is replaced after about 2 s
// instead of the default 44 s.
inline const std::vector<std::pair<std::string, std::string>> kShortSession = {
    {"session.timeout.ms", "3000"}, {"heartbeat.interval.ms", "500"}};

// Lines written by one party, readable from the test thread.
class Lines {
 public:
  void Add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Snapshot() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Tests that share one mock cluster; each starts with an empty configuration and its log
// lines collected.
class MockClusterSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!kRdkafkaUnusable) kafka_ = new MockKafka();
  }
  static void TearDownTestSuite() {
    delete kafka_;
    kafka_ = nullptr;
  }
  void SetUp() override {
    SKIP_UNDER_THREAD_SANITIZER();
    log::SetSinkForTesting([this](std::string_view line) { logs_.Add(line); });
    config::Config = {};
  }
  void TearDown() override { log::SetSinkForTesting(nullptr); }

  static inline MockKafka* kafka_ = nullptr;
  Lines logs_;
};

// RunIntake on a thread of its own, with its standard output captured; stopped and
// joined on destruction.
class IntakeThread {
 public:
  // `adjust` may change the options before the loop starts.
  IntakeThread(std::string bootstraps, std::string topic,
               std::optional<std::uint64_t> maxMessages = std::nullopt, int maxInFlight = 1,
               const std::function<void(IntakeOptions&)>& adjust = nullptr) {
    options_.bootstrapServers = std::move(bootstraps);
    options_.topic = std::move(topic);
    options_.maxInFlight = maxInFlight;
    options_.output = [this](std::string_view line) { out.Add(line); };
    options_.pollTimeoutMs = 100;
    options_.stop = &stop_;
    options_.maxMessages = maxMessages;
    options_.extraProperties = kShortSession;
    if (adjust) adjust(options_);
    thread_ = std::thread([this] { handled_ = RunIntake(options_); });
  }
  ~IntakeThread() { Join(); }

  // Waits for the loop to return and gives the number of messages it handled.
  std::uint64_t Join() {
    if (!options_.maxMessages) Stop();  // a bounded run ends by itself
    if (thread_.joinable()) thread_.join();
    return handled_;
  }
  // Deliveries in flight get the time given to end.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(30)) {
    stop_.Request(std::chrono::steady_clock::now() + grace);
  }

  Lines out;

 private:
  IntakeOptions options_;
  IntakeStop stop_;
  std::uint64_t handled_ = 0;
  std::thread thread_;
};

// A program in a child process with extra environment variables; its standard output and
// standard error are collected line by line. Killed on destruction if still running.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<std::string> environment(env);
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);  // the first one wins
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    readers_.emplace_back([this, fd = outPipe[0]] { collect(fd, out); });
    readers_.emplace_back([this, fd = errPipe[0]] { collect(fd, err); });
  }
  ~ChildProcess() {
    Signal(SIGKILL);
    WaitExit(std::chrono::seconds(10));
    for (auto& r : readers_) r.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  void Signal(int signal) {
    if (pid_ > 0 && !status_) kill(pid_, signal);
  }
  // The exit status, once the process has ended within the limit (128 + signal when a
  // signal ended it).
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && !status_) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  Lines out;
  Lines err;

 private:
  static void collect(int fd, Lines& lines) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        lines.Add(pending.substr(0, end + 1));
        pending.erase(0, end + 1);
      }
    }
    if (!pending.empty()) lines.Add(pending);
    close(fd);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::vector<std::thread> readers_;
};

// The template the SMS tests use: the gateway receives {"message":"<text>","to":"<number>"}.
inline constexpr const char* kSmsTemplate = R"({"to":"{{.to}}","message":"{{.message}}"})";

// The environment that points a child's configuration at the mock cluster and the gateway;
// no configuration file is looked for messages about.
inline std::vector<std::string> ChildEnvironment(const std::string& bootstraps,
                                                 const std::string& topic,
                                                 const std::string& gatewayUrl,
                                                 int maxInFlight = 1) {
  return {"KAFKA_BOOTSTRAP_SERVERS=" + bootstraps,
          "SETTINGS_KAFKA_NOTIFYTOPIC=" + topic,
          "KAFKA_ENABLED=true",
          "KAFKA_MAX_IN_FLIGHT=" + std::to_string(maxInFlight),
          "ENABLE_SMS=true",
          "SMS_URL=" + gatewayUrl,
          "SMS_AUTH_KEY=key",
          std::string("SMS_REQUEST_TEMPLATE=") + kSmsTemplate,
          "SETTINGS_SILENT_MODE=1"};
}

// Points this process's SMS channel at the gateway.
inline void UseGateway(const std::string& url) {
  config::Config.SmsAPI.Enable = true;
  config::Config.SmsAPI.URL = url;
  config::Config.SmsAPI.AuthKey = "key";
  config::Config.SmsAPI.RequestTemplate = kSmsTemplate;
}

// The SMS text of a gateway request body in the form above; empty if there is none.
inline std::string SmsText(const std::string& body) {
  const std::string opening = R"({"message":")";
  if (!body.starts_with(opening)) return "";
  auto end = body.find('"', opening.size());
  return end == std::string::npos ? "" : body.substr(opening.size(), end - opening.size());
}

}  // namespace tidewell::consumers::testing
