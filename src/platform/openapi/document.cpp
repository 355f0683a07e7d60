/*
 * Turns the bytes of an OpenAPI 2.0 JSON document into a flat list of operations with their media
 * types, parameters and security names. Parsing goes from the root inwards and stops at the first
 * structural error, returning its message instead of a partly filled document. The root's media
 * type lists are read before the paths, because an operation without its own list takes a copy of
 * them. Lookups afterwards scan the finished list and hand out pointers into it.
 */
#include "platform/openapi/document.hpp"

#include <boost/json/parse.hpp>

#include "platform/openapi/paths.hpp"

namespace tidewell::platform::openapi {

namespace json = boost::json;

namespace {

// An absent key gives an empty list, not an error, so a caller that must tell absent from empty
// has to check for the key itself. One entry that is not a string fails the whole list.
std::expected<std::vector<std::string>, Error> stringList(const json::object& o,
                                                          std::string_view key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end()) return out;
  if (!it->value().is_array()) return Fail(std::string(key) + " is not an array");
  for (const auto& v : it->value().get_array()) {
    if (!v.is_string()) return Fail(std::string(key) + " holds a non-string entry");
    out.emplace_back(v.get_string());
  }
  return out;
}

}  // namespace

// The first parameter with in "body", or null. The pointer aims into this operation's own vector
// and is valid only as long as that is unchanged.
const Parameter* Operation::BodyParameter() const {
  for (const auto& p : parameters)
    if (p.in == "body") return &p;
  return nullptr;
}

// The method may come in any case, but the path must equal the document's text exactly, without
// the base path. The result points into operations_, so the Document must outlive it.
const Operation* Document::OperationFor(std::string_view method, std::string_view path) const {
  std::string m = UpperMethod(method);
  for (const auto& op : operations_)
    if (op.method == m && op.path == path) return &op;
  return nullptr;
}

std::expected<Document, Error> Document::Parse(std::string_view bytes) {
  Document doc;
  doc.raw_ = std::string(bytes);
  // With an error code passed in, a syntax error is reported through ec instead of thrown, so ec
  // has to be checked before json_ is used.
  boost::system::error_code ec;
  doc.json_ = json::parse(bytes, ec);
  if (ec) return Fail("the API document is not valid JSON: " + ec.message());
  if (!doc.json_.is_object()) return Fail("the API document is not a JSON object");
  const auto& root = doc.json_.get_object();
  auto version = root.find("swagger");
  if (version == root.end() || !version->value().is_string() ||
      version->value().get_string() != "2.0")
    return Fail("the API document is not an OpenAPI 2.0 document (swagger: \"2.0\")");

  if (auto bp = root.find("basePath"); bp != root.end()) {
    if (!bp->value().is_string()) return Fail("basePath is not a string");
    std::string base(bp->value().get_string());
    // Both "" and "/" end up as "", so a path that starts with a slash can be appended without
    // doubling it.
    doc.basePath_ = base.empty() ? "" : CleanPath(base);
    if (doc.basePath_ == "/") doc.basePath_.clear();
  }
  if (auto info = root.find("info"); info != root.end() && info->value().is_object()) {
    auto t = info->value().get_object().find("title");
    if (t != info->value().get_object().end() && t->value().is_string())
      doc.title_ = std::string(t->value().get_string());
  }
  auto consumes = stringList(root, "consumes");
  if (!consumes) return std::unexpected(consumes.error());
  doc.consumes_ = std::move(*consumes);
  auto produces = stringList(root, "produces");
  if (!produces) return std::unexpected(produces.error());
  doc.produces_ = std::move(*produces);

  auto paths = root.find("paths");
  if (paths == root.end() || !paths->value().is_object())
    return Fail("the API document has no paths object");
  static constexpr std::string_view kMethods[] = {"get",     "put",  "post", "delete",
                                                  "options", "head", "patch"};
  for (const auto& [path, item] : paths->value().get_object()) {
    if (!item.is_object()) return Fail("path " + std::string(path) + " is not an object");
    const auto& ops = item.get_object();
    for (auto method : kMethods) {
      auto it = ops.find(method);
      if (it == ops.end()) continue;
      if (!it->value().is_object())
        return Fail("operation " + std::string(method) + " " + std::string(path) +
                    " is not an object");
      const auto& o = it->value().get_object();
      Operation op;
      op.method = UpperMethod(method);
      op.path = std::string(path);
      if (auto id = o.find("operationId"); id != o.end() && id->value().is_string())
        op.id = std::string(id->value().get_string());
      // Both lists are checked even where the document's list is used in the end, so the moves
      // below only touch values known to be present.
      auto c = stringList(o, "consumes");
      auto p = stringList(o, "produces");
      if (!c) return std::unexpected(c.error());
      if (!p) return std::unexpected(p.error());
      // The test is for the key, not for an empty list: "consumes": [] leaves the operation with
      // no types, while leaving the key out inherits the document's.
      op.consumes = o.contains("consumes") ? std::move(*c) : doc.consumes_;
      op.produces = o.contains("produces") ? std::move(*p) : doc.produces_;
      if (auto params = o.find("parameters"); params != o.end()) {
        if (!params->value().is_array()) return Fail("parameters is not an array");
        for (const auto& pv : params->value().get_array()) {
          if (!pv.is_object()) return Fail("a parameter is not an object");
          const auto& po = pv.get_object();
          // A field that is missing or of the wrong type keeps its default: an empty name or in,
          // and required false.
          Parameter param;
          if (auto n = po.find("name"); n != po.end() && n->value().is_string())
            param.name = std::string(n->value().get_string());
          if (auto in = po.find("in"); in != po.end() && in->value().is_string())
            param.in = std::string(in->value().get_string());
          if (auto r = po.find("required"); r != po.end() && r->value().is_bool())
            param.required = r->value().get_bool();
          op.parameters.push_back(std::move(param));
        }
      }
      if (auto sec = o.find("security"); sec != o.end() && sec->value().is_array()) {
        // Gathers the scheme names in document order without their scopes: [{"a": []}, {"b": []}]
        // gives a, b.
        for (const auto& req : sec->value().get_array())
          if (req.is_object())
            for (const auto& [name, scopes] : req.get_object()) op.security.emplace_back(name);
      }
      doc.operations_.push_back(std::move(op));
    }
  }
  return doc;
}

std::expected<Document, Error> LoadEmbedded(std::string_view swaggerJSON,
                                            std::string_view flatSwaggerJSON) {
  auto doc = Document::Parse(swaggerJSON);
  if (!doc) return std::unexpected(doc.error());
  // The flattened form is parsed only to prove that it loads; its result is dropped, and the
  // prefix tells its failure from one in the written form.
  auto flat = Document::Parse(flatSwaggerJSON);
  if (!flat) return Fail("flattened form: " + flat.error().message);
  return doc;
}

}  // namespace tidewell::platform::openapi
