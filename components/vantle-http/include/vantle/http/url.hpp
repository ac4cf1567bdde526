// An absolute http or https URL, parsed once and normalised (lower-case
// scheme and host, "/" for an empty path, no default port, no fragment), and
// the resolution of references against it.
// Plain value; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantle::http {

// Why a text is not a usable URL. The texts are fixed (url_error_text).
enum class UrlError : std::uint8_t {
  empty_host,
  invalid_idna,
  invalid_port,
  invalid_ipv4,
  invalid_ipv6,
  invalid_domain_character,
  relative_without_base,
  relative_with_cannot_be_a_base_base,
  set_host_on_cannot_be_a_base,
  overflow,
};

std::string_view url_error_text(UrlError e);

// The only form of an address that goes into a log: scheme, host, port and
// path, without user information, query or fragment, where sign-in redirects
// and signed download links carry their tokens. A text without "://" is
// cut at its first "?" or "#" all the same.
std::string url_for_log(std::string_view text);

class Url {
 public:
  Url() = default;

  // Parses an absolute URL. Returns relative_without_base for a text without
  // a scheme, relative_with_cannot_be_a_base_base for a scheme other than http
  // or https, and the kind of the first fault otherwise.
  static std::expected<Url, UrlError> parse(std::string_view text);

  // Resolves `reference` (absolute, or relative to this URL) the way a
  // browser resolves a link: an absolute-path reference keeps the scheme,
  // host and port and replaces path, query and fragment.
  std::expected<Url, UrlError> join(std::string_view reference) const;

  const std::string& str() const { return href_; }
  // What a log may show of it (url_for_log).
  std::string for_log() const { return url_for_log(href_); }
  const std::string& scheme() const { return scheme_; }
  // The host without IPv6 brackets, as a resolver wants it.
  const std::string& host() const { return host_; }
  // The effective port (80 or 443 when the URL names none).
  std::uint16_t port() const { return port_; }
  // The request target: path and query.
  const std::string& target() const { return target_; }

  bool is_https() const { return scheme_ == "https"; }
  // 127.0.0.0/8, ::1 and "localhost": hosts that never leave the machine.
  bool is_loopback() const;
  // scheme://host:port, the unit of connection reuse and of credential scope.
  std::string origin() const;
  bool same_origin(const Url& other) const {
    return scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_;
  }

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend struct UrlAccess;
  std::string href_;
  std::string scheme_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string target_;
};

}  // namespace vantle::http
