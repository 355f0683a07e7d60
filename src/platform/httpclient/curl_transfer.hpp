// One libcurl transfer with its easy handle, kept for later transfers of the same thread so
// that options, header lists and buffers are set up once: the handle's fixed options, the
// options of each request set only when they changed, and the callbacks that take the
// reply's head and body and hand out the request's body.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/httpclient/client_state.hpp"
#include "platform/httpclient/hop_rules.hpp"
#include "platform/httpclient/url_facts.hpp"

namespace tidewell::platform::httpclient {

// How a transfer's method was last set on its handle.
enum class Verb { unset, get, head, post, custom };

// One transfer with its easy handle; reused for later transfers of the same thread, so
// that options, header lists and buffers are set up once.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* proxyHeaderList = nullptr;  // for a CONNECT to a proxy
  Headers listedHeaders;                  // what headerList was built from
  std::string urlSet, proxySet;
  bool proxySetOnce = false;
  long freshSet = 0;         // CURLOPT_FRESH_CONNECT as last set
  bool unsharedSet = false;  // CURLOPT_SHARE unset (no cookie store) for a foreign hop
  long forbidSet = 0;        // CURLOPT_FORBID_REUSE as last set
  long timeoutSet = -1, connectTimeoutSet = -1;  // CURLOPT_(CONNECT)TIMEOUT_MS as last set
  Verb verbSet = Verb::unset;
  std::string customSet;     // CURLOPT_CUSTOMREQUEST as last set, when verbSet is custom
  std::size_t activeAt = 0;  // index in the transport's list of running transfers

  Job job;
  int origin = -1;
  HttpResponse response;
  std::size_t maxBody = 0;
  bool tooLarge = false;
  std::atomic<bool>* cookiesSeen = nullptr;
  std::size_t bodyRead = 0;   // how much of the body libcurl has taken
  std::size_t headBytes = 0;  // of the reply's heads, interim ones and trailers included
  bool headTooLarge = false;
  bool lengthsDiffer = false;  // two Content-Length fields that disagree
  bool resendable = false;     // the method may be sent twice
  char errorBuffer[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
    if (proxyHeaderList) curl_slist_free_all(proxyHeaderList);
  }

  // libcurl's callbacks; `self` is the transfer.
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static size_t onRead(char* to, size_t size, size_t count, void* self);
  // libcurl starts the body again to resend a request on a new connection after a kept-alive
  // one gave no reply. A server may have acted on a POST all the same, so a body that went
  // out is started again only for methods that may be repeated.
  static int onSeek(void* self, curl_off_t offset, int origin);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
};

// A transfer with a new easy handle whose sockets are opened and closed through the given
// callbacks, or nothing when libcurl gives no handle.
std::unique_ptr<Transfer> NewTransfer(Common& common, curl_opensocket_callback openSocket,
                                      curl_closesocket_callback closeSocket, void* socketData);

// Sets the options of the transfer's current request (first hop or a redirect) to the URL
// described by `info`; those that did not change since the handle's last transfer are left
// as they are. `now` is the current time; `fresh`: libcurl is not to look for a kept-alive
// connection.
void PrepareTransfer(Transfer& t, Common& common, const UrlInfo& info, Clock::time_point now,
                     long fresh);

}  // namespace tidewell::platform::httpclient
