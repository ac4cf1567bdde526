// Display and debug texts of the sign-in errors.
#include <vantle/core/auth_error.hpp>

#include <fmt/format.h>

namespace vantle::core {

// Turns a sign-in error, kept as a kind_ and a variant payload_, into a text for display (message)
// and one for logs and tests of its fields (debug). The accessors look into the payload with
// get_if and answer 0 or an empty text when it holds another alternative, so they may be called
// for every kind. The Http cases use std::get instead, which throws unless the payload is an
// http::Error, so kind_ and payload_ must agree.
std::uint16_t AuthError::status() const {
  if (const auto* s = std::get_if<Status>(&payload_)) return s->status;
  return 0;
}

std::string_view AuthError::body() const {
  if (const auto* s = std::get_if<Status>(&payload_)) return s->body;
  return {};
}

std::string_view AuthError::provider_code() const {
  if (const auto* p = std::get_if<Provided>(&payload_)) return p->code;
  return {};
}

std::string_view AuthError::provider_description() const {
  if (const auto* p = std::get_if<Provided>(&payload_)) return p->description;
  return {};
}

std::string_view AuthError::text() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}

// The switch has no default label, which lets a compiler warn about a Kind without a case; the
// return after it serves values outside the enumerators.
std::string AuthError::message() const {
  switch (kind_) {
    case Kind::Http: return "network error: " + std::get<http::Error>(payload_).message();
    case Kind::UnexpectedStatus: return fmt::format("server returned {}: {}", status(), body());
    case Kind::InvalidResponse: return fmt::format("malformed response from server: {}", text());
    case Kind::Timeout: return "sign-in was not completed in time";
    // Only the description is shown here; the provider's code appears in debug() alone.
    case Kind::Provider: return fmt::format("sign-in failed: {}", provider_description());
    case Kind::StateMismatch: return "sign-in response did not match the request that started it";
    case Kind::OpenBrowser: return fmt::format("could not open the system browser: {}", text());
  }
  return "sign-in error";
}

std::string AuthError::debug() const {
  switch (kind_) {
    case Kind::Http: {
      const auto& e = std::get<http::Error>(payload_);
      // The {:?} format quotes and escapes, so a line break inside a text from outside stays
      // visible as \n.
      return fmt::format("Http({:?}, cause {:?})", e.message(), e.cause());
    }
    case Kind::UnexpectedStatus: return fmt::format("UnexpectedStatus({}, {:?})", status(), body());
    case Kind::InvalidResponse: return fmt::format("InvalidResponse({:?})", text());
    case Kind::Timeout: return "Timeout";
    case Kind::Provider: return fmt::format("Provider({:?}, {:?})", provider_code(), provider_description());
    case Kind::StateMismatch: return "StateMismatch";
    case Kind::OpenBrowser: return fmt::format("OpenBrowser({:?})", text());
  }
  return "AuthError";
}

}  // namespace vantle::core
