#include "swagger_gen/restapi/embedded_spec.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

namespace tidewell::restapi {
namespace {

namespace json = boost::json;

// The document's content, written independently of the stored text, members in order.
constexpr const char* kExpected = R"({
"consumes":["application/json"],"produces":["application/json"],"schemes":["https"],
"swagger":"2.0",
"info":{"description":"Tidewell","title":"Tidewell","version":"1.0.0"},
"host":"tidewell.example.org","basePath":"/tidewell/v1",
"paths":{
 "/health":{"get":{"description":"API to get the notification health status","tags":["health"],
   "summary":"Get the health status",
   "responses":{"200":{"description":"OK","schema":{"type":"object"}}}}},
 "/notification":{
  "get":{"description":"Temporary API to get the last notifications sent","tags":["notification"],
   "summary":"Get the last notifications sent",
   "responses":{"200":{"description":"OK","schema":{"type":"object"}}}},
  "post":{"description":"Common Tidewell for different channels like eSMS, email etc. Target address can depict specifics about mode and channel",
   "tags":["notification"],"summary":"Notify the intended person using different channels",
   "parameters":[{"name":"body","in":"body","schema":{"$ref":"#/definitions/NotificationRequest"}}],
   "responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/Success"}},
                "400":{"description":"Bad Request","schema":{"$ref":"#/definitions/Error"}}}}}},
"definitions":{
 "Error":{"type":"object","required":["code","message"],
   "properties":{"code":{"type":"string"},"message":{"type":"string"}}},
 "NotificationRequest":{"type":"object","required":["recipient","message"],
   "properties":{"message":{"type":"string"},
     "recipient":{"description":"this can use address like tel:234343434 or mailto:info@example.com","type":"string"},
     "subject":{"type":"string"}}},
 "Success":{"type":"object","required":["code","message"],
   "properties":{"code":{"type":"string"},"message":{"type":"string"}}}},
"securityDefinitions":{"hasRole":{"type":"oauth2","flow":"accessCode",
  "authorizationUrl":"https://tidewell.example.org/keycloak/auth/realms/Orvane/protocol/openid-connect/auth",
  "tokenUrl":"https://tidewell.example.org/keycloak/auth/realms/Orvane/protocol/openid-connect/token",
  "scopes":{"admin":"scope of super admin","facility-admin":"scope of facility admin",
            "facility-staff":"scope of facility staff"}}}
})";

// Two blanks per level, one member or element per line, keys in their stored order; an
// empty list as [].
void indent(const json::value& v, int depth, std::string& out) {
  const std::string pad(2 * (depth + 1), ' ');
  if (v.is_object()) {
    out += "{\n";
    bool first = true;
    for (const auto& member : v.as_object()) {
      if (!first) out += ",\n";
      first = false;
      out += pad + json::serialize(json::value(member.key())) + ": ";
      indent(member.value(), depth + 1, out);
    }
    out += "\n" + std::string(2 * depth, ' ') + "}";
  } else if (v.is_array() && v.as_array().empty()) {
    out += "[]";
  } else if (v.is_array()) {
    out += "[\n";
    bool first = true;
    for (const auto& element : v.as_array()) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      indent(element, depth + 1, out);
    }
    out += "\n" + std::string(2 * depth, ' ') + "]";
  } else {
    out += json::serialize(v);
  }
}

// Every "$ref" anywhere below `v`, in document order.
void collectRefs(const json::value& v, std::vector<std::string>& refs) {
  if (v.is_object()) {
    for (const auto& member : v.as_object()) {
      if (member.key() == "$ref" && member.value().is_string()) {
        refs.emplace_back(member.value().as_string());
      } else {
        collectRefs(member.value(), refs);
      }
    }
  } else if (v.is_array()) {
    for (const auto& element : v.as_array()) collectRefs(element, refs);
  }
}

// The flattened form is the one the service resolves references in: it holds the same
// bytes as the written form, and every reference in it is local and names a definition
// the document has (a remote or dangling one would fail only when the operation is used).
TEST(EmbeddedSpec, BothFormsHoldTheSameBytes) {
  EXPECT_EQ(SwaggerJSON, FlatSwaggerJSON);
  ASSERT_FALSE(SwaggerJSON.empty());
  EXPECT_EQ(SwaggerJSON.front(), '{');
  EXPECT_EQ(SwaggerJSON.back(), '}');  // no trailing newline
  const json::value flat = json::parse(FlatSwaggerJSON);
  std::vector<std::string> refs;
  collectRefs(flat, refs);
  EXPECT_EQ(refs, (std::vector<std::string>{"#/definitions/NotificationRequest",
                                            "#/definitions/Success", "#/definitions/Error"}));
  const auto& definitions = flat.at("definitions").as_object();
  for (const auto& ref : refs) {
    SCOPED_TRACE(ref);
    const std::string prefix = "#/definitions/";
    ASSERT_TRUE(ref.starts_with(prefix));
    EXPECT_TRUE(definitions.contains(ref.substr(prefix.size())));
  }
}

TEST(EmbeddedSpec, ContentOrderAndIndentation) {
  json::value stored = json::parse(SwaggerJSON);
  json::value expected = json::parse(kExpected);
  // Objects compare equal whatever the order of their members, so this line tells a content error
  // from a mere layout error.
  EXPECT_EQ(stored, expected) << json::serialize(stored);
  std::string want;
  indent(expected, 0, want);
  // The strict check: a swapped pair of members or a single wrong blank passes the comparison
  // above but fails here.
  EXPECT_EQ(SwaggerJSON, want);
  EXPECT_EQ(stored.at("basePath").as_string(), "/tidewell/v1");
}

// With callers checked, GET and POST /notification require the token scheme, the key
// scheme or either; the key scheme is declared beside hasRole. Everything else, the layout
// included, is as in the plain document, which is what comes back with neither on.
TEST(EmbeddedSpec, SecuredFormsRequireDeclaredSchemes) {
  EXPECT_EQ(SecuredSwaggerJSON(false, false), SwaggerJSON);
  const json::value bearer = json::parse(
      R"({"description":"An API key, sent as: Bearer <key>","type":"apiKey","name":"Authorization","in":"header"})");
  for (auto [keys, tokens] : {std::pair{true, false}, {false, true}, {true, true}}) {
    const std::string text = SecuredSwaggerJSON(keys, tokens);
    json::value expected = json::parse(kExpected);
    json::array security;
    if (tokens) security.push_back(json::object{{"hasRole", json::array{}}});
    if (keys) security.push_back(json::object{{"bearer", json::array{}}});
    auto& notification = expected.at("paths").at("/notification").as_object();
    notification.at("get").as_object()["security"] = security;
    notification.at("post").as_object()["security"] = security;
    if (keys) expected.at("securityDefinitions").as_object()["bearer"] = bearer;
    EXPECT_EQ(json::parse(text), expected) << text;
    std::string want;
    indent(expected, 0, want);
    EXPECT_EQ(text, want);
  }
}

}  // namespace
}  // namespace tidewell::restapi
