// The request chain over real HTTP: routing, the document and documentation page,
// media-type checks and negotiation, body binding, reply writing and the error replies.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/openapi/document.hpp"
#include "swagger_gen/restapi/api/served_api_fixture.hpp"
#include "swagger_gen/restapi/operations/tidewell_api.hpp"

namespace {

using namespace tidewell;
namespace tt = tidewell::testing;
using restapi::operations::TidewellAPI;
namespace ops = restapi::operations;
namespace openapi = platform::openapi;
using tt::Fetch;
using tt::HttpCall;
using tt::HttpReply;

// POST answers 200 with a Success describing what was bound ("no body" or the recipient);
// a message "bad" gets the 400 record, "empty" an OK without payload. GET answers the
// payload {"k":"<&>"}, or no payload when the query says "null".
void installRecordingHandlers(TidewellAPI& api) {
  // A handler counts only if it is set before Serve is called: HandlerSetAfterServeIsNeverCalled
  // installs these same two afterwards and still gets 501. No health handler is set here, so the
  // tests below can use /health to see the default reply.
  api.NotificationPostNotificationHandler =
      std::make_shared<ops::notification::PostNotificationHandlerFunc>(
          [](ops::notification::PostNotificationParams p)
              -> boost::asio::awaitable<std::unique_ptr<openapi::Responder>> {
            // A request without a body, or with a body of length 0, reaches the handler with Body
            // unset, so this check has to come before any member is read.
            if (!p.Body) {
              auto ok = std::make_unique<ops::notification::PostNotificationOK>();
              ok->SetPayload({.Code = "200", .Message = "no body"});
              co_return ok;
            }
            // The 400 built here is the operation's own record, with its code as a string ("400").
            // Errors raised before the handler carry a numeric code, as errorReply shows.
            if (p.Body->Message == "bad") {
              auto bad = std::make_unique<ops::notification::PostNotificationBadRequest>();
              bad->SetPayload({.Code = "400", .Message = "bad <one>"});
              co_return bad;
            }
            auto ok = std::make_unique<ops::notification::PostNotificationOK>();
            // Binding has already answered 422 for a missing or null message or recipient, so both
            // are dereferenced without a check. Empty strings do get through and give "to  len 0".
            // The length is in bytes of the decoded text. For "empty" the payload stays unset, and
            // the reply body is then expected to be empty.
            if (p.Body->Message != "empty")
              ok->WithPayload({.Code = "200",
                               .Message = "to " + *p.Body->Recipient + " len " +
                                          std::to_string(p.Body->Message->size())});
            co_return ok;
          });
  api.NotificationGetNotificationHandler =
      std::make_shared<ops::notification::GetNotificationHandlerFunc>(
          [](ops::notification::GetNotificationParams p)
              -> boost::asio::awaitable<std::unique_ptr<openapi::Responder>> {
            auto ok = std::make_unique<ops::notification::GetNotificationOK>();
            if (p.HTTPRequest->target.find("null") == std::string::npos)
              ok->SetPayload(boost::json::object{{"k", "<&>"}});
            co_return ok;
          });
}

// Each test gets a server of its own, with the recording handlers and the Swagger UI page, so
// registrations made in one test cannot leak into another.
class ApiChain : public ::testing::Test {
 protected:
  // Registration goes through prepare, which acts on the registry before the chain is built;
  // handlers set later would be ignored.
  void SetUp() override {
    server_ =
        std::make_unique<tt::ServedApi>(tt::ServedApi::Options{.prepare = [](TidewellAPI& api) {
          installRecordingHandlers(api);
          api.UseSwaggerUI();
        }});
  }
  // Performs one exchange with this test's server. A transport failure is recorded without ending
  // the test, so the caller still gets the reply and its own checks run as well.
  HttpReply call(std::string method, std::string target, std::vector<std::string> headers = {},
                 std::optional<std::string> body = std::nullopt, bool chunked = false) {
    HttpCall c;
    c.method = std::move(method);
    c.url = server_->Url(target);
    c.headers = std::move(headers);
    c.body = std::move(body);
    c.chunked = chunked;
    auto r = Fetch(c);
    // The message reads c.method because the method parameter was moved from above; target was
    // only read, so it still holds its text.
    EXPECT_EQ(r.error, "") << c.method << " " << target;
    return r;
  }

  // Held by pointer so that a test can swap in a server with other options, as
  // DocumentationPageWithEmbeddedAssets does. The new server is fully built before the assignment
  // destroys the old one.
  std::unique_ptr<tt::ServedApi> server_;
};

// Builds the exact text of an error reply. The message is inserted without JSON escaping, so
// callers pass it already escaped, for example \"text/plain\" with its backslashes. There is no
// newline at the end, unlike the replies of operations. The code need not equal the HTTP status: a
// missing required member is code 602 in a 422 reply.
std::string errorReply(int code, std::string_view message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + std::string(message) + "\"}";
}

// The document is matched on its path alone: neither the method nor a query string changes the
// answer, and the body must be byte for byte the embedded text.
TEST_F(ApiChain, DocumentEndpointServesTheStoredBytesForAnyMethod) {
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/swagger.json"},
                                                        {"POST", "/swagger.json"},
                                                        {"GET", "/swagger.json?x=1"},
                                                        {"DELETE", "/swagger.json"}}) {
    auto r = call(method, target);
    EXPECT_EQ(r.status, 200) << method << " " << target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, tt::ApiDocumentText()) << method << " " << target;
  }
  // The document lives at the root only. Under the API's base path the same name goes through
  // ordinary routing and ends as a 404.
  auto under = call("GET", "/tidewell/v1/swagger.json");
  EXPECT_EQ(under.status, 404);
  EXPECT_EQ(under.body, errorReply(404, "path /tidewell/v1/swagger.json was not found"));
}

