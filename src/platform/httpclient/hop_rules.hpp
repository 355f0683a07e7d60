// The rules every hop follows on either transport: which requests are refused before any
// byte goes out, which redirects are followed and what a followed one keeps (method, body,
// credentials, cookies), which methods may be sent twice, how a failure is worded (one
// table from failure kind to the text callers and logs see, the texts libcurl gives), and
// the send carried from hop to hop.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/httpclient/http_client.hpp"

namespace tidewell::platform::httpclient {

using Clock = std::chrono::steady_clock;

inline constexpr int kMaxRedirects = 10;

// One send, carried from hop to hop (a followed redirect is a new hop).
struct Job {
  HttpRequest request;
  std::move_only_function<void(Result)> done;
  Clock::time_point submitted;
  Clock::time_point deadline;
  int redirects = 0;
  std::string originalMethod;  // of the first hop, kept once a redirect is followed
  std::string originalUrl;
  // The current hop is to another origin than the first: no cookies go with it.
  bool foreignOrigin = false;
};

// Why a hop failed, as both transports tell it.
enum class Failure {
  bodyTooLarge,        // the reply body is past the client's bound
  headTooLarge,        // the reply's heads (interim ones and trailers too) are past theirs
  multipleLengths,     // two Content-Length fields that disagree
  invalidReply,        // a reply head that does not parse (detail: why)
  emptyReply,          // the connection closed before any reply byte
  partialBody,         // the connection closed inside the body
  receiveFailed,       // reading the reply failed (detail: why)
  unsupportedStatus,   // a status below 100
  replyBeforeRequest,  // a reply came before the request was written whole
  tooManyRedirects,
  redirectScheme,    // a redirect to another scheme than http or https (detail: where)
  resolveTimedOut,   // detail: milliseconds
  unresolved,        // detail: the host
  connectTimedOut,   // detail: milliseconds
  connectFailed,     // detail: host, port, time and why
  certificate,       // detail: the verifier's text
  tlsFailed,         // detail: why
  exchangeTimedOut,  // detail: milliseconds
  noTransfer,        // libcurl gave no handle
  notStarted,        // libcurl refused to add the handle
  stopped,           // the client is being destroyed (the last kind)
};

// The text of a failure: its fixed words around the detail.
std::string FailureText(Failure kind, std::string_view detail = {});

// Credentials a request carries in its headers; they never follow a redirect that leaves
// the origin they were meant for.
bool IsCredentialHeader(std::string_view canonicalName);

// Methods whose request may reach a server twice without harm.
bool MayResend(std::string_view method);

// Whether a request is sent again on a new connection after a kept-alive one closed without
// answering: when none of its body went out, or a second copy cannot do harm (a POST the
// server may have read is not sent twice). Both transports ask this.
inline bool MaySendAgain(bool methodMayResend, bool bodyWentOut) {
  return methodMayResend || !bodyWentOut;
}

// One of the caller's headers as it goes out: the canonical name, then ": " and the value;
// an empty value as `emptyForm` after the name (libcurl's list takes "Name;" and writes
// "Name:", which the client's own connections write directly).
void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value,
                      std::string_view emptyForm);

// The URL with the password of its user part, if any, shown as "xxxxx": error texts are
// logged and returned to callers.
std::string RedactedUrl(std::string_view url);

// Why a request must not be sent at all, or empty. A URL without a scheme would make libcurl
// guess plain HTTP (and send the credentials in the clear); a line break in a header value
// would let the value write headers of its own.
std::string Refusal(const HttpRequest& request);

// Ends a send with an error naming the caller's request (a redirect has replaced job.request).
// `outcome` says whether the failure shows that the request did not reach the server; once a
// hop has been answered with a redirect, the caller's request has reached it.
void FailJob(Job& job, std::string_view what, Outcome outcome = Outcome::unknown);
inline void FailJob(Job& job, Failure kind, Outcome outcome = Outcome::unknown) {
  FailJob(job, FailureText(kind), outcome);
}

enum class Redirect { none, follow, tooMany, badScheme };

// A 301, 302 or 303 with a Location is followed as a GET without a body (no Content-Type,
// no credentials once it leaves the origin, which covers https to http, and no cookies while
// it is away from the first hop's); `location` is absolute. Anything else is final.
Redirect RedirectJob(Job& job, long status, std::string_view location);

}  // namespace tidewell::platform::httpclient
