/*
 * Decides how a send proceeds and how its end is worded, working only on the Job and its strings,
 * with no I/O. Refusal checks a request before any hop starts; RedirectJob judges a reply and
 * rewrites the Job in place for the next hop; FailJob ends the send through its callback. The
 * three share the Job's redirect count: RedirectJob saves the caller's method and URL when it
 * first raises the count, and FailJob reads those copies once it is above zero.
 */
#include "platform/httpclient/hop_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "platform/httpclient/url_facts.hpp"
#include "platform/text/ascii.hpp"

namespace tidewell::platform::httpclient {
namespace {

struct FailureForm {
  Failure kind;
  std::string_view lead, trail;  // around the detail
};

// The words of each failure; those of libcurl's own are libcurl's, so that a send fails
// alike on either transport.
constexpr std::array kFailureForms{
    FailureForm{Failure::bodyTooLarge, "reply body too large", ""},
    FailureForm{Failure::headTooLarge, "Invalid reply from server: header limit exceeded", ""},
    FailureForm{Failure::multipleLengths, "Invalid reply from server: multiple Content-Length", ""},
    FailureForm{Failure::invalidReply, "Invalid reply from server: ", ""},
    FailureForm{Failure::emptyReply, "Empty reply from server", ""},
    FailureForm{Failure::partialBody, "transfer closed with outstanding read data remaining", ""},
    FailureForm{Failure::receiveFailed, "Recv failure: ", ""},
    FailureForm{Failure::unsupportedStatus, "Unsupported response code in HTTP response", ""},
    FailureForm{Failure::replyBeforeRequest, "reply before the request was sent whole", ""},
    FailureForm{Failure::tooManyRedirects, "stopped after 10 redirects", ""},
    FailureForm{Failure::redirectScheme, "redirect to an unsupported protocol scheme: ", ""},
    FailureForm{Failure::resolveTimedOut, "Resolving timed out after ", " milliseconds"},
    FailureForm{Failure::unresolved, "Could not resolve host: ", ""},
    FailureForm{Failure::connectTimedOut, "Connection timed out after ", " milliseconds"},
    FailureForm{Failure::connectFailed, "Failed to connect to ", ""},
    FailureForm{Failure::certificate, "SSL certificate problem: ", ""},
    FailureForm{Failure::tlsFailed, "TLS connect error: ", ""},
    FailureForm{Failure::exchangeTimedOut, "Operation timed out after ", " milliseconds"},
    FailureForm{Failure::noTransfer, "cannot create a transfer", ""},
    FailureForm{Failure::notStarted, "cannot start a transfer", ""},
    FailureForm{Failure::stopped, "client stopped", ""},
};

std::string describe(std::string_view method, std::string_view url, std::string_view what) {
  std::string text;
  text.reserve(method.size() + url.size() + what.size() + 4);
  if (!method.empty()) {
    text += platform::text::ToUpper(method[0]);
    text += platform::text::ToLower(method.substr(1));
  }
  text += " \"";
  text += RedactedUrl(url);
  text += "\": ";
  text += what;
  return text;
}

// One form per kind, in the kinds' order, so that a kind is its form's index.
constexpr bool formsFollowTheKinds() {
  for (std::size_t i = 0; i < kFailureForms.size(); ++i) {
    if (kFailureForms[i].kind != static_cast<Failure>(i)) return false;
  }
  // The size check works only while stopped is the last kind: a kind added after it would have no
  // form, and FailureText would index past the table.
  return kFailureForms.size() == static_cast<std::size_t>(Failure::stopped) + 1;
}
static_assert(formsFollowTheKinds(), "every failure kind has its form, in order");

}  // namespace

std::string FailureText(Failure kind, std::string_view detail) {
  // Indexed without a bounds check, relying on the static_assert above. resolveTimedOut with
  // detail "300" gives "Resolving timed out after 300 milliseconds".
  const FailureForm* form = &kFailureForms[static_cast<std::size_t>(kind)];
  std::string text;
  text.reserve(form->lead.size() + detail.size() + form->trail.size());
  text += form->lead;
  text += detail;
  text += form->trail;
  return text;
}

// The comparison is case-sensitive, so callers must pass the name through CanonicalHeaderName
// first; "authorization" would not match.
bool IsCredentialHeader(std::string_view canonicalName) {
  return canonicalName == "Authkey" || canonicalName == "Authorization" ||
         canonicalName == "Proxy-Authorization";
}

// POST, PATCH and unknown methods yield false.
bool MayResend(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"}) {
    if (platform::text::EqualsIgnoreCase(method, m)) return true;
  }
  return false;
}

void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value,
                      std::string_view emptyForm) {
  out += CanonicalHeaderName(name);
  if (value.empty()) {
    out += emptyForm;
    return;
  }
  out += ": ";
  out += value;
}

std::string RedactedUrl(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto authorityStart = scheme + 3;
  const auto authorityEnd = url.find_first_of("/?#", authorityStart);
  const auto at = url.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos || at < authorityStart) return std::string(url);
  const auto colon = url.substr(0, at).find(':', authorityStart);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

std::string Refusal(const HttpRequest& request) {
  const auto scheme = request.url.find("://");
  const bool hasScheme =
      scheme != std::string::npos && scheme > 0 &&
      std::all_of(request.url.begin(), request.url.begin() + static_cast<long>(scheme), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  if (!request.url.empty() && !hasScheme) return "unsupported protocol scheme \"\"";
  for (const auto& [name, value] : request.headers) {
    // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would end
    // before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "invalid header value for \"" + CanonicalHeaderName(name) + "\"";
    }
  }
  return {};
}

void FailJob(Job& job, std::string_view what, Outcome outcome) {
  const bool redirected = job.redirects > 0;
  const std::string& method = redirected ? job.originalMethod : job.request.method;
  const std::string& url = redirected ? job.originalUrl : job.request.url;
  job.done(Fail(describe(method, url, what), redirected ? Outcome::unknown : outcome));
}

Redirect RedirectJob(Job& job, long status, std::string_view location) {
  if ((status != 301 && status != 302 && status != 303) || location.empty()) {
    return Redirect::none;
  }
  // Tested before the count is raised, so ten redirects are followed and the eleventh is refused.
  // Both refusals leave the Job untouched.
  if (job.redirects == kMaxRedirects) return Redirect::tooMany;
  const auto to = SplitUrl(location);
  if (!to || (to->scheme != "http" && to->scheme != "https")) return Redirect::badScheme;
  // The originals must be copied before the URL and method are overwritten below, and only on the
  // first followed redirect.
  if (job.redirects++ == 0) {
    job.originalMethod = job.request.method;
    job.originalUrl = job.request.url;
  }
  const auto from = SplitUrl(job.request.url);
  const bool stays = SameOrigin(to, from);
  // Measured against the first hop, while stays compares with the previous one. Going from A to B
  // and back to A clears foreignOrigin again, but credential headers erased on the way to B stay
  // gone.
  job.foreignOrigin = !SameOrigin(to, SplitUrl(job.originalUrl));
  job.request.url = std::string(location);
  job.request.method = "GET";
  job.request.body.clear();
  // Content-Type goes because the body was just cleared. Names are canonicalised first, so any
  // letter case matches.
  std::erase_if(job.request.headers, [stays](const auto& h) {
    const std::string name = CanonicalHeaderName(h.first);
    return name == "Content-Type" || (!stays && IsCredentialHeader(name));
  });
  return Redirect::follow;
}

}  // namespace tidewell::platform::httpclient