// The Swagger UI package the build embeds, read here from the set-up's copy.
const std::string kSwaggerUIDir =
    std::string(TIDEWELL_SOURCE_DIR) + "/third_party/swagger-ui/node_modules/swagger-ui-dist/";

// Reads in binary mode because the result is hashed and compared byte for byte. If the file can't
// be opened, the check records a failure and the function returns an empty string, so later
// comparisons fail too.
std::string packageFile(const std::string& name) {
  std::ifstream in(kSwaggerUIDir + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string packageVersion() {
  std::smatch m;
  // The manifest needs a named variable that lives as long as m: the match results are iterators
  // into this string, and m[1] is read from it on return.
  const std::string manifest = packageFile("package.json");
  EXPECT_TRUE(std::regex_search(manifest, m, std::regex(R"re("version":\s*"([^"]+)")re")));
  return m[1];
}

// The subresource integrity value of a package file: sha384- and the base64 of its digest.
std::string integrityOf(const std::string& name) {
  const std::string bytes = packageFile(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha384(), nullptr);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL. A SHA-384 digest has 48 bytes, so this reserves 4 * ((48 + 2) / 3) + 1 = 65.
  // The call returns 64, the length without the NUL, and the resize cuts the string to that.
  std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
  encoded.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, size));
  return "sha384-" + encoded;
}

// The page as it was before it named a version and carried integrity hashes.
constexpr std::string_view kUnpinnedPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>Tidewell</title>
  <link rel="stylesheet" type="text/css" href="https://unpkg.com/swagger-ui-dist/swagger-ui.css">
  <link rel="icon" type="image/png" href="https://unpkg.com/swagger-ui-dist/favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="https://unpkg.com/swagger-ui-dist/favicon-16x16.png" sizes="16x16">
  <style>
    body { margin: 0; background: #fafafa; }
  </style>
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="https://unpkg.com/swagger-ui-dist/swagger-ui-bundle.js"></script>
  <script src="https://unpkg.com/swagger-ui-dist/swagger-ui-standalone-preset.js"></script>
  <script>
    window.onload = function() {
      window.ui = SwaggerUIBundle({
        url: "/swagger.json",
        dom_id: "#swagger-ui",
        deepLinking: true,
        presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
        plugins: [SwaggerUIBundle.plugins.DownloadUrl],
        layout: "StandaloneLayout"
      });
    };
  </script>
</body>
</html>
)";

// The files whose tags must carry an integrity hash, the style sheet included. The page also links
// two favicons, which are not checked for one.
const char* const kPageScripts[] = {"swagger-ui.css", "swagger-ui-bundle.js",
                                    "swagger-ui-standalone-preset.js"};

// By default the page is the CDN one, with the package version pinned in every asset URL
// and the package's own hashes on the style sheet and the scripts.
TEST_F(ApiChain, DocumentationPage) {
  // Checks the page in two steps: first that the pinned URLs and hashes are present, then that
  // removing them gives exactly kUnpinnedPage, so that nothing else in the page differs.
  auto r = call("GET", "/tidewell/v1/docs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  const std::string pinned = "https://unpkg.com/swagger-ui-dist@" + packageVersion() + "/";
  for (const char* file : kPageScripts) {
    // The text starts at the equals sign, so the same check fits href= on the style sheet and src=
    // on the scripts. The hash is computed from the package's file, so a page with a hash of other
    // bytes fails.
    const std::string attributes = "=\"" + pinned + file + "\" integrity=\"" + integrityOf(file) +
                                   "\" crossorigin=\"anonymous\"";
    EXPECT_NE(r.body.find(attributes), std::string::npos) << attributes << "\n" << r.body;
  }
  std::string unpinned = r.body;
  // Replaces one pinned prefix per round, turning "swagger-ui-dist@<version>/" into
  // "swagger-ui-dist/". The loop ends because the replacement has no "@" part and so can't match
  // again.
  for (std::size_t at; (at = unpinned.find(pinned)) != std::string::npos;)
    unpinned.replace(at, pinned.size(), "https://unpkg.com/swagger-ui-dist/");
  // The pattern begins with a space, so the blank before integrity goes too and the tag closes
  // right after its URL, as in kUnpinnedPage.
  unpinned = std::regex_replace(
      unpinned, std::regex(R"( integrity="sha384-[A-Za-z0-9+/=]+" crossorigin="anonymous")"), "");
  EXPECT_EQ(unpinned, kUnpinnedPage);

  // Like the document, the page answers other methods than GET. Its path must match exactly,
  // though: a trailing slash gives 404, whereas the API's routes accept one.
  EXPECT_EQ(call("POST", "/tidewell/v1/docs").status, 200);
  EXPECT_EQ(call("GET", "/tidewell/v1/docs/").status, 404);
  // Nothing else is served under the page's path unless the assets are embedded.
  EXPECT_EQ(call("GET", "/tidewell/v1/docs/swagger-ui.css").status, 404);
}

// Embedded assets: the page loads everything from the service, which serves the package's
// files, licence included, with cache headers.
TEST_F(ApiChain, DocumentationPageWithEmbeddedAssets) {
  // A registry of its own: the defaults' handlers, the page's assets embedded.
  server_ = std::make_unique<tt::ServedApi>(tt::ServedApi::Options{.prepare = [](TidewellAPI& api) {
    // The page is chosen first and then switched to embedded assets. The notification handlers are
    // left out, as only paths under /docs and the root are requested here.
    api.UseSwaggerUI();
    api.UseEmbeddedDocsAssets();
  }});

  auto page = call("GET", "/tidewell/v1/docs");
  EXPECT_EQ(page.status, 200);
  // Without "://" anywhere the page holds no absolute URL, so it can't load anything from another
  // host by one.
  EXPECT_EQ(page.body.find("://"), std::string::npos) << page.body;
  for (const char* file : kPageScripts)
    EXPECT_NE(page.body.find("=\"/tidewell/v1/docs/" + std::string(file) + "\" integrity=\"" +
                             integrityOf(file) + "\""),
              std::string::npos)
        << file << "\n" << page.body;

  // Pairs each served name with its expected type. LICENSE and NOTICE have no extension and are
  // expected as plain text.
  struct Asset {
    const char* file;
    const char* type;
  };
  const Asset assets[] = {
      {"swagger-ui.css", "text/css; charset=utf-8"},
      {"swagger-ui-bundle.js", "application/javascript; charset=utf-8"},
      {"swagger-ui-standalone-preset.js", "application/javascript; charset=utf-8"},
      {"favicon-32x32.png", "image/png"},
      {"favicon-16x16.png", "image/png"},
      {"LICENSE", "text/plain; charset=utf-8"},
      {"NOTICE", "text/plain; charset=utf-8"},
  };
  for (const auto& a : assets) {
    const std::string path = std::string("/tidewell/v1/docs/") + a.file;
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Header("Content-Type"), a.type) << path;
    EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=86400") << path;
    // Compared inside EXPECT_TRUE so that a mismatch prints only the path, not two copies of a
    // script bundle or an image.
    EXPECT_TRUE(r.body == packageFile(a.file)) << path << " differs from the package's file";
    // The entity tag is the file's integrity value in double quotes, so it changes exactly when
    // the content's hash does.
    const std::string etag = "\"" + integrityOf(a.file) + "\"";
    EXPECT_EQ(r.Header("ETag"), etag) << path;
    // A client that sends back the current tag gets 304 and no body; a tag that doesn't match gets
    // the full file again.
    auto again = call("GET", path, {"If-None-Match: " + etag});
    EXPECT_EQ(again.status, 304) << path;
    EXPECT_EQ(again.body, "") << path;
    EXPECT_EQ(call("GET", path, {"If-None-Match: \"other\""}).status, 200) << path;
  }
  EXPECT_NE(call("GET", "/tidewell/v1/docs/LICENSE").body.find("Apache License"),
            std::string::npos);
  // Names outside the table get the usual 404 reply. The assets are stricter than the page itself:
  // POST on one is 404, and they are not reachable from the root.
  auto unknown = call("GET", "/tidewell/v1/docs/index.html");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, errorReply(404, "path /tidewell/v1/docs/index.html was not found"));
  EXPECT_EQ(call("POST", "/tidewell/v1/docs/swagger-ui.css").status, 404);
  EXPECT_EQ(call("GET", "/tidewell/v1/docs/").status, 404);
  EXPECT_EQ(call("GET", "/swagger-ui.css").status, 404);
}

// One row of a routing table. With body unset the reply's text is not compared, as for the
// documentation page.
struct RouteCase {
  std::string method;
  std::string target;
  long status;
  std::optional<std::string> body;  // exact, when set
};

TEST_F(ApiChain, RoutingTable) {
  const std::string notification = "{\"k\":\"<&>\"}\n";
  // The default handler's reply is a JSON string, so the quotes belong to the body, and like the
  // other operation replies it ends in a newline.
  const std::string health = "\"operation health.GetHealth has not yet been implemented\"\n";
  const std::string longSegment(6000, 'a');
  // Paths are cleaned before matching: repeated slashes, "." and ".." are resolved, ".." above the
  // root is dropped, and a trailing slash is ignored. So /tidewell/v1/notification/../health is
  // looked up as /tidewell/v1/health and gives 501. Percent escapes are not decoded to match a
  // route: %6E stands for "n", yet that row is a 404. Methods match in any case, but the 405
  // message repeats the method as it was sent.
  const std::vector<RouteCase> cases = {
      {"GET", "/tidewell/v1/notification", 200, notification},
      {"GET", "/tidewell/v1/notification/", 200, notification},
      {"GET", "/tidewell//v1/notification", 200, notification},
      {"GET", "/tidewell/v1/./notification", 200, notification},
      {"GET", "/tidewell/v1/../v1/notification", 200, notification},
      {"GET", "/../../tidewell/v1/notification", 200, notification},
      {"get", "/tidewell/v1/notification", 200, notification},
      {"gEt", "/tidewell/v1/notification?x=1", 200, notification},
      {"GET", "/tidewell/v1/notification/../health", 501, health},
      {"GET", "/tidewell/v1/health", 501, health},
      {"GET", "/health", 404, errorReply(404, "path /health was not found")},
      {"GET", "/tidewell/v1/%6Eotification", 404,
       errorReply(404, "path /tidewell/v1/%6Eotification was not found")},
      {"GET", "/tidewell/v1/notification%00", 404,
       errorReply(404, "path /tidewell/v1/notification%00 was not found")},
      {"GET", "/tidewell/v1/" + longSegment, 404,
       errorReply(404, "path /tidewell/v1/" + longSegment + " was not found")},
      {"GET", "/", 404, errorReply(404, "path / was not found")},
      {"PUT", "/tidewell/v1/health", 405,
       errorReply(405, "method PUT is not allowed, but [GET] are")},
      {"dElEtE", "/tidewell/v1/health/", 405,
       errorReply(405, "method dElEtE is not allowed, but [GET] are")},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target);
    // Only the first 80 characters of the target are printed, as one row has a segment of 6000.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target.substr(0, 80);
    if (c.body) {
      EXPECT_EQ(r.body, *c.body) << c.method << " " << c.target.substr(0, 80);
    }
    // Checked for each row, so the 404, 405 and 501 replies must be labelled as JSON too.
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.method << " " << c.target;
  }
}

// A request target in absolute form (as a proxy sends it) is routed by its path alone.
TEST_F(ApiChain, AbsoluteFormTargetsAreRoutedByTheirPath) {
  const std::string health = "\"operation health.GetHealth has not yet been implemented\"\n";
  // The scheme is recognised in any case, and the host and port play no part. The second row is
  // reduced to /tidewell//v1/notification/ and then cleaned like any other path. The last row
  // starts with a slash, so nothing is stripped, and its error message shows the path with the
  // double slash still in it.
  const std::vector<RouteCase> cases = {
      {"GET", "http://127.0.0.1/tidewell/v1/health", 501, health},
      {"GET", "HTTP://tidewell.example.org:8080/tidewell//v1/notification/?x=1", 200,
       "{\"k\":\"<&>\"}\n"},
      {"PUT", "https://h/tidewell/v1/health", 405,
       errorReply(405, "method PUT is not allowed, but [GET] are")},
      {"GET", "http://h/nowhere", 404, errorReply(404, "path /nowhere was not found")},
      {"GET", "http://h/swagger.json", 200, tt::ApiDocumentText()},
      {"GET", "http://h/tidewell/v1/docs", 200, std::nullopt},
      // Not an absolute form: the whole target is the path.
      {"GET", "/x/http://h/tidewell/v1/health", 404,
       errorReply(404, "path /x/http://h/tidewell/v1/health was not found")},
  };
  for (const auto& c : cases) {
    // The URL decides only where to connect; requestTarget is what the request line carries. Fetch
    // is used directly because call() has no way to set it.
    auto r = Fetch({.method = c.method, .url = server_->Url("/"), .requestTarget = c.target});
    EXPECT_EQ(r.error, "") << c.target;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.body) {
      EXPECT_EQ(r.body, *c.body) << c.method << " " << c.target;
    }
  }
}

TEST_F(ApiChain, MethodNotAllowedNamesTheOtherMethods) {
  auto r = call("DELETE", "/tidewell/v1/notification");
  EXPECT_EQ(r.status, 405);
  auto allow = r.Header("Allow");
  // A fatal check, because the value is dereferenced right after it.
  ASSERT_TRUE(allow);
  // The order of the methods is not fixed, so both are accepted. The body is then compared with
  // the header's own text, which means that header and message must list them in the same order.
  EXPECT_TRUE(*allow == "GET,POST" || *allow == "POST,GET") << *allow;
  EXPECT_EQ(r.body, errorReply(405, "method DELETE is not allowed, but [" + *allow + "] are"));

  auto put = call("PUT", "/tidewell/v1/health");
  EXPECT_EQ(put.Header("Allow"), "GET");

  // HEAD is not answered by the GET route: it gets 405 like any other method without a handler.
  // The reply has no body, as HTTP requires for HEAD.
  auto head = call("HEAD", "/tidewell/v1/health");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.Header("Allow"), "GET");
  EXPECT_EQ(head.body, "");
}

