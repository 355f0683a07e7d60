// Benchmark of SendSMS against a loopback gateway stand-in (sms_bench_gateway).
//
// Phase 1: N concurrent SendSMS calls to a gateway that answers after a delay: wall time,
//          peak RSS and the most threads seen in this process.
// Phase 2: requests/s of C concurrent SendSMS loops, against wrk with C connections
//          straight at the same gateway, and their ratio.
// Phase 3: requests/s of C concurrent deliveries as the callers make them (the retry loop
//          and the round through the gateways), with one fallback gateway and the circuit
//          breaker on, against the plain configuration; alternated, same gateway.
//
//   sms_bench [--calls 10000] [--delay-ms 1000] [--connections 64] [--duration 5]
//             [--gateway-threads 4] [--gateway PATH] [--gateway-cpus LIST]
//             [--phases 123] [--failover-rounds 3]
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
#include "pkg/services/delivery_retry.hpp"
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
  std::string phases = "123";
  int failoverRounds = 3;
};

// A running gateway child. stdinFd is the write end of its standard input and has to stay open for
// as long as the gateway should serve.
struct Gateway {
  pid_t pid = -1;
  int stdinFd = -1;
  unsigned port = 0;
};

// Returns only once the child has printed its port, which it does after it starts listening, so
// callers can connect at once.
Gateway startGateway(const Options& o, int delayMs) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
  // Built before fork: the child may only exec.
  const std::string delay = std::to_string(delayMs), threads = std::to_string(o.gatewayThreads);
  Gateway g;
  g.pid = ::fork();
  // The child must drop its copy of in[1]: while it held a write end of its own standard input,
  // the parent's close would never reach it as end-of-file.
  if (g.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    // taskset replaces itself with the gateway, so g.pid is the gateway's in both branches. If
    // exec fails, _exit ends the child without flushing stdio buffers copied from the parent.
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
  // The parent has closed its copy of out[1], so a child that dies early gives end-of-file here
  // instead of a read that blocks forever.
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
  // Up to 50 checks 100 ms apart give the gateway about 5 s to end by itself. After that it is
  // killed, and the blocking waitpid reaps it.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(g.pid, nullptr, WNOHANG) == g.pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(g.pid, SIGKILL);
  ::waitpid(g.pid, nullptr, 0);
}

// The name includes the colon, because the key is read up to the next whitespace: "VmRSS:" on a
// line "VmRSS: 5120 kB" returns 5120. A field that is not found gives 0.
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
  // Sends the same two fields and key that configure sets up for SendSMS, so that both sides put a
  // like request to the gateway.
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
  // Lines that do not match leave rate as it is, so it stays 0 if wrk cannot run or prints no
  // summary.
  while (p && std::fgets(line, sizeof line, p)) {
    std::sscanf(line, " Requests/sec: %lf", &rate);
  }
  if (p) ::pclose(p);
  ::unlink(script);
  return rate;
}

// Writes the process-wide configuration, so it runs after startGateway has supplied the port and
// before any SendSMS coroutine is spawned.
void configure(unsigned port) {
  config::Config.SmsAPI.Enable = true;
  config::Config.SmsAPI.URL = "http://127.0.0.1:" + std::to_string(port) + "/api/v2/sendsms";
  config::Config.SmsAPI.AuthKey = "bench";
  config::Config.SmsAPI.RequestTemplate = R"({"to":"{{.to}}","message":"{{.message}}"})";
}

// Atomic because coroutines on several pool threads add to it.
std::atomic<long> failures{0};

boost::asio::awaitable<void> sendOnce() {
  services::SmsResult r = co_await services::SendSMS("123", "Hi");
  if (!r || !*r) failures.fetch_add(1);
}

boost::asio::awaitable<void> deliverOnce() {
  services::SmsResult r = co_await services::SendSMSWithRetries("123", "Hi");
  if (!r || !*r) failures.fetch_add(1);
}

template <boost::asio::awaitable<void> (*Send)()>
boost::asio::awaitable<long> sendUntil(Clock::time_point end) {
  long n = 0;
  while (Clock::now() < end) {
    co_await Send();
    ++n;
  }
  co_return n;
}

// Calls per second of `connections` loops of Send for `seconds`.
template <boost::asio::awaitable<void> (*Send)()>
double loopRate(int connections, int seconds) {
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::future<long>> loops;
  for (int i = 0; i < connections; ++i) {
    loops.push_back(boost::asio::co_spawn(platform::NextIoContext(), sendUntil<Send>(end),
                                          boost::asio::use_future));
  }
  long total = 0;
  for (auto& f : loops) total += f.get();
  return total / std::chrono::duration<double>(Clock::now() - start).count();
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
    else if (k == "--phases")
      o.phases = v;
    else if (k == "--failover-rounds")
      o.failoverRounds = std::stoi(v);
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
  if (o.phases.find('1') != std::string::npos) {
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
  if (o.phases.find('2') != std::string::npos) {
    Gateway g = startGateway(o, 0);
    configure(g.port);
    const double wrk = wrkRate(o, g.port);
    failures = 0;
    const double rate = loopRate<sendOnce>(o.connections, o.duration);
    std::printf("throughput: wrk %.0f req/s, SendSMS %.0f req/s (failures %ld)\n", wrk, rate,
                failures.load());
    std::printf("throughput: ratio SendSMS/wrk %.2f (goal >= 0.80)\n", wrk > 0 ? rate / wrk : 0.0);
    stopGateway(g);
  }
  // Phase 3: the round through the gateways with one fallback and the breaker on, against
  // the plain configuration, in turns so that both see the same machine.
  if (o.phases.find('3') != std::string::npos) {
    Gateway g = startGateway(o, 0);
    configure(g.port);
    auto& sms = config::Config.SmsAPI;
    config::SmsGateway fallback;
    fallback.URL = "http://127.0.0.1:" + std::to_string(g.port) + "/fallback";
    double plain = 0, failover = 0;
    for (int round = 0; round < o.failoverRounds; ++round) {
      sms.Fallbacks.clear();
      config::Config.Delivery.BreakerFailures = 0;
      const double p = loopRate<deliverOnce>(o.connections, o.duration);
      sms.Fallbacks = {fallback};
      config::Config.Delivery.BreakerFailures = 5;
      const double f = loopRate<deliverOnce>(o.connections, o.duration);
      std::printf("failover: round %d: plain %.0f req/s, one fallback + breaker %.0f req/s\n",
                  round + 1, p, f);
      plain += p;
      failover += f;
    }
    std::printf(
        "failover: ratio (one fallback + breaker)/plain %.3f (goal >= 0.95), failures %ld\n",
        plain > 0 ? failover / plain : 0.0, failures.load());
    stopGateway(g);
  }
  std::printf("log lines formatted: %ld\n", logLines.load());
  log::SetSinkForTesting(nullptr);
  std::fflush(stdout);
  std::_Exit(failures.load() == 0 ? 0 : 1);
}
