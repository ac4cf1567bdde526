// Where the web view may go.
#include "navigation.hpp"

#include <gtest/gtest.h>

namespace vantle::desktop {
namespace {

TEST(Navigation, OnlyOurOriginAndMailFramesLoadAndClickedLinksGoOutside) {
  using V = NavigationVerdict;
  struct Case {
    std::string_view uri;
    bool new_window;
    bool gesture;
    V verdict;
  } cases[] = {
      {"vantle://app/index.html", false, false, V::allow},
      {"vantle://app/index.html?fixture=x", false, true, V::allow},
      {"vantle://app", false, false, V::allow},
      {"about:srcdoc", false, false, V::allow},
      {"about:srcdoc#part-2", false, true, V::allow},
      {"about:srcdoc#part-2", true, true, V::refuse},
      {"about:srcdocx", false, true, V::refuse},
      // Our own page never opens in a second window.
      {"vantle://app/index.html", true, true, V::refuse},
      {"vantle://application/x", false, false, V::refuse},
      {"vantle://evil/", false, true, V::refuse},
      {"about:blank", false, false, V::refuse},
      // A click on a link in the page or in a mail.
      {"https://example.test/news", true, true, V::open_outside},
      {"http://example.test/news", false, true, V::open_outside},
      {"mailto:someone@example.test", true, true, V::open_outside},
      {"HTTPS://Example.Test/", true, true, V::open_outside},
      // The same without a click: a script trying to leave.
      {"https://example.test/news", false, false, V::refuse},
      {"https://example.test/popup", true, false, V::refuse},
      {"mailto:someone@example.test", false, false, V::refuse},
      // Schemes that never leave the application, click or not.
      {"file:///etc/passwd", true, true, V::refuse},
      {"file:///home/user/dropped.pdf", false, true, V::refuse},
      {"javascript:alert(1)", false, true, V::refuse},
      {"data:text/html,<script>1</script>", true, true, V::refuse},
      {"blob:vantle://app/1234", true, true, V::refuse},
      {"ftp://example.test/", true, true, V::refuse},
      {"", true, true, V::refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_navigation(c.uri, c.new_window, c.gesture), c.verdict)
        << c.uri << " new_window=" << c.new_window << " gesture=" << c.gesture;
  }
}

}  // namespace
}  // namespace vantle::desktop