// One Accept value and the expected status. The marker "-" leaves the field out, which is not the
// same as sending it with an empty value.
struct NegotiationCase {
  std::string accept;  // "Accept: ..." header value; "-" sends none
  long status;
};

TEST_F(ApiChain, AcceptNegotiation) {
  const std::string refused =
      errorReply(406, "unsupported media type requested, only [application/json] are available");
  // Any quality above 0 is enough, so "text/html, application/json;q=0.1" gives 200, while q=0
  // excludes the type even when a wildcard names it. The two malformed rows differ: ";q=abc"
  // leaves no range and counts as no preference, whereas "garbage;;;" counts as a range that
  // matches nothing.
  const std::vector<NegotiationCase> cases = {
      {"-", 200},
      {"application/json", 200},
      {"application/*", 200},
      {"*/*", 200},
      {"application/json;q=0.5", 200},
      {"text/html, application/json;q=0.1", 200},
      {"APPLICATION/JSON", 200},
      {";q=abc", 200},  // no usable range at all: the first offer
      {"text/html", 406},
      {"application/json;q=0", 406},
      {"*/*;q=0", 406},
      {"application/xml, text/*", 406},
      {"garbage;;;", 406},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (c.accept != "-") headers.push_back("Accept: " + c.accept);
    auto r = call("GET", "/tidewell/v1/notification", headers);
    EXPECT_EQ(r.status, c.status) << c.accept;
    // The refusal itself is written as JSON, although the client has just ruled that type out.
    if (c.status == 406) {
      EXPECT_EQ(r.body, refused) << c.accept;
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.accept;
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.accept;
    }
  }
}

