// The loaded API document and what routing, negotiation and binding take from it.
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace tidewell::platform::openapi {

struct Parameter {
  std::string name;
  std::string in;  // "body", "query", "header", "path", "formData"
  bool required = false;
};

struct Operation {
  std::string method;                 // upper case
  std::string path;                   // as written in the document, relative to the base path
  std::string id;                     // operationId, often empty
  std::vector<std::string> consumes;  // the operation's own list, else the document's
  std::vector<std::string> produces;  // likewise
  std::vector<Parameter> parameters;
  std::vector<std::string> security;  // names of required schemes (none in this API)

  const Parameter* BodyParameter() const;
};

class Document {
 public:
  // The raw bytes, served unchanged at "/swagger.json".
  const std::string& Raw() const { return raw_; }
  const boost::json::value& Json() const { return json_; }
  // Cleaned, without a trailing slash ("" when the document has none).
  const std::string& BasePath() const { return basePath_; }
  const std::string& Title() const { return title_; }
  const std::vector<std::string>& Consumes() const { return consumes_; }
  const std::vector<std::string>& Produces() const { return produces_; }
  // In document order: paths as written, methods in get, put, post, delete, options,
  // head, patch order within a path.
  const std::vector<Operation>& Operations() const { return operations_; }
  const Operation* OperationFor(std::string_view method, std::string_view path) const;

  // Parses and analyses one OpenAPI 2.0 JSON document.
  static std::expected<Document, Error> Parse(std::string_view bytes);

 private:
  std::string raw_;
  boost::json::value json_;
  std::string basePath_;
  std::string title_;
  std::vector<std::string> consumes_;
  std::vector<std::string> produces_;
  std::vector<Operation> operations_;
};

// Loads the document from its two embedded forms (the written and the flattened one);
// the result keeps the bytes of the first for serving.
std::expected<Document, Error> LoadEmbedded(std::string_view swaggerJSON,
                                            std::string_view flatSwaggerJSON);

}  // namespace tidewell::platform::openapi
