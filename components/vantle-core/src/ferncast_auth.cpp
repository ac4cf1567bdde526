// The account-service client: address check, JSON calls, reply readers.
#include <vantle/core/ferncast_auth.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include <vantle/base/ascii.hpp>
#include <vantle/http/client.hpp>
#include <vantle/http/error_body.hpp>
#include <vantle/http/url.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>
#include <vantle/json/unicode.hpp>

namespace vantle::core {

namespace asio = boost::asio;

namespace {

// Speaks JSON over HTTP with the account service for sign-in. normalize_server_url turns what a
// user typed into the base address; auth_get_json and auth_post_json pass that address and a path
// to auth_call, which sends one request and gives the response to decode_auth_response. The
// readers then take login methods, tokens, the account's e-mail or a new API key out of the
// decoded value. auth_call checks only that the URL parses, so the https rule rests on the address
// having been normalized before.
constexpr std::chrono::seconds kAuthCallTimeout{20};

// Used by decode_auth_response for a successful reply that is not JSON and starts with '<'.
constexpr std::string_view kWebPageHint =
    "server returned a web page instead of JSON \u2014 this looks like the webmail app's address rather than the "
    "JMAP/API server; use the API host instead";

// The result is a view into the argument, whose storage must outlive it. A text of slashes alone
// becomes empty.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

AuthError invalid(std::string text) { return AuthError::invalid_response(std::move(text)); }

// The fields of an "oidc" entry, read by the record reader for its texts.
struct OidcFields {
  std::string provider;
  std::string displayName;
  std::optional<std::string> iconUrl;
};
constexpr auto json_record(std::type_identity<OidcFields>) {
  return json::record("OidcMethod", json::field("provider", &OidcFields::provider),
                      json::field("displayName", &OidcFields::displayName),
                      json::field("iconUrl", &OidcFields::iconUrl, json::optional, json::when_present));
}

// The interface's form of one method, keys in this order.
struct MethodRecord {
  // One record covers both kinds of method; a password entry fills only the type.
  std::string type;
  std::optional<std::string> provider;
  std::optional<std::string> displayName;
  std::optional<std::string> iconUrl;
};
constexpr auto json_record(std::type_identity<MethodRecord>) {
  return json::record("LoginMethod", json::field("type", &MethodRecord::type),
                      json::field("provider", &MethodRecord::provider, json::optional, json::when_present),
                      json::field("displayName", &MethodRecord::displayName, json::optional, json::when_present),
                      json::field("iconUrl", &MethodRecord::iconUrl, json::optional, json::when_present));
}

// The error is a bare text: read_login_methods adds the entry's position and makes it an
// AuthError.
std::expected<LoginMethod, std::string> read_method(const json::Value& entry) {
  if (!entry.is_object()) return std::unexpected(std::string("invalid type, expected a login method object"));
  const json::Value* type = entry.find("type");
  if (!type) return std::unexpected(std::string("missing field `type`"));
  const std::string* t = type->if_string();
  if (!t) return std::unexpected(std::string("invalid type of `type`, expected a string"));
  // Other members of a password entry are not looked at.
  if (*t == "password") return PasswordMethod{};
  if (*t == "oidc") {
    auto fields = json::deserialize_record_from_value<OidcFields>(entry);
    if (!fields) return std::unexpected(fields.error().display());
    return OidcMethod{std::move(fields->provider), std::move(fields->displayName), std::move(fields->iconUrl)};
  }
  // The service's own text is not repeated: it may be anything.
  return std::unexpected(std::string("unknown variant of `type`, expected `password` or `oidc`"));
}

// An asio awaitable starts only when it is awaited, so whatever server, path and bearer refer to
// must live until then and through the call. The method and the body are held by value and belong
// to the coroutine.
boost::asio::awaitable<std::expected<json::Value, AuthError>> auth_call(std::string method, std::string_view server,
                                                                        std::string_view path, std::string body,
                                                                        const base::Secret* bearer) {
  // The path must begin with a slash: "myhost/base/" and "/api" join to "myhost/base/api", with
  // one slash between them.
  std::string address = std::string(without_trailing_slashes(server)) + std::string(path);
  auto url = http::Url::parse(address);
  if (!url) {
    co_return std::unexpected(AuthError::http(http::Error{
        http::Error::Kind::invalid_request, "invalid URL: " + std::string(http::url_error_text(url.error()))}));
  }
  http::ClientOptions options;
  // Redirects are turned off twice, here for the client and below for the request.
  options.max_redirects = 0;
  auto client = http::HttpClient::create(co_await asio::this_coro::executor, options);
  if (!client) co_return std::unexpected(AuthError::http(client.error()));
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(*url);
  request.timeout = kAuthCallTimeout;
  // A redirect is answered like any other status outside 2xx: the password
  // or token never follows it anywhere.
  request.follow_redirects = false;
  // An empty text stands for no body, as auth_get_json passes it. A POST without fields still has
  // one, the empty JSON object.
  if (!body.empty()) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
  }
  // A null bearer sends the request without authorization, as fits calls made before there is a
  // token.
  if (bearer) request.authorization = base::Secret("Bearer " + std::string(bearer->expose()));
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return std::unexpected(AuthError::http(std::move(response.error())));
  // Any status reaches this point; only a failed exchange has returned above as an Http error.
  co_return decode_auth_response(*response);
}

}  // namespace