// Accept given in several fields is one list: every field takes part, in order.
TEST_F(ApiChain, AcceptInSeveralFieldsIsOneList) {
  // In the second row the first field alone would give 406, as in the table above; the wildcard in
  // the second field makes it 200. That field's name is in lower case, so names are compared
  // without regard to case. The last row shows that a field with another name adds nothing to the
  // list.
  struct Case {
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {{"Accept: text/html", "Accept: application/json"}, 200},
      {{"Accept: application/json;q=0", "accept: */*"}, 200},
      {{"Accept: text/html", "Accept: image/png"}, 406},
      {{"Accept: text/html", "X-Other: application/json"}, 406},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/tidewell/v1/notification", c.headers);
    // Prints two headers by index, so each row must have at least two.
    EXPECT_EQ(r.status, c.status) << c.headers[0] << " | " << c.headers[1];
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.headers[1];
  }
  // The reply of an operation is written with the type the list allows.
  auto posted =
      call("POST", "/tidewell/v1/notification",
           {"Content-Type: application/json", "Accept: text/html", "Accept: application/json"},
           R"({"message":"hi","recipient":"tel:1"})");
  EXPECT_EQ(posted.status, 200);
  // With "Accept: text/html" alone the same POST writes an empty Content-Type, as the next test
  // shows. The value here therefore proves that the second field was taken into account.
  EXPECT_EQ(posted.Header("Content-Type"), "application/json");
}

