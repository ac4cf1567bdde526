// The mail service's account interface as the sign-in paths use it: the
// server address check, one JSON call per fresh HTTP client (no redirects,
// credentials only to the server's own origin), the reply check, the
// login-method and sign-in reply readers, and the profile and API-key calls.
// Free functions; the calls run on the awaiting coroutine's executor.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/secret.hpp>
#include <vantle/core/auth_error.hpp>
#include <vantle/http/error_body.hpp>
#include <vantle/http/message.hpp>
#include <vantle/json/value.hpp>

namespace vantle::core {

// The longest part of a reply body that an error text carries.
inline constexpr std::size_t kAuthErrorBodyCap = http::kErrorExcerptBytes;

// Why a typed server address is refused; the text is shown as it is.
struct ServerUrlError {
  std::string message;
};

// Trims blanks and trailing "/", puts "https://" in front of a text without
// "://", and checks the result: an absolute https URL, or http to a loopback
// host; no user information, query or fragment. Returns the text as typed
// (letter case, port and path kept), which then names the account.
std::expected<std::string, ServerUrlError> normalize_server_url(std::string_view input);

// One way of signing in that the service offers.
struct PasswordMethod {
  friend bool operator==(const PasswordMethod&, const PasswordMethod&) = default;
};
struct OidcMethod {
  std::string provider;
  std::string display_name;
  std::optional<std::string> icon_url;
  friend bool operator==(const OidcMethod&, const OidcMethod&) = default;
};
using LoginMethod = std::variant<PasswordMethod, OidcMethod>;

// The "methods" of a discovery reply, in the service's order. Errors:
// InvalidResponse "missing `methods`", or the reader's text for an entry that
// does not read (an unknown "type" included).
std::expected<std::vector<LoginMethod>, AuthError> read_login_methods(const json::Value& reply);
// The interface's form: [{"type":"password"},{"type":"oidc","provider":…,
// "displayName":…,"iconUrl":…}], iconUrl left out when there is none.
std::string write_login_methods(const std::vector<LoginMethod>& methods);

// The meaning of a login or verify reply.
struct MfaChallenge {
  base::Secret mfa_token;
  bool webauthn_only = false;
};
struct SessionToken {
  base::Secret token;
};
using LoginReply = std::variant<MfaChallenge, SessionToken>;

// A challenge when "mfa_required" is JSON true (then "mfa_token" is
// required), else the required "token".
std::expected<LoginReply, AuthError> parse_login_reply(const json::Value& reply);

// The required string member `key` of an object; InvalidResponse "missing
// `key`" otherwise.
std::expected<std::string, AuthError> json_required_str(const json::Value& value, std::string_view key);

// Status and body check of one reply: a status outside 2xx is
// UnexpectedStatus with at most kAuthErrorBodyCap bytes of the body; an empty
// body is null; a body that is not JSON is InvalidResponse (a web page gets
// the hint to use the API host).
std::expected<json::Value, AuthError> decode_auth_response(const http::Response& response);

// One call: {server}{path}, a fresh client, a 20-second limit, no redirects.
// The bearer goes only with https, or http to a loopback host.
boost::asio::awaitable<std::expected<json::Value, AuthError>> auth_get_json(std::string_view server,
                                                                            std::string_view path,
                                                                            const base::Secret* bearer);
// The body is a JSON object of texts written compactly with its keys in
// ascending byte order.
struct BodyField {
  std::string_view key;
  std::string_view value;
};
boost::asio::awaitable<std::expected<json::Value, AuthError>> auth_post_json(std::string_view server,
                                                                             std::string_view path,
                                                                             std::vector<BodyField> body,
                                                                             const base::Secret* bearer);

// GET /api/v1/session/me with the session token: "user" then its "email".
boost::asio::awaitable<std::expected<std::string, AuthError>> fetch_account_email(std::string_view server,
                                                                                  const base::Secret& token);
// POST /api/v1/api-keys {"name","scope"} with the session token: "apiKey"
// then its "key".
boost::asio::awaitable<std::expected<base::Secret, AuthError>> create_api_key(std::string_view server,
                                                                              const base::Secret& token,
                                                                              std::string_view name,
                                                                              std::string_view scope);

}  // namespace vantle::core
