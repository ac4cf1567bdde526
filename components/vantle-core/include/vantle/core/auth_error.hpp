// AuthError: what can go wrong while signing in against the mail service's
// account interface (password, one-time code, single sign-on). The core
// wraps it as CoreError::Auth and shows its text unchanged.
// Plain value; any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <vantle/http/error.hpp>

namespace vantle::core {

class AuthError {
 public:
  enum class Kind { Http, UnexpectedStatus, InvalidResponse, Timeout, Provider, StateMismatch, OpenBrowser };

  // A transport failure, the time-out or a URL the client cannot use.
  static AuthError http(http::Error e) { return AuthError(Kind::Http, std::move(e)); }
  // A status outside 200 to 299, with the whole body as received.
  static AuthError unexpected_status(std::uint16_t status, std::string body) {
    return AuthError(Kind::UnexpectedStatus, Status{status, std::move(body)});
  }
  static AuthError invalid_response(std::string text) { return AuthError(Kind::InvalidResponse, std::move(text)); }
  static AuthError timeout() { return AuthError(Kind::Timeout, std::monostate{}); }
  // The provider's refusal; only the description is shown.
  static AuthError provider(std::string code, std::string description) {
    return AuthError(Kind::Provider, Provided{std::move(code), std::move(description)});
  }
  static AuthError state_mismatch() { return AuthError(Kind::StateMismatch, std::monostate{}); }
  static AuthError open_browser(std::string text) { return AuthError(Kind::OpenBrowser, std::move(text)); }

  Kind kind() const { return kind_; }
  // The HTTP client's error (Http), else null.
  const http::Error* http_error() const { return std::get_if<http::Error>(&payload_); }
  // UnexpectedStatus: the status and the body; else 0 and empty.
  std::uint16_t status() const;
  std::string_view body() const;
  // Provider: the code and the description; else empty.
  std::string_view provider_code() const;
  std::string_view provider_description() const;
  // The carried text of InvalidResponse and OpenBrowser, else empty.
  std::string_view text() const;

  // "network error: …", "server returned 401: …", "malformed response from
  // server: …", "sign-in was not completed in time", "sign-in failed: …",
  // "sign-in response did not match the request that started it", "could
  // not open the system browser: …".
  std::string message() const;
  // The variant and its payload: UnexpectedStatus(401, "…"), Timeout.
  std::string debug() const;

  friend bool operator==(const AuthError& a, const AuthError& b) { return a.debug() == b.debug(); }

 private:
  struct Status {
    std::uint16_t status;
    std::string body;
  };
  struct Provided {
    std::string code;
    std::string description;
  };
  using Payload = std::variant<std::monostate, http::Error, Status, Provided, std::string>;
  AuthError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}

  Kind kind_;
  Payload payload_;
};

inline std::ostream& operator<<(std::ostream& os, const AuthError& e) { return os << e.debug(); }

}  // namespace vantle::core