// The same Accept value makes the GET operation answer 406, but this POST is carried out and its
// JSON reply is written in full. Only the Content-Type shows that no accepted type was found.
TEST_F(ApiChain, PostWithJsonBodyFallsBackToItsOwnTypeButWritesAnEmptyContentType) {
  auto r = call("POST", "/tidewell/v1/notification",
                {"Content-Type: application/json", "Accept: text/html"},
                R"({"message":"hi","recipient":"tel:1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"code\":\"200\",\"message\":\"to tel:1 len 2\"}\n");
  auto ct = r.Header("Content-Type");
  // Header returns an empty optional for an absent field, so this tells a field sent without a
  // value from one not sent at all. It also guards the dereference below.
  ASSERT_TRUE(ct) << "the header is sent, with an empty value";
  EXPECT_EQ(*ct, "");
}

// One POST or GET to the notification path. If neither reply nor replyPrefix is set, only the
// status is checked.
struct BodyCase {
  std::string name;
  std::string method;
  // "Content-Type:" with nothing after the colon leaves the field out, while "Content-Type;" sends
  // it empty. Both rows expect the body to be treated as application/octet-stream and refused with
  // 415.
  std::vector<std::string> headers;
  // Unset means that no body is sent, an empty string that one of length 0 is sent. Both must
  // reach the handler as "no body".
  std::optional<std::string> body;
  bool chunked;
  long status;
  std::optional<std::string> reply;        // exact, when set
  std::optional<std::string> replyPrefix;  // prefix, when set
};

