// Benchmark of SendSMS against a loopback gateway stand-in (sms_bench_gateway).
//
// Phase 1: N concurrent SendSMS calls to a gateway that answers after a delay: wall time,
//          peak RSS and the most threads seen in this process.
// Phase 2: requests/s of C concurrent SendSMS loops, against wrk with C connections
//          straight at the same gateway, and their ratio.
//
//   sms_bench [--calls 10000] [--delay-ms 1000] [--connections 64] [--duration 5]
//             [--gateway-threads 4] [--gateway PATH] [--gateway-cpus LIST]
//
// wrk inherits this process's CPU affinity, so under `taskset` both figures come from the
// same cores; --gateway-cpus puts the gateway on cores of its own (taskset -c LIST).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "pkg/services/sms_service.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/io_pool.hpp"

namespace {

using namespace tidewell;
using Clock = std::chrono::steady_clock;

struct Options {
  int calls = 10000;
  int delayMs = 1000;
  int connections = 64;
  int duration = 5;
  int gatewayThreads = 4;
  std::string gateway;
  std::string gatewayCpus;
};

struct Gateway {
  pid_t pid = -1;
  int stdinFd = -1;
  unsigned port = 0;
};

Gateway startGateway(const Options& o, int delayMs) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
  // Built before fork: the child may only exec.
  const std::string delay = std::to_string(delayMs), threads = std::to_string(o.gatewayThreads);
  Gateway g;
  g.pid = ::fork();
  if (g.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    if (!o.gatewayCpus.empty()) {
      ::execlp("taskset", "taskset", "-c", o.gatewayCpus.c_str(), o.gateway.c_str(), "--delay-ms",
               delay.c_str(), "--threads", threads.c_str(), static_cast<char*>(nullptr));
    } else {
      ::execl(o.gateway.c_str(), o.gateway.c_str(), "--delay-ms", delay.c_str(), "--threads",
              threads.c_str(), static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  g.stdinFd = in[1];
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (std::sscanf(line.c_str(), "port %u", &g.port) != 1) {
    std::fprintf(stderr, "gateway did not start: '%s'\n", line.c_str());
    std::exit(1);
  }
  return g;
}

void stopGateway(Gateway& g) {
  ::close(g.stdinFd);  // the gateway ends when its standard input closes
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(g.pid, nullptr, WNOHANG) == g.pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(g.pid, SIGKILL);
  ::waitpid(g.pid, nullptr, 0);
}

long statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == name) {
      in >> value;
      return value;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

double wrkRate(const Options& o, unsigned port) {
  char script[] = "/tmp/sms_bench_wrk_XXXXXX";
  int fd = ::mkstemp(script);
  const std::string lua =
      "wrk.method = \"POST\"\n"
      "wrk.body = '{\"message\":\"Hi\",\"to\":\"123\"}'\n"
      "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
      "wrk.headers[\"Authkey\"] = \"bench\"\n";
  if (::write(fd, lua.data(), lua.size()) != static_cast<ssize_t>(lua.size())) std::exit(1);
  ::close(fd);
  const std::string cmd = "wrk -t2 -c" + std::to_string(o.connections) + " -d" +
                          std::to_string(o.duration) + "s -s " + script +
                          " http://127.0.0.1:" + std::to_string(port) + "/api/v2/sendsms 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  double rate = 0;
  char line[512];
  while (p && std::fgets(line, sizeof line, p)) {
    std::sscanf(line, " Requests/sec: %lf", &rate);
  }
  if (p) ::pclose(p);
  ::unlink(script);
  return rate;
}

void configure(unsigned port) {
  config::Config.SmsAPI.Enable = true;
  config::Config.SmsAPI.URL = "http://127.0.0.1:" + std::to_string(port) + "/api/v2/sendsms";
  config::Config.SmsAPI.AuthKey = "bench";
  config::Config.SmsAPI.RequestTemplate = R"({"to":"{{.to}}","message":"{{.message}}"})";
}

std::atomic<long> failures{0};

boost::asio::awaitable<void> sendOnce() {
  services::SmsResult r = co_await services::SendSMS("123", "Hi");
  if (!r || !*r) failures.fetch_add(1);
}

boost::asio::awaitable<long> sendUntil(Clock::time_point end) {
  long n = 0;
  while (Clock::now() < end) {
    co_await sendOnce();
    ++n;
  }
  co_return n;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--calls")
      o.calls = std::stoi(v);
    else if (k == "--delay-ms")
      o.delayMs = std::stoi(v);
    else if (k == "--connections")
      o.connections = std::stoi(v);
    else if (k == "--duration")
      o.duration = std::stoi(v);
    else if (k == "--gateway-threads")
      o.gatewayThreads = std::stoi(v);
    else if (k == "--gateway")
      o.gateway = v;
    else if (k == "--gateway-cpus")
      o.gatewayCpus = v;
  }
  if (o.gateway.empty()) {
    std::string self = argv[0];
    o.gateway = self.substr(0, self.rfind('/') + 1) + "sms_bench_gateway";
  }
  // Log lines are formatted as usual but not written: the terminal is not under test.
  std::atomic<long> logLines{0};
  log::SetSinkForTesting([&](std::string_view) { logLines.fetch_add(1); });

  std::printf("pool threads: %u\n", platform::IoThreadCount());

  // Phase 1: many concurrent calls to a slow gateway.
  {
    Gateway g = startGateway(o, o.delayMs);
    configure(g.port);
    const long rssBefore = statusField("VmRSS:");
    const long threadsBefore = statusField("Threads:");
    const auto start = Clock::now();
    std::vector<std::future<void>> calls;
    calls.reserve(o.calls);
    for (int i = 0; i < o.calls; ++i) {
      calls.push_back(
          boost::asio::co_spawn(platform::NextIoContext(), sendOnce(), boost::asio::use_future));
    }
    long maxThreads = 0;
    for (auto& f : calls) {
      while (f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        maxThreads = std::max(maxThreads, statusField("Threads:"));
      }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("concurrent: %d calls, gateway delay %d ms: wall %.2f s, failures %ld\n", o.calls,
                o.delayMs, wall, failures.load());
    std::printf("concurrent: RSS before %ld KiB, peak RSS %ld KiB, threads before %ld, max %ld\n",
                rssBefore, ru.ru_maxrss, threadsBefore, maxThreads);
    stopGateway(g);
  }

  // Phase 2: throughput against wrk on the same gateway.
  {
    Gateway g = startGateway(o, 0);
    configure(g.port);
    const double wrk = wrkRate(o, g.port);
    failures = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(o.duration);
    std::vector<std::future<long>> loops;
    for (int i = 0; i < o.connections; ++i) {
      loops.push_back(boost::asio::co_spawn(platform::NextIoContext(), sendUntil(end),
                                            boost::asio::use_future));
    }
    long total = 0;
    for (auto& f : loops) total += f.get();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = total / elapsed;
    std::printf("throughput: wrk %.0f req/s, SendSMS %.0f req/s (%ld calls, failures %ld)\n", wrk,
                rate, total, failures.load());
    std::printf("throughput: ratio SendSMS/wrk %.2f (goal >= 0.80)\n", wrk > 0 ? rate / wrk : 0.0);
    stopGateway(g);
  }
  std::printf("log lines formatted: %ld\n", logLines.load());
  log::SetSinkForTesting(nullptr);
  std::fflush(stdout);
  std::_Exit(failures.load() == 0 ? 0 : 1);
}
