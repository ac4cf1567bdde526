// Where the bearer credential may go.
#include <gtest/gtest.h>

#include <vantle/jmap/credentials.hpp>

namespace vantle::jmap {
namespace {

// Checks bearer_allowed against a table of request targets. The credential may go only to the
// session's own host, compared without regard to letter case, and only over https, or over http
// when the target is loopback. An empty host is refused even when both sides are equal.
TEST(BearerAllowed, OnlyToTheSessionsHostOverASecureChannel) {
  struct Case {
    const char* name;
    const char* scheme;
    const char* host;
    bool loopback;
    const char* session_host;
    bool allowed;
  };
  const Case cases[] = {
      {"https, same host", "https", "mail.example.test", false, "mail.example.test", true},
      {"host case differs", "HTTPS", "Mail.Example.Test", false, "mail.example.test", true},
      {"https, other host", "https", "cdn.example.test", false, "mail.example.test", false},
      {"http to another machine", "http", "mail.example.test", false, "mail.example.test", false},
      {"http to loopback", "http", "127.0.0.1", true, "127.0.0.1", true},
      {"http to another loopback host", "http", "localhost", true, "127.0.0.1", false},
      {"other scheme", "ws", "mail.example.test", false, "mail.example.test", false},
      {"empty host", "https", "", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bearer_allowed(c.scheme, c.host, c.loopback, c.session_host), c.allowed);
  }
}

}  // namespace
}  // namespace vantle::jmap