TEST_F(ApiChain, RequestBodyChecksAndBinding) {
  const std::string json = "Content-Type: application/json";
  const std::string valid = R"({"message":"hi","recipient":"tel:1"})";
  // Used as a prefix: the parser's own reason follows "because " and is not pinned down by the
  // tests.
  const std::string parseBody =
      "{\"code\":400,\"message\":\"parsing body body from \\\"\\\" failed, because ";
  // The 20000 brackets are balanced and sit in a member the record doesn't have, so the depth is
  // the only reason to refuse this body with 400.
  std::string deep = R"({"message":"hi","recipient":"tel:1","x":)";
  deep += std::string(20000, '[') + std::string(20000, ']') + "}";
  // The two known members come last, after 5000 others, so the row passes only if unknown members
  // are skipped and reading goes on to the end.
  std::string many = "{";
  for (int i = 0; i < 5000; ++i) many += "\"k" + std::to_string(i) + "\":\"v\",";
  many += R"("message":"hi","recipient":"tel:1"})";
  // The message is 8 << 20 = 8388608 bytes long, and the handler's reply must report that exact
  // length.
  const std::string huge =
      R"({"recipient":"tel:1","message":")" + std::string(8 << 20, 'x') + "\"}";

  // A Content-Type that can't be parsed gives 400 and one that isn't allowed 415; unreadable JSON
  // gives 400, and a missing required member 422 with code 602. With no body the media type isn't
  // checked. "null" counts as a body whose members are missing, not as no body. For "{}" the
  // message is reported before the recipient. Member names match in any case, text after the first
  // JSON value is ignored, and bytes that aren't UTF-8 are accepted.
  const std::vector<BodyCase> cases = {
      {"valid",
       "POST",
       {json},
       valid,
       false,
       200,
       "{\"code\":\"200\",\"message\":\"to tel:1 len 2\"}\n",
       std::nullopt},
      {"charset and case",
       "POST",
       {"Content-Type: Application/JSON; charset=UTF-8"},
       valid,
       false,
       200,
       std::nullopt,
       std::nullopt},
      {"chunked",
       "POST",
       {json},
       valid,
       true,
       200,
       "{\"code\":\"200\",\"message\":\"to tel:1 len 2\"}\n",
       std::nullopt},
      {"text after the value is not read",
       "POST",
       {json},
       valid + " trailing {{{",
       false,
       200,
       std::nullopt,
       std::nullopt},
      {"length 0",
       "POST",
       {json},
       std::string(),
       false,
       200,
       "{\"code\":\"200\",\"message\":\"no body\"}\n",
       std::nullopt},
      {"no body at all",
       "POST",
       {},
       std::nullopt,
       false,
       200,
       "{\"code\":\"200\",\"message\":\"no body\"}\n",
       std::nullopt},
      {"handler's bad request",
       "POST",
       {json},
       R"({"message":"bad","recipient":"x"})",
       false,
       400,
       "{\"code\":\"400\",\"message\":\"bad <one>\"}\n",
       std::nullopt},
      {"ok without payload",
       "POST",
       {json},
       R"({"message":"empty","recipient":"x"})",
       false,
       200,
       std::string(),
       std::nullopt},
      {"text/plain",
       "POST",
       {"Content-Type: text/plain"},
       valid,
       false,
       415,
       errorReply(415,
                  "unsupported media type \\\"text/plain\\\", only [application/json] are allowed"),
       std::nullopt},
      {"no content type",
       "POST",
       {"Content-Type:"},
       valid,
       false,
       415,
       errorReply(415,
                  "unsupported media type \\\"application/octet-stream\\\", only "
                  "[application/json] are allowed"),
       std::nullopt},
      {"empty content type",
       "POST",
       {"Content-Type;"},
       valid,
       false,
       415,
       errorReply(415,
                  "unsupported media type \\\"application/octet-stream\\\", only "
                  "[application/json] are allowed"),
       std::nullopt},
      {"GET body is checked too",
       "GET",
       {"Content-Type: text/plain"},
       "x",
       false,
       415,
       std::nullopt,
       std::nullopt},
      {"unparsable content type",
       "POST",
       {"Content-Type: application/"},
       valid,
       false,
       400,
       std::nullopt,
       "{\"code\":400,\"message\":\"parsing Content-Type header from \\\"application/\\\" failed, "
       "because "},
      {"escaped in the reply",
       "POST",
       {"Content-Type: text/<b>&"},
       valid,
       false,
       400,
       std::nullopt,
       "{\"code\":400,\"message\":\"parsing Content-Type header from "
       "\\\"text/\\u003cb\\u003e\\u0026\\\" failed"},
      {"white space only", "POST", {json}, "   ", false, 400, std::nullopt, parseBody},
      {"truncated",
       "POST",
       {json},
       R"({"message":"hi","recip)",
       false,
       400,
       std::nullopt,
       parseBody},
      {"member of another type",
       "POST",
       {json},
       R"({"message":"hi","recipient":5})",
       false,
       400,
       std::nullopt,
       parseBody},
      {"not an object", "POST", {json}, "[1,2]", false, 400, std::nullopt, parseBody},
      {"nested too deeply", "POST", {json}, deep, false, 400, std::nullopt, parseBody},
      {"recipient missing",
       "POST",
       {json},
       R"({"message":"hi"})",
       false,
       422,
       errorReply(602, "recipient in body is required"),
       std::nullopt},
      {"empty object reports message first",
       "POST",
       {json},
       "{}",
       false,
       422,
       errorReply(602, "message in body is required"),
       std::nullopt},
      {"null",
       "POST",
       {json},
       "null",
       false,
       422,
       errorReply(602, "message in body is required"),
       std::nullopt},
      {"recipient null",
       "POST",
       {json},
       R"({"message":"hi","recipient":null})",
       false,
       422,
       errorReply(602, "recipient in body is required"),
       std::nullopt},
      {"empty texts pass validation",
       "POST",
       {json},
       R"({"message":"","recipient":""})",
       false,
       200,
       "{\"code\":\"200\",\"message\":\"to  len 0\"}\n",
       std::nullopt},
      {"key case",
       "POST",
       {json},
       R"({"MESSAGE":"hey","Recipient":"tel:2"})",
       false,
       200,
       "{\"code\":\"200\",\"message\":\"to tel:2 len 3\"}\n",
       std::nullopt},
      {"non-UTF-8 text",
       "POST",
       {json},
       "{\"message\":\"\xff\xfe\",\"recipient\":\"tel:3\"}",
       false,
       200,
       std::nullopt,
       std::nullopt},
      {"thousands of members",
       "POST",
       {json},
       many,
       false,
       200,
       "{\"code\":\"200\",\"message\":\"to tel:1 len 2\"}\n",
       std::nullopt},
      {"huge",
       "POST",
       {json},
       huge,
       false,
       200,
       "{\"code\":\"200\",\"message\":\"to tel:1 len " + std::to_string(8 << 20) + "\"}\n",
       std::nullopt},
      {"odd-case method", "pOsT", {json}, valid, false, 200, std::nullopt, std::nullopt},
  };
  // The rows share one server, so damage done by one of them can also show in those after it.
  for (const auto& c : cases) {
    auto r = call(c.method, "/tidewell/v1/notification", c.headers, c.body, c.chunked);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
    // Tests whether a reply was given, not whether it has text: the "ok without payload" row holds
    // an empty string and does check for an empty body.
    if (c.reply) {
      EXPECT_EQ(r.body, *c.reply) << c.name;
    }
    if (c.replyPrefix) {
      EXPECT_TRUE(r.body.starts_with(*c.replyPrefix)) << c.name << ": " << r.body;
    }
  }
  // None of that disturbed the service.
  EXPECT_EQ(call("GET", "/tidewell/v1/notification").status, 200);
}

