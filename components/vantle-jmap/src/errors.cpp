// Display and debug texts of the JMAP errors.
#include <vantle/jmap/errors.hpp>

#include <fmt/format.h>

namespace vantle::jmap {

// Each accessor reads one payload variant that must match kind_: an http::Error for Http, a
// UrlError for Url and a string for the three kinds that use text(). The probing accessors give an
// empty result on a mismatch, while message() and debug() use std::get for Http and Url and would
// throw.
std::optional<http::UrlError> JmapError::url_error() const {
  if (auto* u = std::get_if<http::UrlError>(&payload_)) return *u;
  return std::nullopt;
}

// The view borrows from this error's payload, so it must not outlive the error.
std::string_view JmapError::text() const {
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}

std::string JmapError::message() const {
  switch (kind_) {
    case Kind::Http: return "http error: " + std::get<http::Error>(payload_).message();
    case Kind::Url: return "invalid url: " + std::string(http::url_error_text(std::get<http::UrlError>(payload_)));
    case Kind::Auth: return "authentication failed";
    case Kind::Protocol: return "malformed server response: " + std::string(text());
    case Kind::MissingCapability: return "server does not advertise capability " + std::string(text());
    case Kind::LimitExceeded: return "request exceeds server limits: " + std::string(text());
  }
  return "jmap error";
}

// The {:?} format quotes and escapes the text, so control characters in a server's message stay
// visible.
std::string JmapError::debug() const {
  switch (kind_) {
    case Kind::Http: {
      const auto& e = std::get<http::Error>(payload_);
      return fmt::format("Http({:?}, cause {:?})", e.message(), e.cause());
    }
    case Kind::Url: return fmt::format("Url({:?})", http::url_error_text(std::get<http::UrlError>(payload_)));
    case Kind::Auth: return "Auth";
    case Kind::Protocol: return fmt::format("Protocol({:?})", text());
    case Kind::MissingCapability: return fmt::format("MissingCapability({:?})", text());
    case Kind::LimitExceeded: return fmt::format("LimitExceeded({:?})", text());
  }
  return "JmapError";
}

}  // namespace vantle::jmap
