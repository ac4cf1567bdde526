// URL parsing and resolution over Boost.URL, with the normalisation a
// browser applies to http(s) URLs and the fault kinds users are shown.
#include <vantle/http/url.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <vantle/base/ascii.hpp>

namespace vantle::http {

namespace urls = boost::urls;

std::string_view url_error_text(UrlError e) {
  switch (e) {
    case UrlError::empty_host: return "empty host";
    case UrlError::invalid_idna: return "invalid international domain name";
    case UrlError::invalid_port: return "invalid port number";
    case UrlError::invalid_ipv4: return "invalid IPv4 address";
    case UrlError::invalid_ipv6: return "invalid IPv6 address";
    case UrlError::invalid_domain_character: return "invalid domain character";
    case UrlError::relative_without_base: return "relative URL without a base";
    case UrlError::relative_with_cannot_be_a_base_base: return "relative URL with a cannot-be-a-base base";
    case UrlError::set_host_on_cannot_be_a_base: return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case UrlError::overflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid url";
}

namespace {

using base::ascii_lower;

bool has_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.begin() + colon,
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Boost.URL says only that a text is not a URI; find which part of the
// authority is at fault so the user sees what to fix.
UrlError classify_authority_fault(std::string_view text) {
  auto start = text.find("//");
  if (start == std::string_view::npos) return UrlError::invalid_domain_character;
  std::string_view rest = text.substr(start + 2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return UrlError::invalid_ipv6;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() == ':') return UrlError::invalid_port;
    return UrlError::invalid_ipv6;
  }
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    host = authority.substr(0, colon);
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return UrlError::invalid_port;
  }
  if (host.empty()) return UrlError::empty_host;
  if (std::any_of(host.begin(), host.end(), [](unsigned char c) { return c >= 0x80; })) return UrlError::invalid_idna;
  return UrlError::invalid_domain_character;
}

}  // namespace

struct UrlAccess {
  static std::expected<Url, UrlError> from_view(urls::url_view v);
};

std::expected<Url, UrlError> Url::parse(std::string_view text) {
  if (text.size() > 0xFFFFFFFFu) return std::unexpected(UrlError::overflow);
  // Browsers ignore surrounding blanks in a typed address.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  if (!has_scheme(text)) return std::unexpected(UrlError::relative_without_base);
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    std::string scheme = ascii_lower(text.substr(0, text.find(':')));
    if (scheme != "http" && scheme != "https") return std::unexpected(UrlError::relative_with_cannot_be_a_base_base);
    return std::unexpected(classify_authority_fault(text));
  }
  return UrlAccess::from_view(*parsed);
}

std::expected<Url, UrlError> Url::join(std::string_view reference) const {
  while (!reference.empty() && static_cast<unsigned char>(reference.front()) <= 0x20) reference.remove_prefix(1);
  while (!reference.empty() && static_cast<unsigned char>(reference.back()) <= 0x20) reference.remove_suffix(1);
  if (has_scheme(reference)) return parse(reference);
  if (href_.empty()) return std::unexpected(UrlError::relative_without_base);
  auto base = urls::parse_uri(href_);
  auto ref = urls::parse_uri_reference(reference);
  if (!base) return std::unexpected(UrlError::relative_without_base);
  if (!ref) return std::unexpected(classify_authority_fault(reference));
  urls::url out;
  if (auto r = urls::resolve(*base, *ref, out); !r) return std::unexpected(UrlError::relative_without_base);
  return UrlAccess::from_view(out);
}

