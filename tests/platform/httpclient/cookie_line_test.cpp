#include "platform/httpclient/cookie_line.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "support/gateway_stub.hpp"
#include "support/test_certs.hpp"

namespace tidewell::platform::httpclient {
namespace {

using testing::GatewayStub;
using testing::StubReply;

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// A handle with the cookie engine on and an empty store.
Easy cookieHandle() {
  Easy e(curl_easy_init());
  curl_easy_setopt(e.get(), CURLOPT_COOKIEFILE, "");
  return e;
}

// libcurl's store as lines, without the cookies it has already expired, in a fixed order.
std::vector<std::string> liveCookies(CURL* e) {
  curl_slist* list = nullptr;
  EXPECT_EQ(curl_easy_getinfo(e, CURLINFO_COOKIELIST, &list), CURLE_OK);
  const auto now = static_cast<long long>(std::time(nullptr));
  std::vector<std::string> lines;
  for (auto* item = list; item; item = item->next) {
    const std::string line = item->data;
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) start = line.find('\t', start) + 1;
    const long long expiry = std::atoll(line.c_str() + start);
    if (expiry == 0 || expiry >= now) lines.push_back(line);
  }
  curl_slist_free_all(list);
  std::ranges::sort(lines);
  return lines;
}

// Two store lines are the same cookie: every field equal, the expiry within the second or
// two that may pass between libcurl's clock and ours. An empty path, which the file format
// cannot carry, stands for "/" (the store matches requests with "/" for both).
bool sameCookie(const std::string& a, const std::string& b) {
  auto fields = [](const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
      const auto tab = line.find('\t', start);
      out.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) return out;
      start = tab + 1;
    }
  };
  const auto fa = fields(a), fb = fields(b);
  if (fa.size() != 7 || fb.size() != 7) return false;
  for (std::size_t i = 0; i < 7; ++i) {
    if (i == 4) {
      const long long ea = std::atoll(fa[i].c_str()), eb = std::atoll(fb[i].c_str());
      if (ea <= 1 || eb <= 1 ? ea != eb : std::llabs(ea - eb) > 2) return false;
    } else if (i == 2 && (fa[i].empty() || fb[i].empty())) {
      if (fa[i] + fb[i] != "/") return false;
    } else if (fa[i] != fb[i]) {
      return false;
    }
  }
  return true;
}

struct Step {
  std::string target;  // request target, query included
  std::string setCookie;
};

struct Case {
  const char* what;
  const char* host;
  std::vector<Step> steps;  // replies received one after another
  std::size_t live;         // cookies libcurl keeps in the end
  bool tls = false;
};

