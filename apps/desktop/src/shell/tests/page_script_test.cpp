// The event call's script text: names and payloads are data, never code.
#include "page_script.hpp"

#include <gtest/gtest.h>

namespace vantle::desktop {
namespace {

TEST(PageScript, StringLiteralsEscapeWhatCouldEndOrBreakThem) {
  struct Case {
    std::string_view text;
    std::string_view literal;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"({"a":"b\"c"})", R"("{\"a\":\"b\\\"c\"}")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {std::string_view("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1b\x7f", R"("\u001b\u007f")"},
      {"</script><script>alert(1)</script>", R"("\u003c/script>\u003cscript>alert(1)\u003c/script>")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"é中😀", "\"é中😀\""},
      {"\"); window.__pwned = 1; //", R"("\"); window.__pwned = 1; //")"},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.text), c.literal) << c.text;
}

TEST(PageScript, AnEventCallsThePagesFunctionWithTwoLiterals) {
  EXPECT_EQ(event_script("conn://state", R"({"state":"polling"})"),
            R"(__vantleEvent("conn://state","{\"state\":\"polling\"}");)");
}

}  // namespace
}  // namespace vantle::desktop
