/*
 * Holds the OpenAPI document as one constant text and can derive a variant of it that requires a
 * caller. The two public views share the constant, while SecuredSwaggerJSON copies it into a
 * string and splices JSON fragments in by plain text search, without parsing. The search patterns
 * spell out the document's line breaks and indentation, so the layout of the text and the patterns
 * must change together: a pattern that does not occur adds nothing and raises no error.
 */
#include "swagger_gen/restapi/embedded_spec.hpp"

#include <string>

namespace tidewell::restapi {
namespace {

// The stored text; both views below refer to it, so their bytes are identical.
// clang-format off
constexpr char kDocument[] = R"json({
  "consumes": [
    "application/json"
  ],
  "produces": [
    "application/json"
  ],
  "schemes": [
    "https"
  ],
  "swagger": "2.0",
  "info": {
    "description": "Tidewell",
    "title": "Tidewell",
    "version": "1.0.0"
  },
  "host": "tidewell.example.org",
  "basePath": "/tidewell/v1",
  "paths": {
    "/health": {
      "get": {
        "description": "API to get the notification health status",
        "tags": [
          "health"
        ],
        "summary": "Get the health status",
        "responses": {
          "200": {
            "description": "OK",
            "schema": {
              "type": "object"
            }
          }
        }
      }
    },
    "/notification": {
      "get": {
        "description": "Temporary API to get the last notifications sent",
        "tags": [
          "notification"
        ],
        "summary": "Get the last notifications sent",
        "responses": {
          "200": {
            "description": "OK",
            "schema": {
              "type": "object"
            }
          }
        }
      },
      "post": {
        "description": "Common Tidewell for different channels like eSMS, email etc. Target address can depict specifics about mode and channel",
        "tags": [
          "notification"
        ],
        "summary": "Notify the intended person using different channels",
        "parameters": [
          {
            "name": "body",
            "in": "body",
            "schema": {
              "$ref": "#/definitions/NotificationRequest"
            }
          }
        ],
        "responses": {
          "200": {
            "description": "OK",
            "schema": {
              "$ref": "#/definitions/Success"
            }
          },
          "400": {
            "description": "Bad Request",
            "schema": {
              "$ref": "#/definitions/Error"
            }
          }
        }
      }
    }
  },
  "definitions": {
    "Error": {
      "type": "object",
      "required": [
        "code",
        "message"
      ],
      "properties": {
        "code": {
          "type": "string"
        },
        "message": {
          "type": "string"
        }
      }
    },
    "NotificationRequest": {
      "type": "object",
      "required": [
        "recipient",
        "message"
      ],
      "properties": {
        "message": {
          "type": "string"
        },
        "recipient": {
          "description": "this can use address like tel:234343434 or mailto:info@example.com",
          "type": "string"
        },
        "subject": {
          "type": "string"
        }
      }
    },
    "Success": {
      "type": "object",
      "required": [
        "code",
        "message"
      ],
      "properties": {
        "code": {
          "type": "string"
        },
        "message": {
          "type": "string"
        }
      }
    }
  },
  "securityDefinitions": {
    "hasRole": {
      "type": "oauth2",
      "flow": "accessCode",
      "authorizationUrl": "https://tidewell.example.org/keycloak/auth/realms/Orvane/protocol/openid-connect/auth",
      "tokenUrl": "https://tidewell.example.org/keycloak/auth/realms/Orvane/protocol/openid-connect/token",
      "scopes": {
        "admin": "scope of super admin",
        "facility-admin": "scope of facility admin",
        "facility-staff": "scope of facility staff"
      }
    }
  }
})json";
// clang-format on

}  // namespace

// The length leaves out the terminating null that sizeof counts, so the view ends at the closing
// brace. Because of constinit, initializers of other static objects can read it too.
constinit const std::string_view SwaggerJSON{kDocument, sizeof(kDocument) - 1};
constinit const std::string_view FlatSwaggerJSON{kDocument, sizeof(kDocument) - 1};

namespace {

// Inserts `addition` right after the first `anchor` of the text.
void insertAfter(std::string& text, std::string_view anchor, std::string_view addition) {
  // An absent anchor leaves the text as it was; otherwise the addition starts at the first byte
  // past the match.
  std::size_t at = text.find(anchor);
  if (at != std::string::npos) text.insert(at + anchor.size(), addition);
}

}  // namespace

std::string SecuredSwaggerJSON(bool apiKeys, bool tokens) {
  std::string text(SwaggerJSON);
  if (!apiKeys && !tokens) return text;
  // The leading comma is needed because this lands right behind the closing brace of "responses",
  // as the next key of the same operation.
  std::string security = ",\n        \"security\": [";
  // Each scheme gets an object of its own because OpenAPI treats the entries of this list as
  // alternatives: with both flags on, a token or an API key is enough. One object holding both
  // names would demand both.
  if (tokens) security += "\n          {\n            \"hasRole\": []\n          }";
  if (tokens && apiKeys) security += ",";
  if (apiKeys) security += "\n          {\n            \"bearer\": []\n          }";
  security += "\n        ]";
  // After the responses of GET and of POST /notification (the operations that end
  // before "post" and before "definitions"); the scheme after hasRole.
  constexpr std::string_view kResponsesEnd = "\n          }\n        }";
  for (std::string_view next :
       {"\n      },\n      \"post\": {", "\n      }\n    }\n  },\n  \"definitions\""}) {
    // GET /health closes its responses in the same way, so the text that follows is what picks the
    // operation. The insertion goes between the two parts, at + 22, the length of kResponsesEnd.
    std::size_t at = text.find(std::string(kResponsesEnd) + std::string(next));
    if (at != std::string::npos) text.insert(at + kResponsesEnd.size(), security);
  }
  // The document already declares hasRole, so tokens alone need nothing here, while "bearer" would
  // be required by the operations without being declared. The anchor ends with the brace that
  // closes hasRole, hence the comma that starts the addition.
  if (apiKeys)
    insertAfter(
        text, "\"facility-staff\": \"scope of facility staff\"\n      }\n    }",
        ",\n    \"bearer\": {\n      \"description\": \"An API key, sent as: Bearer <key>\",\n"
        "      \"type\": \"apiKey\",\n      \"name\": \"Authorization\",\n"
        "      \"in\": \"header\"\n    }");
  return text;
}

}  // namespace tidewell::restapi
