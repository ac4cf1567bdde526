// Which addresses may be handed to the system browser.
#include <vantle/platform/browser.hpp>

#include <gtest/gtest.h>

namespace vantle::platform {
namespace {

TEST(BrowserUrl, OnlyHttpsAndLoopbackHttpAreOpened) {
  struct Case {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://mail.example.test/api/v1/session/oidc/google/login?state=x", true},
      {"HTTPS://Mail.Example.Test:8443/login", true},
      {"http://127.0.0.1:4000/callback", true},
      {"http://localhost/login", true},
      {"http://[::1]:9/x", true},
      {"http://mail.example.test/login", false},
      {"http://127.0.0.1.example.test/login", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:a@example.test", false},
      {"/relative/path", false},
      {"https://evil.test@mail.example.test/", false},
      {"https://mail.example.test/a b", false},
      {"https://mail.example.test/\n--flag", false},
      {"-https://mail.example.test/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_browser_url(c.url).has_value(), c.allowed) << c.url;
  }
}

TEST(BrowserUrl, ARefusalSaysWhy) {
  auto plain = check_browser_url("http://mail.example.test/login");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "plain http is only opened for this machine, not for mail.example.test");
  auto scheme = check_browser_url("file:///etc/passwd");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error(), "only web addresses (https) are opened in the browser");
}

TEST(SystemBrowser, RefusesBeforeLaunchingAnything) {
  SystemBrowser browser;
  auto r = browser.open("file:///etc/passwd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "only web addresses (https) are opened in the browser");
}

TEST(LinkUrl, WebAndMailLinksAreFollowedAndNothingElse) {
  struct Case {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://example.test/newsletter?id=4", true},
      {"http://example.test/plain", true},
      {"HTTP://Example.Test/", true},
      {"mailto:someone@example.test?subject=Hi", true},
      {"MAILTO:someone@example.test", true},
      {"mailto:", false},
      {"https://evil.test@bank.example.test/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"vantle://app/index.html", false},
      {"data:text/html,<b>x</b>", false},
      {"ftp://example.test/x", false},
      {"https://example.test/a b", false},
      {"mailto:a@example.test\n-x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_link_url(c.url).has_value(), c.allowed) << c.url;
  }
  SystemLinkOpener links;
  auto r = links.open("file:///etc/passwd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "only web (http, https) and mail (mailto) links are opened");
}

}  // namespace
}  // namespace vantle::platform
