// The client's engine: one part per pool thread (its idle pool, its two transports and the
// router between them), which thread a send starts on, the hand-off to a thread holding an
// idle connection to the origin, redirects followed from hop to hop, and the shutdown.
#include "platform/httpclient/http_client.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "platform/httpclient/client_state.hpp"
#include "platform/httpclient/curl_transport.hpp"
#include "platform/httpclient/hop_rules.hpp"
#include "platform/httpclient/idle_pool.hpp"
#include "platform/httpclient/own_transport.hpp"
#include "platform/httpclient/transport.hpp"
#include "platform/httpclient/url_facts.hpp"
#include "platform/runtime/io_pool.hpp"
#include "platform/text/ascii.hpp"

namespace tidewell::platform::httpclient {

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (platform::text::EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

std::string CanonicalHeaderName(std::string_view name) {
  for (unsigned char c : name) {
    // Only token characters are rewritten; anything else is left as given.
    if (!(std::isalnum(c) ||
          std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos)) {
      return std::string(name);
    }
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? platform::text::ToUpper(c) : platform::text::ToLower(c);
    upper = c == '-';
  }
  return out;
}

ClientOptions ClientOptions::FromEnvironment() {
  ClientOptions options;
  options.proxy = ProxySettings::FromEnvironment();
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) options.caFile = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) options.caDir = d;
  return options;
}

namespace {

// The client's part on one pool thread: a send started on the thread runs there from start
// to end. Only the idle pool's counters are read by other threads (to hand a send to a
// thread that holds an idle connection).
class Shard final : public HopEnd, public std::enable_shared_from_this<Shard> {
 public:
  static std::shared_ptr<Shard> Create(Common& common, boost::asio::io_context& io) {
    auto shard = std::make_shared<Shard>(common, io);
    shard->idle.SetOwner(shard);
    const TransportParts parts{common, io, shard->idle, *shard, shard};
    shard->libcurl = MakeLibcurlTransport(parts);
    shard->own = MakeOwnTransport(parts);
    return shard;
  }

  Shard(Common& c, boost::asio::io_context& context) : common(c), io(context), idle(c, context) {}

  const std::shared_ptr<const UrlInfo>& UrlInfoOf(const std::string& url) {
    return urls.Find(url, [this](const std::string& u) { return common.describeUrl(u); });
  }

  // Starts a hop on this thread, on a connection of our own where the URL allows it.
  // `known` is the URL's entry in this thread's book when the caller has just looked it up.
  void Route(Job job, const std::shared_ptr<const UrlInfo>* known) {
    const std::shared_ptr<const UrlInfo>& entry = known ? *known : UrlInfoOf(job.request.url);
    if (entry->native && entry->origin >= 0 &&
        !common.cookiesSeen.load(std::memory_order_relaxed) &&
        OwnConnectionsWrite(job.request.headers)) {
      own->StartHop(std::move(job), entry, known != nullptr);
      return;
    }
    libcurl->StartHop(std::move(job), entry, known != nullptr);
  }

  // Reports what libcurl finished.
  void Collect() { libcurl->Collect(); }

  // A hop's reply: the send's result, or its next hop.
  void Answered(Job job, HttpResponse response, std::string_view location) override {
    switch (RedirectJob(job, response.status, location)) {
      case Redirect::follow:
        Route(std::move(job), nullptr);
        return;
      case Redirect::tooMany:
        FailJob(job, Failure::tooManyRedirects);
        return;
      case Redirect::badScheme:
        FailJob(job, FailureText(Failure::redirectScheme, RedactedUrl(location)));
        return;
      case Redirect::none:
        response.url = job.request.url;
        job.done(std::move(response));
        return;
    }
  }

  void Settle() override { Collect(); }

  // On the shard's thread: fails what is running, closes every connection.
  void Shutdown() {
    stopped = true;
    idle.Stop();
    libcurl->Stop();
    own->Stop();
    idle.Forget();
  }

  Common& common;
  boost::asio::io_context& io;
  IdlePool idle;
  bool stopped = false;

 private:
  UrlBook urls;
  std::unique_ptr<Transport> libcurl;
  std::unique_ptr<Transport> own;
};

}  // namespace