TEST_F(ApiChain, GetNotificationOKWithoutPayloadWritesNull) {
  auto r = call("GET", "/tidewell/v1/notification?null");
  EXPECT_EQ(r.status, 200);
  // GET without a payload writes JSON null and a newline, unlike the POST operation, whose OK
  // without payload has an empty body.
  EXPECT_EQ(r.body, "null\n");
}

// Starts a server with no registrations at all, so each operation is answered by its default
// handler.
TEST(ApiRegistry, DefaultsAnswer501ForEveryOperation) {
  tt::ServedApi server;
  struct Case {
    std::string method, path, message;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/tidewell/v1/health",
            "operation health.GetHealth has not yet been implemented"},
           {"GET", "/tidewell/v1/notification",
            "operation notification.GetNotification has not yet been implemented"},
           {"POST", "/tidewell/v1/notification",
            "operation notification.PostNotification has not yet been implemented"}}) {
    HttpCall call{.method = c.method, .url = server.Url(c.path)};
    // The POST needs an allowed type and both required members. Otherwise the reply would be 415
    // or 422 and the default handler would not be reached.
    if (c.method == "POST") {
      call.headers = {"Content-Type: application/json"};
      call.body = R"({"message":"m","recipient":"tel:1"})";
    }
    auto r = Fetch(call);
    EXPECT_EQ(r.status, 501) << c.path;
    EXPECT_EQ(r.body, "\"" + c.message + "\"\n");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  // The documentation page is the Redoc one unless Swagger UI was chosen.
  auto docs = Fetch({.url = server.Url("/tidewell/v1/docs")});
  EXPECT_NE(docs.body.find("https://unpkg.com/redoc/bundles/redoc.standalone.js"),
            std::string::npos);
  EXPECT_NE(docs.body.find("<title>Tidewell</title>"), std::string::npos);
}

TEST(ApiRegistry, HandlerSetAfterServeIsNeverCalled) {
  // The serve option returns the handler that the server will run, so the test decides what
  // happens before and after Serve. The later registrations change the registry but not the
  // handler already built, hence 501 instead of 200.
  tt::ServedApi server({.serve = [](TidewellAPI& api) {
    auto handler = api.Serve(nullptr);
    installRecordingHandlers(api);
    return handler;
  }});
  auto r = Fetch({.url = server.Url("/tidewell/v1/notification")});
  EXPECT_EQ(r.status, 501);
}

TEST(ApiRegistry, ValidateNamesMissingRegistrations) {
  auto api = tt::NewApi();
  // An untouched registry is complete, because the operations start out with default handlers; a
  // default-constructed Status means success.
  EXPECT_EQ(api->Validate(), tidewell::Status{});
  api->JSONConsumer = nullptr;
  api->NotificationGetNotificationHandler = nullptr;
  api->NotificationPostNotificationHandler = nullptr;
  // The missing entries are reported together in one message, the codec first and then the
  // operations, instead of stopping at the first. Operations appear by their dotted names, not by
  // the names of the fields.
  EXPECT_EQ(
      api->Validate(),
      tidewell::Fail("missing registration: JSONConsumer, notification.GetNotificationHandler, "
                     "notification.PostNotificationHandler"));
}

