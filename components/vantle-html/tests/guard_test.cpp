/*
 * Feeds guard_markup ordinary, costly and limit-crossing HTML and checks what comes back. Where
 * the result is predictable the tests compare the text byte for byte; for the costly inputs they
 * parse the output again through test::tree_stats and bound the shape of the tree. Small limits
 * such as a depth of 2 keep the expected strings short enough to trace by hand. The last test
 * covers the fallback, where the result is text without tags and reduced_to_text is set.
 */
#include "guard.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "html_checks.hpp"

namespace vantle::html::detail {
namespace {

// The count must not be negative, since the cast to size_t would turn it into a huge reservation.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The running number makes each piece differ, as in <b x=0><b x=1>. The HTML standard keeps at
// most three identical formatting elements for re-opening, so equal tags would not build up a long
// list.
std::string numbered(const char* pattern, int n) {  // pattern holds one %d
  std::string out;
  for (int i = 0; i < n; ++i) {
    char buf[128];
    // A piece longer than 127 characters would be cut here without an error, so patterns have to
    // stay short.
    std::snprintf(buf, sizeof buf, pattern, i);
    out += buf;
  }
  return out;
}

TEST(GuardMarkup, OrdinaryMarkupPassesUnchanged) {
  const std::string docs[] = {
      "<!DOCTYPE html><html><head><meta charset=utf-8><title>News</title>"
      "<style><!-- td > p { color: red } --></style></head><body>"
      "<table width=600><tr><td><p>One<td><p>Two<tr><td colspan=2>Three</table>"
      "<ul><li>a<li>b<li><b>c</b></ul><p>unclosed<p>paragraphs<br>"
      "<a href=\"https://x.example/?a=1&b=2\" title=\"x > y\">link</a>"
      "<script>if (a < b && c > d) document.write('<div>');</script>"
      "<!-- a comment with <div> inside --><font face=Arial><b><i>styled</i></b></font>"
      "<select><option>1<option>2</select><textarea><b>raw</textarea></body></html>",
      "<div><div><div><span>" + repeat("<span>x</span>", 200) + "</span></div></div></div>",
  };
  // The first document leaves cells, items and paragraphs unclosed and puts '<' and '>' in script,
  // comment and attribute text. The second has 200 spans, but each closes before the next opens,
  // so the depth stays low.
  for (const std::string& doc : docs) {
    const GuardedHtml g = guard_markup(doc);
    EXPECT_FALSE(g.reduced_to_text);
    EXPECT_EQ(g.text, doc);
  }
}

TEST(GuardMarkup, HostileMarkupStaysWithinTheParsersLimits) {
  // Each of these costs the parser tens of seconds or all its memory when
  // left alone (quadratic scope checks, quadratic attribute checks, elements
  // re-opened without bound).
  struct Row {
    const char* name;
    std::string input;
  };
  const Row rows[] = {
      {"nested divs", repeat("<div>", 10'000)},
      {"nested spans, then stray end tags", repeat("<span>", 5'000) + repeat("</x>", 5'000)},
      {"nested spans, then rules", repeat("<span>", 5'000) + repeat("<hr>", 5'000)},
      {"list items in lists", repeat("<li><ul>", 5'000)},
      {"distinct formatting elements", numbered("<b x=%d>", 5'000)},
      {"formatting closed by paragraphs", numbered("<p><b x=%d></p>", 5'000)},
      {"form end tags that close only the form", repeat("<form><span></form>", 5'000)},
      {"paragraphs closed by form end tags", repeat("<form><p></form><span></p>", 5'000)},
      {"column groups", "<table>" + repeat("<colgroup><div></colgroup>", 5'000)},
      {"ruby text", "<ruby>" + repeat("<rt><rt></rt><span></rt>", 5'000)},
      {"style end inside a comment", "<style><!--</style>" + repeat("<div>", 5'000) + "-->"},
      {"cells in divs in rows", "<table>" + repeat("<td><div><tr>", 5'000)},
      {"links re-opened across items",
       "<div><ul>" + numbered("<b x=%d>", 400) + "</div>" + repeat("<div><ul>text</div>", 5'000)},
      {"svg and math", repeat("<svg><math><div>", 5'000)},
  };
  // Default limits are used here, so the bounds below follow if the defaults change.
  const GuardLimits limits;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const GuardedHtml g = guard_markup(r.input, limits);
    const test::TreeStats stats = test::tree_stats(g.text);
    // The tree may be deeper than the limit itself: tree_stats counts html as level 1 and counts
    // text nodes, and the parser adds elements that no tag asked for, such as body and tbody.
    EXPECT_LE(stats.max_depth, 4 * limits.max_depth + 8);
    EXPECT_LE(stats.reopened, limits.max_reopened);
    if (g.reduced_to_text) {
      // Text without tags still parses to a document, because the parser supplies these three
      // itself.
      EXPECT_EQ(stats.elements, 3u);  // html, head, body
    }
  }
}

TEST(GuardMarkup, TagsPastTheDepthLimitAreRemoved) {
  const GuardLimits tiny{.max_depth = 2};
  struct Row {
    const char* name;
    const char* input;
    const char* expected;
  };
  // With two levels, the first div and the second fit and the third start tag is cut out, while
  // text stays. In the form row the parser ignores a form inside a form, so one form and the div
  // fill the two levels. In the escaped script row the first </script> only ends the inner script,
  // the second closes the element, and both divs after it fit.
  const Row rows[] = {
      {"third level", "<div><div><div>x", "<div><div>x"},
      {"void elements do not count", "<div><br><img src=a><div><br>x", "<div><br><img src=a><div><br>x"},
      {"closed elements free their level", "<div></div><div><p>a</p><p>b</div><div><b>c",
       "<div></div><div><p>a</p><p>b</div><div><b>c"},
      // At the limit a start tag goes before the parser would close anything
      // for it: undoing those closes would cost a copy of the model per tag.
      {"at the limit even a closing start tag goes", "<div><p>a<p>b", "<div><p>ab"},
      {"a '>' in a quoted value is no tag end", "<div title='>'><div><div>x", "<div title='>'><div>x"},
      {"tags in a comment do not count", "<!-- <div><div> --><div><div>x", "<!-- <div><div> --><div><div>x"},
      {"an abrupt comment ends at once", "<!--><div><div><div>", "<!--><div><div>"},
      {"a comment may end with --!>", "<!-- --!><div><div><div>", "<!-- --!><div><div>"},
      {"bogus comments and doctypes end at '>'", "<!doctype html><?x><div><div><div>", "<!doctype html><?x><div><div>"},
      {"script content is text", "<script><div><div><div></script>x", "<script><div><div><div></script>x"},
      {"an escaped script hides its first end tag", "<script><!--<script></script><div></script><div><div>",
       "<script><!--<script></script><div></script><div><div>"},
      {"style content is text until its end tag", "<style><div></style ><div><div><div>",
       "<style><div></style ><div><div>"},
      {"a second form is ignored", "<form><form><form><div>x", "<form><form><form><div>x"},
      {"a tag cut off by the end of input", "<div><div><div title='x", "<div><div><div title='x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(guard_markup(r.input, tiny).text, r.expected);
  }
}

TEST(GuardMarkup, SurplusAttributesAndForeignContentAreRemoved) {
  const GuardLimits limits{.max_attributes = 3};
  // The first three attributes stay. The four blanks after c are the two that were already there
  // and one more for each removed attribute.
  EXPECT_EQ(guard_markup("<p a=1 b='2' c d=\"4\" e=5>x</p>", limits).text, "<p a=1 b='2' c    >x</p>");
  // Only the start tags go, in either letter case. The end tags left over match no open element,
  // and the parser ignores them.
  EXPECT_EQ(guard_markup("<svg><p>x</p></svg><MATH>y</math><frameset>").text, "<p>x</p></svg>y</math>");
  // Text ending in '<' before a removed tag would otherwise become a tag.
  EXPECT_EQ(guard_markup("<<svg>div>x").text, "<<!---->div>x");
}

TEST(GuardMarkup, TooManyReopenedElementsReduceTheBodyToItsText) {
  const GuardLimits limits{.max_reopened = 50};
  // Each </p> leaves its b to be re-opened in the next paragraph, so paragraph k, counted from 0,
  // re-opens k of them. The sum 0+1+...+10 is 55, which passes the limit of 50 in the eleventh of
  // the 60 paragraphs.
  const std::string in = "<title>t</title><script>s()</script>" + numbered("<p><b x=%d>w</p>", 60);
  const GuardedHtml g = guard_markup(in, limits);
  EXPECT_TRUE(g.reduced_to_text);
  EXPECT_EQ(g.text.find('<'), std::string::npos);
  EXPECT_EQ(g.text.find("s()"), std::string::npos);  // hidden content goes with its element
  // This works because the paragraphs hold only the letter w, so a 't' could come only from the
  // title.
  EXPECT_EQ(g.text.find('t'), std::string::npos);
  EXPECT_NE(g.text.find("w"), std::string::npos);
  EXPECT_EQ(test::tree_stats(g.text).elements, 3u);
}

}  // namespace
}  // namespace vantle::html::detail
