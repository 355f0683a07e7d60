// Authenticator types of the OpenAPI runtime. The API declares no security requirement,
// so no route carries an authenticator; the registry keeps the factory slots only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/handler.hpp"
#include "platform/openapi/errors.hpp"

namespace tidewell::platform::openapi {

// Whether the request was authenticated; an error refuses it.
using Authenticator = std::function<std::optional<ApiError>(const http::Request&)>;
using AuthorizerFunc = std::function<std::optional<ApiError>(const http::Request&)>;

using UserPassCheck =
    std::function<std::optional<ApiError>(const std::string& user, const std::string& password)>;
using TokenCheck = std::function<std::optional<ApiError>(const std::string& token)>;
using ScopedTokenCheck = std::function<std::optional<ApiError>(
    const std::string& token, const std::vector<std::string>& scopes)>;

using BasicAuthenticatorFactory = std::function<Authenticator(UserPassCheck)>;
using APIKeyAuthenticatorFactory =
    std::function<Authenticator(std::string name, std::string in, TokenCheck)>;
using BearerAuthenticatorFactory = std::function<Authenticator(std::string name, ScopedTokenCheck)>;

// A security scheme of the document, by name: its type ("basic", "apiKey", "oauth2").
using SecuritySchemes = std::map<std::string, std::string>;

}  // namespace tidewell::platform::openapi
