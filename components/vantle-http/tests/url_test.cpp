#include <vantle/http/url.hpp>

#include <gtest/gtest.h>

namespace vantle::http {
namespace {

TEST(Url, ParsesAndNormalises) {
  struct Case {
    const char* name;
    const char* text;
    const char* href;
    const char* host;
    unsigned port;
    const char* target;
  } cases[] = {
      {"bare host gets a slash", "https://Mail.Example.TEST", "https://mail.example.test/", "mail.example.test", 443,
       "/"},
      {"default port dropped", "http://h:80/x", "http://h/x", "h", 80, "/x"},
      {"own port kept", "https://h:8443/a/b?q=1#frag", "https://h:8443/a/b?q=1", "h", 8443, "/a/b?q=1"},
      {"ipv6 literal", "http://[::1]:9/", "http://[::1]:9/", "::1", 9, "/"},
      {"name that starts like an address", "http://127.0.0.1.example.test:81/x", "http://127.0.0.1.example.test:81/x",
       "127.0.0.1.example.test", 81, "/x"},
      {"blanks around a typed address", "  https://h/  ", "https://h/", "h", 443, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = Url::parse(c.text);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->str(), c.href);
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->target(), c.target);
  }
}

TEST(Url, ALoggedAddressKeepsNoCredentialQueryOrFragment) {
  struct Case {
    const char* text;
    const char* logged;
  } cases[] = {
      {"https://sso.example.test/cb?token=s3cr3t&state=x#frag", "https://sso.example.test/cb"},
      {"https://user:pa55@h.example.test:8443/a/b", "https://h.example.test:8443/a/b"},
      {"https://a@b@h.example.test?x", "https://h.example.test"},
      {"http://h/#token=s3cr3t", "http://h/"},
      {"https://h/p?", "https://h/p"},
      {"/relative/path?code=123456", "/relative/path"},
      {"not a url ?secret", "not a url "},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(url_for_log(c.text), c.logged);
  }
  // A parsed URL keeps its user information; what is logged does not.
  auto u = Url::parse("https://user:pa55@h.example.test/x?sig=abc");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->for_log(), "https://h.example.test/x");
}

TEST(Url, RejectsWithTheFaultUsersCanFix) {
  struct Case {
    const char* name;
    const char* text;
    UrlError error;
  } cases[] = {
      {"no scheme", "mail.example.test", UrlError::relative_without_base},
      {"path only", "/jmap", UrlError::relative_without_base},
      {"bad port", "https://h:99999/", UrlError::invalid_port},
      {"letters in port", "https://h:8x/", UrlError::invalid_port},
      {"empty host", "https:///path", UrlError::empty_host},
      {"broken ipv6", "http://[::1/", UrlError::invalid_ipv6},
      {"not http", "mailto:a@b", UrlError::relative_with_cannot_be_a_base_base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = Url::parse(c.text);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error(), c.error);
  }
  EXPECT_EQ(url_error_text(UrlError::relative_without_base), "relative URL without a base");
}

TEST(Url, JoinsReferencesLikeABrowser) {
  struct Case {
    const char* name;
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"absolute path replaces path and query", "https://h:8443/app/x?y=1", "/.well-known/jmap",
       "https://h:8443/.well-known/jmap"},
      {"no path", "https://h", "/.well-known/jmap", "https://h/.well-known/jmap"},
      {"trailing slash", "https://h/", "/.well-known/jmap", "https://h/.well-known/jmap"},
      {"relative path", "http://127.0.0.1:8080/jmap/session", "api/", "http://127.0.0.1:8080/jmap/api/"},
      {"absolute url stands", "https://h/", "https://api.other.test/jmap/", "https://api.other.test/jmap/"},
      {"query kept", "https://h/", "/es/?types=*&ping=30", "https://h/es/?types=*&ping=30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = Url::parse(c.base);
    ASSERT_TRUE(base.has_value());
    auto u = base->join(c.ref);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->str(), c.want);
  }
}

TEST(Url, KnowsLoopbackAndOrigins) {
  EXPECT_TRUE(Url::parse("http://127.0.0.1:5/")->is_loopback());
  EXPECT_TRUE(Url::parse("http://127.9.9.9/")->is_loopback());
  EXPECT_TRUE(Url::parse("http://localhost/")->is_loopback());
  EXPECT_TRUE(Url::parse("http://[::1]/")->is_loopback());
  EXPECT_FALSE(Url::parse("http://127.0.0.1.example.test/")->is_loopback());
  EXPECT_FALSE(Url::parse("http://10.0.0.1/")->is_loopback());
  EXPECT_TRUE(Url::parse("https://h/a")->same_origin(*Url::parse("https://H:443/b?c")));
  EXPECT_FALSE(Url::parse("https://h/")->same_origin(*Url::parse("http://h/")));
  EXPECT_FALSE(Url::parse("https://h/")->same_origin(*Url::parse("https://h:444/")));
}

}  // namespace
}  // namespace vantle::http
