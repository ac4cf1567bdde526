// Single sign-on through the system browser: a one-attempt HTTP listener on
// 127.0.0.1 receives the service's redirect with the session token. Only a
// GET of /callback that carries the attempt's state ends the attempt; any
// other request (a stray local client, a page that guesses the port) gets a
// plain 400 or 404 page and the attempt goes on waiting.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/clock.hpp>
#include <vantle/base/secret.hpp>
#include <vantle/core/auth_error.hpp>
#include <vantle/platform/browser.hpp>

namespace vantle::core {

// The service's sign-on address: {server}/api/v1/session/oidc/{provider}/login
// with the provider as one percent-encoded path segment, then the query
// redirect_uri and state, form-encoded. Errors: InvalidResponse "invalid
// server URL: …".
std::expected<std::string, AuthError> oidc_login_url(std::string_view server, std::string_view provider,
                                                     std::string_view redirect, std::string_view state);

// What ends an attempt.
struct CallbackToken {
  base::Secret token;
};
struct CallbackProviderError {
  std::string code;
  std::string description;
};
using CallbackOutcome = std::variant<CallbackToken, CallbackProviderError>;

// How the listener answers one request, and whether it ends the attempt.
struct CallbackAnswer {
  unsigned status = 400;
  std::string body;  // a fixed page; nothing of the request is echoed
  std::optional<CallbackOutcome> outcome;
};

// The decision for one request to the listener, given the attempt's state.
// Pure; the listener applies it and only the first outcome counts.
CallbackAnswer oidc_callback(std::string_view method, std::string_view target, std::string_view expected_state);

struct OidcLoginOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  // What the timeout is counted on; null: the system's clock.
  std::shared_ptr<base::Clock> clock;
};

// Listens, opens the sign-on address in `browser` and waits for the
// callback. Returns the session token. Errors: InvalidResponse "could not
// bind loopback listener: …", OpenBrowser, Timeout, Provider (the provider's
// error, or "callback did not include a token"), InvalidResponse "callback
// listener closed unexpectedly". The listener's port is closed before this
// returns, whatever the outcome.
boost::asio::awaitable<std::expected<base::Secret, AuthError>> run_oidc_login(std::string_view server,
                                                                              std::string_view provider,
                                                                              platform::UrlOpener& browser,
                                                                              OidcLoginOptions options = {});

}  // namespace vantle::core