std::expected<std::string, ServerUrlError> normalize_server_url(std::string_view input) {
  std::string_view text = json::trim_white_space(input);
  const bool typed_scheme = text.find("://") != std::string_view::npos;
  // Blanks between trailing slashes go too: "/ //" is no address.
  for (std::string_view before; before != text;) {
    // Passes repeat until one changes nothing. "host/ /" becomes "host/" in the first pass, "host"
    // in the second, and the third ends the loop.
    before = text;
    text = json::trim_white_space(without_trailing_slashes(text));
  }
  if (text.empty()) return std::unexpected(ServerUrlError{"server URL is required"});
  // "http://" alone lost its slashes above; it names no host, not a host "http".
  std::string candidate = !typed_scheme                                ? "https://" + std::string(text)
                          : text.find("://") == std::string_view::npos ? std::string(text) + "//"
                                                                       : std::string(text);

  // The separator is found in all three forms of the candidate: it was put in front, restored at
  // the end or still there. So sep + 3 below stays within the text.
  const std::size_t sep = candidate.find("://");
  std::string_view scheme_text = std::string_view(candidate).substr(0, sep);
  const bool scheme_syntax = !scheme_text.empty() && std::isalpha(static_cast<unsigned char>(scheme_text[0])) &&
                             std::all_of(scheme_text.begin(), scheme_text.end(), [](unsigned char c) {
                               return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                             });
  if (scheme_syntax) {
    // Lowered for the comparison and the error text only; the candidate keeps the case it was
    // typed in.
    std::string scheme = base::ascii_lower(scheme_text);
    if (scheme != "http" && scheme != "https")
      return std::unexpected(ServerUrlError{"unsupported URL scheme " + scheme});
  }
  auto url = http::Url::parse(candidate);
  if (!url)
    return std::unexpected(ServerUrlError{"invalid server URL: " + std::string(http::url_error_text(url.error()))});

  std::string_view after = std::string_view(candidate).substr(sep + 3);
  // The authority ends at the first '/', '?' or '#', or with the text, so an '@' in the path is
  // not taken for a user name.
  std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(ServerUrlError{"server URL must not contain a user name or password"});
  // auth_call appends its path to the end of the address, where a query or fragment would swallow
  // it.
  if (candidate.find_first_of("?#") != std::string::npos)
    return std::unexpected(ServerUrlError{"server URL must not contain a query or fragment"});
  // Passwords and API keys travel on these requests.
  if (!url->is_https() && !url->is_loopback())
    return std::unexpected(ServerUrlError{"server URL must use https (plain http only for this machine)"});
  // The checked text itself is returned, not a form rebuilt from the parsed URL.
  return candidate;
}

// All or nothing: one entry that cannot be read, an unknown type included, fails the whole list.
// An empty list is valid and gives an empty result.
std::expected<std::vector<LoginMethod>, AuthError> read_login_methods(const json::Value& reply) {
  const json::Value* methods = reply.find("methods");
  if (!methods) return std::unexpected(invalid("missing `methods`"));
  const json::Array* entries = methods->if_array();
  if (!entries) return std::unexpected(invalid("invalid type of `methods`, expected a list of login methods"));
  std::vector<LoginMethod> out;
  out.reserve(entries->size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    auto m = read_method((*entries)[i]);
    // Positions count from 0, so a bad second entry is reported as login method 1.
    if (!m) return std::unexpected(invalid(m.error() + " in login method " + std::to_string(i)));
    out.push_back(std::move(*m));
  }
  return out;
}

// Writes the methods in their given order as a JSON list. Whatever is not an OidcMethod is written
// as a password entry, so a further alternative of LoginMethod needs a branch of its own here.
std::string write_login_methods(const std::vector<LoginMethod>& methods) {
  std::vector<MethodRecord> records;
  records.reserve(methods.size());
  for (const auto& m : methods) {
    if (const auto* o = std::get_if<OidcMethod>(&m)) {
      // The values are matched to MethodRecord's members by position. Its last three share one
      // type, so members put in another order would still compile and swap the texts.
      records.push_back({"oidc", o->provider, o->display_name, o->icon_url});
    } else {
      records.push_back({"password", std::nullopt, std::nullopt, std::nullopt});
    }
  }
  auto text = json::serialize_record_to_text(records);
  // The texts came from a JSON reader, so they are valid UTF-8.
  return text ? std::move(*text) : std::string("[]");
}