TEST(ApiRegistry, CustomCodecsWinOverTheJsonOnes) {
  // The body sent is not JSON, so a 200 is possible only if the registered consumer supplied the
  // value. The producer ignores its value and appends fixed text to the output.
  tt::ServedApi server({.prepare = [](TidewellAPI& api) {
    installRecordingHandlers(api);
    api.RegisterProducer("application/json",
                         [](std::string& out, const boost::json::value&) { out += "custom\n"; });
    // The returned object still goes through validation, so it must have both message and
    // recipient; without one of them the reply would be a 422.
    api.RegisterConsumer("application/json", [](std::string_view) {
      return std::expected<boost::json::value, tidewell::Error>(
          boost::json::object{{"message", "m"}, {"recipient", "tel:from-consumer"}});
    });
  }});
  auto r = Fetch({.method = "POST",
                  .url = server.Url("/tidewell/v1/notification"),
                  .headers = {"Content-Type: application/json"},
                  .body = "not even json"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "custom\n");
  // Asks for two types and gets one back: a type without a consumer, here text/plain, is left out
  // of the result.
  auto consumers = server.Api().ConsumersFor({"application/json", "text/plain"});
  EXPECT_EQ(consumers.size(), 1u);
}

TEST(ApiRegistry, RouteBuilderWrapsOnlyMatchedRequestsAndMiddlewareReplacesTheChain) {
  // Shared, because each copy of the wrapper must add to the same count, and atomic, because the
  // server's threads add to it while the test thread reads it.
  auto wrapped = std::make_shared<std::atomic<int>>(0);
  // A builder takes the next handler and returns one that runs around it. Both captures are by
  // value, since the returned handler outlives this call.
  openapi::Builder wrap = [wrapped](platform::http::Handler next) {
    return [wrapped, next](platform::http::Request& r,
                           platform::http::Response& rw) -> boost::asio::awaitable<void> {
      ++*wrapped;
      co_await next(r, rw);
      // A header set after the inner handler has finished still reaches the client, so the reply
      // is not sent until the whole chain has returned.
      rw.SetHeader("X-Wrapped", "yes");
    };
  };
  tt::ServedApi server({.serve = [wrap](TidewellAPI& api) { return api.Serve(wrap); }});
  auto routed = Fetch({.url = server.Url("/tidewell/v1/health")});
  EXPECT_EQ(routed.status, 501);
  EXPECT_EQ(routed.Header("X-Wrapped"), "yes");
  EXPECT_EQ(Fetch({.url = server.Url("/nowhere")}).status, 404);
  EXPECT_EQ(Fetch({.url = server.Url("/swagger.json")}).status, 200);
  // Three requests were made, but only /health matched a route. The 404 and the document are
  // answered outside the wrapper, while a 501 still counts as matched.
  EXPECT_EQ(wrapped->load(), 1);

  // This Middleware ignores the builder it is given and never calls the normal chain. The document
  // endpoint then answers 299 as well, which shows that it is part of what Middleware replaces.
  tt::ServedApi replaced({.prepare = [](TidewellAPI& other) {
    other.Middleware = [](openapi::Builder) -> platform::http::Handler {
      return [](platform::http::Request&,
                platform::http::Response& rw) -> boost::asio::awaitable<void> {
        rw.status = 299;
        co_return;
      };
    };
  }});
  EXPECT_EQ(Fetch({.url = replaced.Url("/swagger.json")}).status, 299);
}

TEST(ApiRegistry, AddMiddlewareForWrapsOneEndpoint) {
  // The path is given without the base path /tidewell/v1 and the method in lower case, yet the
  // wrapper applies to GET /tidewell/v1/health. The header is added even though the default
  // handler answers 501.
  tt::ServedApi server({.prepare = [](TidewellAPI& api) {
    api.AddMiddlewareFor("get", "/health", [](platform::http::Handler next) {
      return [next](platform::http::Request& r,
                    platform::http::Response& rw) -> boost::asio::awaitable<void> {
        co_await next(r, rw);
        rw.SetHeader("X-Health", "wrapped");
      };
    });
  }});
  EXPECT_EQ(Fetch({.url = server.Url("/tidewell/v1/health")}).Header("X-Health"), "wrapped");
  EXPECT_EQ(Fetch({.url = server.Url("/tidewell/v1/notification")}).Header("X-Health"),
            std::nullopt);
}

// The trace switch is read once per process, so the check runs in a fresh one.
TEST(RoutingTrace, LinesOnStandardErrorWhenSwitchedOn) {
  // In this style the child process runs the test binary again instead of continuing from a fork,
  // so a switch already read by this process is not carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error and the exit code must be 0. The
  // groups (.|\n)* let other lines stand between the expected ones, whose order still counts. The
  // variable is set before the server is created, so the route lines are traced too. _Exit runs no
  // destructors and need not flush streams, hence the explicit flush before it. The "{}" body is
  // enough, as only the content type line is looked for.
  EXPECT_EXIT(
      {
        setenv("SWAGGER_DEBUG", "1", 1);
        tt::ServedApi server;
        Fetch({.url = server.Url("/tidewell/v1/health")});
        Fetch({.url = server.Url("/nowhere")});
        Fetch({.method = "PUT", .url = server.Url("/tidewell/v1/health")});
        Fetch({.method = "POST",
               .url = server.Url("/tidewell/v1/notification"),
               .headers = {"Content-Type: application/json"},
               .body = "{}"});
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "adding route GET /tidewell/v1/health \"\"(.|\n)*"
      "looking up route for GET /tidewell/v1/health\n"
      "found a route for GET /tidewell/v1/health with 0 parameters(.|\n)*"
      "responding to GET /tidewell/v1/health with produces: \\[application/json\\]\n"
      "offers: \\[application/json\\]\n"
      "\\[GET /tidewell/v1/health\\] negotiated response format \"application/json\"(.|\n)*"
      "couldn't find a route by path for GET /nowhere(.|\n)*"
      "couldn't find a route by method for PUT /tidewell/v1/health(.|\n)*"
      "validating content type for \"application/json\" against \\[application/json\\]");
}

}  // namespace