// One shard per pool thread. A send starts on the caller's thread, or on a thread that has
// an idle connection to the same origin when the caller's thread has none open there, so
// sequential sends from anywhere ride on one kept-alive connection.
struct HttpClient::Engine {
  Common common;
  std::vector<std::shared_ptr<Shard>> shards;
  std::atomic<unsigned> next{0};

  explicit Engine(ClientOptions o) : common(std::move(o)) {
    const unsigned count = IoThreadCount();
    for (unsigned i = 0; i < count; ++i) {
      shards.push_back(Shard::Create(common, IoContextAt(i)));
    }
  }

  ~Engine() {
    // Each shard is shut down on its own thread; the cookie store goes after them.
    const int self = CurrentIoThreadIndex();
    std::vector<std::future<void>> stopped;
    for (std::size_t i = 0; i < shards.size(); ++i) {
      if (static_cast<int>(i) == self) {
        shards[i]->Shutdown();
        continue;
      }
      auto done = std::make_shared<std::promise<void>>();
      stopped.push_back(done->get_future());
      boost::asio::post(shards[i]->io, [shard = shards[i], done] {
        shard->Shutdown();
        done->set_value();
      });
    }
    for (auto& f : stopped) f.wait();
  }

  Shard* pick(Shard* here, int origin) {
    if (origin >= 0 && (!here || here->idle.openByOrigin[origin] == 0)) {
      const std::size_t n = shards.size();
      const std::size_t first = next.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < n; ++i) {
        Shard* s = shards[(first + i) % n].get();
        if (s != here && s->idle.idleByOrigin[origin].load(std::memory_order_relaxed) > 0) return s;
      }
    }
    if (here) return here;
    return shards[next.fetch_add(1, std::memory_order_relaxed) % shards.size()].get();
  }

  void submit(Job job) {
    const int self = CurrentIoThreadIndex();
    Shard* here =
        self >= 0 && static_cast<std::size_t>(self) < shards.size() ? shards[self].get() : nullptr;
    // The entry found in this thread's book is handed on when the send stays here.
    const std::shared_ptr<const UrlInfo>* local =
        here ? &here->UrlInfoOf(job.request.url) : nullptr;
    const int origin = local ? (*local)->origin : common.lookUpShared(job.request.url).origin;
    Shard* target = pick(here, origin);
    if (target == here) {
      here->Route(std::move(job), local);
      here->Collect();
      return;
    }
    boost::asio::post(target->io,
                      [shard = target->shared_from_this(), job = std::move(job)]() mutable {
                        if (shard->stopped) {
                          job.done(Fail(FailureText(Failure::stopped)));
                          return;
                        }
                        shard->Route(std::move(job), nullptr);
                        shard->Collect();
                      });
  }
};

HttpClient& HttpClient::Shared() {
  // Never destroyed: its threads serve callers until the process ends.
  static HttpClient* client = new HttpClient(ClientOptions::FromEnvironment());
  return *client;
}

HttpClient::HttpClient(ClientOptions options)
    : engine_(std::make_unique<Engine>(std::move(options))) {}

HttpClient::~HttpClient() = default;

void HttpClient::submit(HttpRequest request, std::move_only_function<void(Result)> done) {
  Job job;
  job.request = std::move(request);
  job.done = std::move(done);
  job.submitted = Clock::now();
  job.deadline = job.submitted + engine_->common.options.exchangeTimeout;
  if (job.request.deadline) job.deadline = std::min(job.deadline, *job.request.deadline);
  if (const std::string why = Refusal(job.request); !why.empty()) {
    FailJob(job, why, Outcome::notDelivered);
    return;
  }
  engine_->submit(std::move(job));
}

boost::asio::awaitable<Result> HttpClient::Send(HttpRequest request) {
  co_return co_await AsyncSend(std::move(request), boost::asio::use_awaitable);
}

boost::asio::awaitable<Result> HttpClient::Post(std::string url, Headers headers,
                                                std::string body) {
  // A named request: GCC 12 mis-copies aggregate temporaries handed to a coroutine.
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  co_return co_await AsyncSend(std::move(request), boost::asio::use_awaitable);
}

}  // namespace tidewell::platform::httpclient