// An absent key and a value that is not a string give the same "missing" text. An empty string is
// accepted.
std::expected<std::string, AuthError> json_required_str(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  const std::string* s = member ? member->if_string() : nullptr;
  if (!s) return std::unexpected(invalid("missing `" + std::string(key) + "`"));
  return *s;
}

// Only a JSON true in mfa_required makes the reply a challenge. If it is absent, false or of
// another type, the reply must carry a session token instead.
std::expected<LoginReply, AuthError> parse_login_reply(const json::Value& reply) {
  const json::Value* required = reply.find("mfa_required");
  if (required && required->if_bool() && *required->if_bool()) {
    auto token = json_required_str(reply, "mfa_token");
    if (!token) return std::unexpected(token.error());
    const json::Value* webauthn = reply.find("webauthn_available");
    const bool webauthn_available = webauthn && webauthn->if_bool() && *webauthn->if_bool();
    const json::Value* factors = reply.find("factors");
    // An absent, non-list or empty "factors" counts as no other factor. With webauthn_available
    // true, an empty list makes the challenge's flag true, while a list with one entry makes it
    // false.
    const bool no_other_factor = !factors || !factors->if_array() || factors->if_array()->empty();
    return MfaChallenge{base::Secret(std::move(*token)), webauthn_available && no_other_factor};
  }
  auto token = json_required_str(reply, "token");
  if (!token) return std::unexpected(token.error());
  return SessionToken{base::Secret(std::move(*token))};
}

// The status is judged before the body, so an HTML error page with status 502 is reported as that
// status with an excerpt, not as a web page in place of JSON.
std::expected<json::Value, AuthError> decode_auth_response(const http::Response& response) {
  if (!response.ok()) {
    return std::unexpected(AuthError::unexpected_status(static_cast<std::uint16_t>(response.status),
                                                        http::error_body_excerpt(response.body)));
  }
  // Bytes that are not UTF-8 are replaced before parsing. rest is a view into this copy, so body
  // must stay unchanged while rest is in use.
  std::string body = json::with_replacement_characters(response.body);
  std::string_view rest = body;
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  // A blank body with a good status is a success without content, not a parse error.
  if (rest.empty()) return json::Value();
  auto value = json::parse(body);
  if (value) return std::move(*value);
  // Asked only after parsing failed; no JSON text begins with '<', so this merely picks the more
  // helpful message.
  if (rest.front() == '<') return std::unexpected(invalid(std::string(kWebPageHint)));
  return std::unexpected(invalid(value.error().display()));
}

boost::asio::awaitable<std::expected<json::Value, AuthError>> auth_get_json(std::string_view server,
                                                                            std::string_view path,
                                                                            const base::Secret* bearer) {
  co_return co_await auth_call(std::string("GET"), server, path, {}, bearer);
}

boost::asio::awaitable<std::expected<json::Value, AuthError>> auth_post_json(std::string_view server,
                                                                             std::string_view path,
                                                                             std::vector<BodyField> body,
                                                                             const base::Secret* bearer) {
  json::Object object;
  // A key given twice keeps its last value, since insert_or_assign overwrites.
  for (const auto& f : body) object.insert_or_assign(std::string(f.key), json::Value(f.value));
  auto text = json::write(json::Value(std::move(object)));
  // Nothing has been sent when this fails.
  if (!text) co_return std::unexpected(invalid("request text is not valid UTF-8"));
  co_return co_await auth_call(std::string("POST"), server, path, std::move(*text), bearer);
}

// Asks who the session token belongs to and reads the "email" member of "user" in the reply. Each
// level has its own "missing" text, so the error tells which one was absent.
boost::asio::awaitable<std::expected<std::string, AuthError>> fetch_account_email(std::string_view server,
                                                                                  const base::Secret& token) {
  auto reply = co_await auth_get_json(server, std::string_view("/api/v1/session/me"), &token);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const json::Value* user = reply->find("user");
  if (!user) co_return std::unexpected(invalid("missing `user`"));
  co_return json_required_str(*user, "email");
}

// Creates a key under the given name and scope, with the session token as authorization. The new
// key is read from "key" inside "apiKey" and goes straight into a base::Secret.
boost::asio::awaitable<std::expected<base::Secret, AuthError>> create_api_key(std::string_view server,
                                                                              const base::Secret& token,
                                                                              std::string_view name,
                                                                              std::string_view scope) {
  // Built before the call: GCC 12 miscompiles this braced list as a
  // coroutine argument ("array used as initializer").
  std::vector<BodyField> body;
  body.push_back(BodyField{"name", name});
  body.push_back(BodyField{"scope", scope});
  auto reply = co_await auth_post_json(server, std::string_view("/api/v1/api-keys"), std::move(body), &token);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const json::Value* api_key = reply->find("apiKey");
  if (!api_key) co_return std::unexpected(invalid("missing `apiKey`"));
  auto key = json_required_str(*api_key, "key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  co_return base::Secret(std::move(*key));
}

}  // namespace vantle::core