// Each case runs twice: libcurl receives the Set-Cookie replies itself from a loopback
// peer, and a fresh store gets our lines for the same replies through CURLOPT_COOKIELIST.
// The two stores must hold the same cookies.
TEST(NetscapeCookieLine, GivesTheStoreWhatLibcurlKeepsItself) {
  const std::string past = "Wed, 09 Jun 2021 10:18:14 GMT";
  const std::string future = "Wed, 09 Jun 2100 10:18:14 GMT";
  const Case cases[] = {
      {"host-only on an IP host", "127.0.0.1", {{"/", "sid=abc123"}}, 1},
      {"default path of a nested request", "127.0.0.1", {{"/a/b/c", "sid=1"}}, 1},
      {"default path ignores the query", "localhost", {{"/a/b?next=/x/y/z", "sid=1"}}, 1},
      {"default path of a top-level request", "localhost", {{"/a", "sid=1"}}, 1},
      {"absolute Path", "127.0.0.1", {{"/a/b/c", "sid=1; Path=/x/"}}, 1},
      {"relative Path", "127.0.0.1", {{"/a/b/c", "sid=1; Path=rel"}}, 1},
      {"quoted Path", "127.0.0.1", {{"/a/b/c", "sid=1; Path=\"/q\""}}, 1},
      {"empty Path", "127.0.0.1", {{"/a/b/c", "sid=1; Path="}}, 1},
      {"Domain without a dot", "www.example.test", {{"/d/e", "sid=1; Domain=example.test"}}, 1},
      {"Domain with a dot, upper case", "www.example.test", {{"/", "sid=1; domain=.Example.TEST"}},
       1},
      {"Domain of the host itself", "www.example.test", {{"/", "sid=1; Domain=www.example.test"}},
       1},
      {"Domain=localhost", "localhost", {{"/", "sid=1; Domain=localhost"}}, 1},
      {"Domain on an IP host, the same IP", "127.0.0.1", {{"/", "sid=1; Domain=.127.0.0.1"}}, 1},
      {"Domain on an IP host, a part of it", "127.0.0.1", {{"/", "sid=1; Domain=0.0.1"}}, 0},
      {"foreign Domain", "www.example.test", {{"/", "sid=1; Domain=other.test"}}, 0},
      {"foreign Domain on localhost", "localhost", {{"/", "sid=1; Domain=example.test"}}, 0},
      {"Domain ending like the host", "www.example.test", {{"/", "sid=1; Domain=ple.test"}}, 0},
      {"Domain is a public suffix", "www.example.co.uk", {{"/", "sid=1; Domain=co.uk"}}, 0},
      {"Domain is a top-level name", "www.example.test", {{"/", "sid=1; Domain=test"}}, 0},
      {"empty Domain is ignored", "www.example.test", {{"/", "sid=1; Domain="}}, 1},
      {"Max-Age", "127.0.0.1", {{"/", "sid=1; Max-Age=3600"}}, 1},
      {"quoted Max-Age", "127.0.0.1", {{"/", "sid=1; Max-Age=\"3600\""}}, 1},
      {"Max-Age wins over an earlier Expires", "127.0.0.1",
       {{"/", "sid=1; Expires=" + past + "; Max-Age=3600"}}, 1},
      {"Max-Age wins over a later Expires", "127.0.0.1",
       {{"/", "sid=1; Max-Age=0; Expires=" + future}}, 0},
      {"Max-Age overflows to never", "127.0.0.1",
       {{"/", "sid=1; Max-Age=99999999999999999999999"}}, 1},
      {"Expires in the future", "127.0.0.1", {{"/", "sid=1; Expires=" + future}}, 1},
      {"unreadable Expires: a session cookie", "127.0.0.1", {{"/", "sid=1; Expires=soon"}}, 1},
      {"Max-Age=0 deletes", "127.0.0.1",
       {{"/", "keep=1"}, {"/", "sid=1"}, {"/", "sid=gone; Max-Age=0"}}, 1},
      {"negative Max-Age deletes", "localhost", {{"/", "sid=1"}, {"/", "sid=1; Max-Age=-5"}}, 0},
      {"unreadable Max-Age deletes", "localhost", {{"/", "sid=1"}, {"/", "sid=1; Max-Age=x"}},
       0},
      {"Expires in the past deletes", "www.example.test",
       {{"/p/q", "sid=1"}, {"/p/r", "sid=1; Expires=" + past}}, 0},
      {"Expires at the epoch deletes", "127.0.0.1",
       {{"/", "sid=1"}, {"/", "sid=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}}, 0},
      {"a later reply replaces the value", "127.0.0.1",
       {{"/", "sid=1; Path=/"}, {"/", "sid=2; Path=/"}}, 1},
      {"same name on two paths", "127.0.0.1",
       {{"/", "sid=1; Path=/a"}, {"/", "sid=2; Path=/b"}}, 2},
      {"Secure on plain HTTP", "www.example.test", {{"/", "sid=1; Secure"}}, 0},
      {"Secure on HTTPS", "www.example.test", {{"/", "sid=1; Secure"}}, 1, true},
      {"Secure on plain HTTP to 127.0.0.1", "127.0.0.1", {{"/", "sid=1; Secure"}}, 1},
      {"Secure on plain HTTP to localhost", "localhost", {{"/", "sid=1; secure"}}, 1},
      {"secure=yes is no flag", "www.example.test", {{"/", "sid=1; secure=yes"}}, 1},
      {"HttpOnly", "127.0.0.1", {{"/", "sid=1; HttpOnly"}}, 1},
      {"quoted value", "127.0.0.1", {{"/", "sid=\"a b\""}}, 1},
      {"empty value", "127.0.0.1", {{"/", "sid="}}, 1},
      {"value with '='", "127.0.0.1", {{"/", "sid=a=b"}}, 1},
      {"odd spacing and case", "localhost",
       {{"/", "Sid  =  val  x  ; PATH = /p ;  DoMaIn = localhost ; SECURE ; httpOnly"}}, 1},
      {"empty pairs around", "127.0.0.1", {{"/", ";sid=1;; ;Path=/q;"}}, 1},
      {"no '='", "127.0.0.1", {{"/", "sid"}}, 0},
      {"no '=' in the first pair", "127.0.0.1", {{"/", "sid; a=1"}}, 0},
      {"empty name", "127.0.0.1", {{"/", "=v"}}, 0},
      {"empty name, then a cookie", "127.0.0.1", {{"/", "=v; real=1"}}, 1},
      {"__Secure- without Secure", "127.0.0.1", {{"/", "__Secure-id=1"}}, 0},
      {"__Host- on a nested path", "127.0.0.1", {{"/a/b", "__Host-id=1; Secure"}}, 0},
      {"__Host- done right", "127.0.0.1", {{"/a/b", "__Host-id=1; Secure; Path=/"}}, 1},
      {"TAB inside the value", "127.0.0.1", {{"/", "sid=a\tb"}}, 0},
      {"TAB inside the Path", "127.0.0.1", {{"/", "sid=1; Path=/a\tb"}}, 0},
      {"TABs around the value", "127.0.0.1", {{"/", "sid=\t1\t; Path=/"}}, 1},
      {"a control byte in the value", "127.0.0.1", {{"/", "sid=a\x01" "b"}}, 0},
      {"over-long value", "127.0.0.1", {{"/", "sid=" + std::string(4100, 'v')}}, 0},
  };

  GatewayStub plain;
  const auto& certs = testing::Certs();
  GatewayStub tls(testing::StubTls{.certPem = certs.serverPem, .keyPem = certs.serverKey});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GatewayStub& peer = c.tls ? tls : plain;
    const std::string origin = std::string(c.tls ? "https://" : "http://") + c.host + ":" +
                               std::to_string(peer.Port());

    // Every name reaches the loopback peer.
    const std::string resolve = std::string(c.host) + ":" + std::to_string(peer.Port()) +
                                ":127.0.0.1";
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolveList(
        curl_slist_append(nullptr, resolve.c_str()), &curl_slist_free_all);
    auto connect = [&](CURL* h) {
      curl_easy_setopt(h, CURLOPT_RESOLVE, resolveList.get());
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10'000L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);  // the test certificate names no host
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    };
    Easy theirs = cookieHandle();
    CURL* e = theirs.get();
    connect(e);
    Easy ours = cookieHandle();
    connect(ours.get());

    for (const auto& step : c.steps) {
      peer.SetReply(StubReply{.headers = {{"Set-Cookie", step.setCookie}}, .body = {}});
      const std::string url = origin + step.target;
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      ASSERT_EQ(curl_easy_perform(e), CURLE_OK) << url;

      const std::string path = step.target.substr(0, step.target.find('?'));
      const auto line = NetscapeCookieLine(step.setCookie, c.host, path, c.tls,
                                           static_cast<std::int64_t>(std::time(nullptr)));
      if (line) curl_easy_setopt(ours.get(), CURLOPT_COOKIELIST, line->c_str());
    }

    const auto want = liveCookies(e);
    const auto got = liveCookies(ours.get());
    EXPECT_EQ(want.size(), c.live) << "the case no longer shows what it says";
    EXPECT_EQ(got.size(), want.size()) << (want.empty() ? "" : want[0]) << " vs "
                                       << (got.empty() ? "" : got[0]);
    for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i)
      EXPECT_TRUE(sameCookie(want[i], got[i])) << "libcurl: " << want[i] << "\nours:    "
                                                << got[i];

    // Both stores send the same Cookie header on requests to every path the case used.
    peer.SetReply(StubReply{});
    for (const auto& step : c.steps) {
      const std::string url = origin + step.target;
      std::string sent[2];
      for (int i = 0; i < 2; ++i) {
        CURL* h = i == 0 ? e : ours.get();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        const std::size_t before = peer.RequestCount();
        ASSERT_EQ(curl_easy_perform(h), CURLE_OK) << url;
        ASSERT_EQ(peer.RequestCount(), before + 1);
        sent[i] = peer.Requests().back().Header("Cookie");
      }
      EXPECT_EQ(sent[1], sent[0]) << "Cookie header on " << url;
    }
  }
}

// Where libcurl keeps nothing at all, there is no line to inject either.
TEST(NetscapeCookieLine, GivesNoLineForACookieLibcurlRefuses) {
  const std::int64_t now = std::time(nullptr);
  const char* refused[] = {
      "sid",
      "=v",
      "sid=1; Domain=other.test",
      "sid=1; Domain=co.uk",
      "sid=1; Secure",
      "__Secure-id=1",
      "sid=a\x01" "b",
      "sid=a\tb",
  };
  for (const char* value : refused) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(NetscapeCookieLine(value, "www.example.test", "/", false, now).has_value());
  }
  // What a deletion looks like: the cookie with an expiry long past.
  const auto deleted = NetscapeCookieLine("sid=1; Max-Age=0", "www.example.test", "/", false, now);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, "www.example.test\tFALSE\t/\tFALSE\t1\tsid\t1");
}

}  // namespace
}  // namespace tidewell::platform::httpclient
