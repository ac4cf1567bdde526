// Opening a web address in the user's browser, for sign-in pages. Only
// https addresses, and plain http to this machine's loopback interface, are
// ever handed on; the address goes to the launcher as one argument, never
// through a shell.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantle::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Returns once the browser was asked to show the address; the error is a
  // text for the user ("no application handles https links").
  virtual std::expected<void, std::string> open(std::string_view url) = 0;
};

// Nothing when the address may be shown in a browser, else why not: not an
// absolute http(s) URL, white space or control characters in it, user
// information, or plain http to a host other than loopback.
std::expected<void, std::string> check_browser_url(std::string_view url);

// The desktop's default browser, through GIO's handler for the URL scheme.
// Stateless; any thread.
class SystemBrowser final : public UrlOpener {
 public:
  std::expected<void, std::string> open(std::string_view url) override;
};

// Nothing when the address is a link the user may follow out of the
// application (a click in the page or in a mail): http, https or mailto,
// with no white space or control characters and, for web addresses, no
// user information; else why not.
std::expected<void, std::string> check_link_url(std::string_view url);

// Links the user clicked, through GIO's handler for their scheme (the
// default browser, the default mail program). Stateless; any thread.
class SystemLinkOpener final : public UrlOpener {
 public:
  std::expected<void, std::string> open(std::string_view url) override;
};

}  // namespace vantle::platform
