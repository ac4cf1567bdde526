// The URL check and the GIO launcher of the system browser.
#include <vantle/platform/browser.hpp>

#include <gio/gio.h>

#include <memory>

#include <vantle/base/ascii.hpp>
#include <vantle/http/url.hpp>

namespace vantle::platform {

// Decides whether an address may leave the application, then hands it to the desktop. Each open()
// runs its own check first and returns that check's text on a refusal; what passes goes to the
// shared launch() as the caller's own text, not as the parser's form of it. That is why the checks
// read the raw characters as well as the parsed address. Nothing is kept between calls.
std::expected<void, std::string> check_browser_url(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f)
      return std::unexpected(std::string("the address contains white space or control characters"));
  }
  auto parsed = http::Url::parse(url);
  if (!parsed) {
    if (parsed.error() == http::UrlError::relative_without_base ||
        parsed.error() == http::UrlError::relative_with_cannot_be_a_base_base) {
      return std::unexpected(std::string("only web addresses (https) are opened in the browser"));
    }
    return std::unexpected("not a web address: " + std::string(http::url_error_text(parsed.error())));
  }
  // The parser keeps user information in its text; a browser would show a
  // "user@" prefix that can disguise the real host.
  std::string_view rest = url.substr(url.find("//") + 2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos)
    return std::unexpected(std::string("the address carries user information"));
  if (parsed->is_https()) return {};
  if (parsed->is_loopback()) return {};
  return std::unexpected("plain http is only opened for this machine, not for " + parsed->host());
}

namespace {

// Does no check of its own, so a new caller has to run one first.
std::expected<void, std::string> launch(std::string_view url) {
  std::string text(url);
  GError* error = nullptr;
  // GIO starts the scheme's handler from its desktop entry with the address
  // as one argument (or asks the desktop portal in a sandbox).
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    // Owns the error from here on; the message is copied into the result before the error is freed
    // on return.
    std::unique_ptr<GError, void (*)(GError*)> e(error, g_error_free);
    return std::unexpected(std::string(e && e->message ? e->message : "no application could open the address"));
  }
  if (error) g_error_free(error);
  return {};
}

}  // namespace

std::expected<void, std::string> SystemBrowser::open(std::string_view url) {
  if (auto ok = check_browser_url(url); !ok) return ok;
  return launch(url);
}

std::expected<void, std::string> check_link_url(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f)
      return std::unexpected(std::string("the address contains white space or control characters"));
  }
  std::string scheme = base::ascii_lower(url.substr(0, url.find(':')));
  // Without a colon the line above took the whole text, so a bare "https" would pass for a scheme;
  // cleared, it is refused below.
  if (url.find(':') == std::string_view::npos) scheme.clear();
  if (scheme == "mailto") {
    // Seven is the length of "mailto:", so this catches an address with nothing behind the colon;
    // what does follow it is not examined further.
    if (url.size() == 7) return std::unexpected(std::string("the mail address is empty"));
    return {};
  }
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(std::string("only web (http, https) and mail (mailto) links are opened"));
  }
  auto parsed = http::Url::parse(url);
  if (!parsed) return std::unexpected("not a web address: " + std::string(http::url_error_text(parsed.error())));
  std::string_view rest = url.substr(url.find("//") == std::string_view::npos ? url.size() : url.find("//") + 2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos)
    return std::unexpected(std::string("the address carries user information"));
  // Unlike in check_browser_url, plain http passes here for any host.
  return {};
}

std::expected<void, std::string> SystemLinkOpener::open(std::string_view url) {
  if (auto ok = check_link_url(url); !ok) return ok;
  return launch(url);
}

}  // namespace vantle::platform