std::string url_for_log(std::string_view text) {
  std::string_view rest = text;
  std::string out;
  if (const auto scheme_end = rest.find("://");
      scheme_end != std::string_view::npos &&
      rest.substr(0, scheme_end).find_first_of("/?#") == std::string_view::npos) {
    out.append(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
    const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(authority);
    rest.remove_prefix(authority_end);
  }
  out.append(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
  return out;
}

bool Url::is_loopback() const {
  if (host_ == "localhost" || host_ == "::1") return true;
  return host_.starts_with("127.") &&
         std::all_of(host_.begin(), host_.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; });
}

std::string Url::origin() const {
  std::string out = scheme_ + "://";
  out += host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  out += ":" + std::to_string(port_);
  return out;
}

std::expected<Url, UrlError> UrlAccess::from_view(urls::url_view v) {
  std::string scheme = ascii_lower(v.scheme());
  if (scheme != "http" && scheme != "https") return std::unexpected(UrlError::relative_with_cannot_be_a_base_base);
  if (!v.has_authority()) return std::unexpected(UrlError::empty_host);
  // Boost.URL 1.81 accepts a prefix of the authority as an IPv4 address or a
  // port and lets the rest run into the path ("127.0.0.1.example.test",
  // "h:8x"). Re-read such an authority ourselves so a name is never taken for
  // another host.
  std::string_view path_view = v.encoded_path();
  if (!path_view.empty() && path_view.front() != '/') {
    std::string_view text = v.buffer();
    auto start = text.find("//") + 2;
    auto end = text.find_first_of("/?#", start);
    std::string_view authority = text.substr(start, end == std::string_view::npos ? end : end - start);
    std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end);
    if (authority.find('@') != std::string_view::npos || authority.find('[') != std::string_view::npos)
      return std::unexpected(classify_authority_fault(text));
    std::string_view host = authority.substr(0, authority.find(':'));
    std::string_view port = authority.size() > host.size() ? authority.substr(host.size() + 1) : std::string_view();
    const bool name_ok = !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '-' || c == '.' || c == '_';
    });
    const bool port_ok = std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
    if (!name_ok || !port_ok) return std::unexpected(classify_authority_fault(text));
    std::string placeholder = scheme + "://placeholder" + (port.empty() ? "" : ":" + std::string(port)) +
                              std::string(rest);
    auto reparsed = urls::parse_uri(placeholder);
    if (!reparsed) return std::unexpected(classify_authority_fault(text));
    auto url = from_view(*reparsed);
    if (!url) return url;
    const bool default_port = url->port_ == (scheme == "https" ? 443 : 80);
    url->host_ = ascii_lower(host);
    url->href_ = scheme + "://" + url->host_ + (default_port ? "" : ":" + std::to_string(url->port_)) + url->target_;
    return url;
  }
  std::string host;
  switch (v.host_type()) {
    case urls::host_type::ipv6: host = ascii_lower(v.host_ipv6_address().to_string()); break;
    case urls::host_type::ipvfuture: return std::unexpected(UrlError::invalid_ipv6);
    default: host = ascii_lower(v.host()); break;
  }
  if (host.empty()) return std::unexpected(UrlError::empty_host);
  if (host.find_first_of(" #%/:<>?@[\\]^|") != std::string::npos && v.host_type() != urls::host_type::ipv6)
    return std::unexpected(UrlError::invalid_domain_character);
  if (std::any_of(host.begin(), host.end(), [](unsigned char c) { return c >= 0x80 || c < 0x20; }))
    return std::unexpected(UrlError::invalid_idna);
  std::uint16_t port = scheme == "https" ? 443 : 80;
  bool default_port = true;
  if (v.has_port() && !v.port().empty()) {
    std::string_view p = v.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || end != p.data() + p.size() || value > 65535)
      return std::unexpected(UrlError::invalid_port);
    default_port = value == port;
    port = static_cast<std::uint16_t>(value);
  }

  Url url;
  url.scheme_ = scheme;
  url.host_ = host;
  url.port_ = port;
  std::string path(v.encoded_path());
  if (path.empty()) path = "/";
  url.target_ = path;
  if (v.has_query()) url.target_ += "?" + std::string(v.encoded_query());
  url.href_ = scheme + "://";
  if (v.has_userinfo()) url.href_ += std::string(v.encoded_userinfo()) + "@";
  url.href_ += v.host_type() == urls::host_type::ipv6 ? "[" + host + "]" : host;
  if (!default_port) url.href_ += ":" + std::to_string(port);
  url.href_ += url.target_;
  return url;
}

}  // namespace vantle::http
