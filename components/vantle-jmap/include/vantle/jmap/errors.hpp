// What can go wrong when the program talks JMAP: JmapError for a whole
// exchange (transport, URL, credential, reply shape, announced limits) and
// MethodError (method_error.hpp) for one call inside an answered batch.
// Fixed one-line texts.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <vantle/http/error.hpp>
#include <vantle/http/url.hpp>
#include <vantle/jmap/method_error.hpp>

namespace vantle::jmap {

class JmapError {
 public:
  enum class Kind { Http, Url, Auth, Protocol, MissingCapability, LimitExceeded };

  static JmapError http(http::Error e) { return JmapError(Kind::Http, std::move(e)); }
  static JmapError url(http::UrlError e) { return JmapError(Kind::Url, e); }
  static JmapError auth() { return JmapError(Kind::Auth, std::monostate{}); }
  static JmapError protocol(std::string text) { return JmapError(Kind::Protocol, std::move(text)); }
  static JmapError missing_capability(std::string_view uri) {
    return JmapError(Kind::MissingCapability, std::string(uri));
  }
  static JmapError limit_exceeded(std::string text) { return JmapError(Kind::LimitExceeded, std::move(text)); }
  // A reply outside 2xx (Protocol, with the status line as text), with the
  // whole seconds its Retry-After asked the client to wait, if it said.
  static JmapError refused_status(std::string text, std::optional<std::uint64_t> retry_after_secs) {
    JmapError e(Kind::Protocol, std::move(text));
    e.retry_after_secs_ = retry_after_secs;
    return e;
  }

  Kind kind() const { return kind_; }
  // The HTTP layer's error (Http), else nullptr.
  const http::Error* http_error() const { return std::get_if<http::Error>(&payload_); }
  // The URL fault (Url), else none.
  std::optional<http::UrlError> url_error() const;
  // The carried text of Protocol, MissingCapability and LimitExceeded.
  std::string_view text() const;
  // Whole seconds the server asked the client to wait before asking again
  // (its Retry-After); none when it did not say.
  std::optional<std::uint64_t> retry_after_secs() const { return retry_after_secs_; }

  // "http error: …", "invalid url: …", "authentication failed",
  // "malformed server response: …", "server does not advertise capability …",
  // "request exceeds server limits: …".
  std::string message() const;
  // The variant and its payload, for test output.
  std::string debug() const;

  friend bool operator==(const JmapError& a, const JmapError& b) { return a.debug() == b.debug(); }

 private:
  JmapError(Kind k, std::variant<std::monostate, http::Error, http::UrlError, std::string> p)
      : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::variant<std::monostate, http::Error, http::UrlError, std::string> payload_;
  std::optional<std::uint64_t> retry_after_secs_;
};

inline std::ostream& operator<<(std::ostream& os, const JmapError& e) { return os << e.debug(); }

}  // namespace vantle::jmap
