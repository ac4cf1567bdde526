/*
 * Pins down what clean_html, remote_image_filter and text_from_html return, mostly through tables
 * of inputs with their expected results that a short loop runs row by row. The large table behind
 * cases() serves two tests: one compares each row with its expectation, the other checks
 * properties that hold whatever the row says, such as valid UTF-8 and a second cleaning that
 * changes nothing. Rows of the CleanRow kind get the exact comparison and the repeat check
 * together in expect_cleaned. Bodies too large for a table are built in loops, sized by
 * kMaxHtmlDepth and kMaxHtmlBytes or by fixed counts, and two of those tests also read the
 * captured log.
 */
#include <vantle/base/log.hpp>
#include <vantle/html/clean.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vantle/test/log_capture.hpp>
#include "html_checks.hpp"

namespace vantle::html {
namespace {

using namespace std::string_literals;

// One row of the shared table. A row can pin the whole output, or only name substrings when the
// exact form is not the point; the unused members are left as {}.
struct Case {
  const char* name;
  // A std::string and not a const char*, because a row may hold a NUL byte. Such a row needs the s
  // suffix on its literal: "a\0b" without it would be read up to the NUL and test just "a".
  std::string input;
  // {} and "" differ here. {} leaves the optional empty and skips the comparison, while "" demands
  // that the output is empty, as the iframe and template rows do.
  std::optional<std::string> exact;  // the whole output, when it is worth pinning
  std::vector<std::string> present;  // substrings of the output
  // Searched for in text as well as in markup, byte for byte. "alert" therefore demands that a
  // script's content is gone too, whereas the xmp row lists only "<img", since its content stays
  // as escaped text and still holds the word onerror.
  std::vector<std::string> absent;
  // Expected has_blocked_remote. It is compared for each row, so a row that leaves it out asserts
  // that no remote image was reported; a new row with a remote image has to set it.
  bool blocked = false;
};

// Returns the table that CasesTable and OutputIsValidStableAndAllowListedOnly both walk. A row
// added here is thus also cleaned twice and checked against the allow list, even when it pins
// nothing itself.
const std::vector<Case>& cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and both tests see the same rows.
  static const std::vector<Case> all = {
      // Scripts, styles and handlers.
      {"script with content", "<p>a<script>alert(1)</script>b</p>", "<p>ab</p>", {}, {"alert"}},
      {"style with content", "<style>p{color:red}</style><p>x</p>", "<p>x</p>", {}, {"color"}},
      {"handlers",
       "<p onclick=\"x()\" onmouseover=y>t</p><img src=cid:a onerror=alert(1)>",
       "<p>t</p><img src=\"cid:a\">",
       {},
       {}},
      {"svg script and link",
       "<svg><script>alert(1)</script><a xlink:href=\"javascript:alert(1)\">x</a></svg>",
       {},
       {"x"},
       {"alert", "svg", "javascript", "script"}},
      // The shapes that change meaning when markup is parsed twice.
      {"math style breakout",
       "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
       {},
       {},
       {"onerror", "style", "math", "src="}},
      {"svg style with end tag in attribute",
       "<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">",
       {},
       {},
       {"onerror", "<style", "src="}},
      {"textarea inside foreign content",
       "<math><mi><mglyph><svg><mtext><textarea><path id=\"</textarea><img onerror=alert(1) src=1>\">",
       {},
       {},
       {"onerror", "src="}},
      {"nested forms and math",
       "<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>",
       {},
       {},
       {"onerror", "<style", "<form"}},
      {"noscript end in attribute",
       "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
       {},
       {},
       {"onerror", "<noscript", "src="}},
      {"xmp content is text", "<xmp><img src=x onerror=alert(1)></xmp>", {}, {"&lt;img src=x"}, {"<img"}},
      {"template content", "<template><img src=x onerror=alert(1)><p>t</p></template>", "", {}, {}},
      {"comment", "<!-- <img src=x onerror=alert(1)> --><p>y</p><!--x", "<p>y</p>", {}, {}},
      {"cdata outside foreign content", "<![CDATA[<img src=x onerror=alert(1)>]]>", {}, {}, {"onerror", "<img"}},
      // Elements that go, with or without their text.
      {"iframe", "<iframe src=https://x.example>fallback</iframe>", "", {}, {}},
      {"object keeps its fallback", "<object data=x.swf><p>fb</p></object>", "<p>fb</p>", {}, {}},
      {"form and inputs",
       "<form action=https://x.example><input name=a value=v>f<button>b</button></form>",
       "fb",
       {},
       {}},
      {"base, meta, link",
       "<base href=https://evil.example/><meta http-equiv=refresh content=\"0;url=x\">"
       "<link rel=stylesheet href=https://x.example/s.css><p>x</p>",
       "<p>x</p>",
       {},
       {}},
      {"document head",
       "<html><head><title>T</title></head><body bgcolor=red><p>b</p></body></html>",
       "<p>b</p>",
       {},
       {}},
      {"unlisted elements keep text",
       "<font color=red>red</font><center>c</center><marquee>m</marquee>",
       "redcm",
       {},
       {}},
      // Attributes.
      {"style, class, srcset, background (an id stays)",
       "<div style=\"background:url(https://t.example)\" class=c id=i><img srcset=\"https://a.example 1x\" "
       "src=cid:x><table background=https://bg.example><tr><td colspan=2 rowspan=3 width=5>x</td></tr></table>"
       "</div>",
       "<div id=\"i\"><img src=\"cid:x\"><table><tbody><tr><td colspan=\"2\" rowspan=\"3\">x</td></tr></tbody></table>"
       "</div>",
       {},
       {}},
      {"image attributes",
       "<img src=cid:a alt=\"a &quot;b&quot;\" title=t width=10 height=20 align=left>",
       "<img src=\"cid:a\" alt=\"a &quot;b&quot;\" title=\"t\" width=\"10\" height=\"20\">",
       {},
       {}},
      // Remote images.
      {"remote image blocked and trimmed",
       "<img src=\" https://t.example/a.png \">",
       "<img data-vantle-blocked-src=\"https://t.example/a.png\">",
       {},
       {},
       true},
      {"upper-case scheme keeps its case",
       "<img src=\"HTTP://T.example/A.png\">",
       "<img data-vantle-blocked-src=\"HTTP://T.example/A.png\">",
       {},
       {},
       true},
      {"protocol-relative image",
       "<img src=//cdn.example/x.gif>",
       "<img data-vantle-blocked-src=\"//cdn.example/x.gif\">",
       {},
       {},
       true},
      {"embedded images stay",
       "<img src=cid:part1><img src=\"data:image/png;base64,iVBORw0KGgo=\">",
       "<img src=\"cid:part1\"><img src=\"data:image/png;base64,iVBORw0KGgo=\">",
       {},
       {}},
      {"data source of another type", "<img src=\"data:text/html,<script>alert(1)</script>\">", "<img>", {}, {}},
      {"internal scheme in the input", "<img src=\"vantle-blocked:https://x.example/a.png\">", "<img>", {}, {}},
      {"relative image", "<img src=\"a.png\"><img src=\"javascript:alert(1)\">", "<img><img>", {}, {}},
      {"already blocked address",
       "<img data-vantle-blocked-src=\"https://x.example/a.png\">",
       "<img data-vantle-blocked-src=\"https://x.example/a.png\">",
       {},
       {},
       true},
      {"blocked address that is not remote", "<img data-vantle-blocked-src=\"javascript:alert(1)\">", "<img>", {}, {}},
      {"own source wins over a blocked address",
       "<img src=cid:a data-vantle-blocked-src=https://x.example/b.png>",
       "<img src=\"cid:a\">",
       {},
       {}},
      {"blocking is done on the tree, not the text",
       "<p>src=\"vantle-blocked:x\" and <code>&lt;img src=\"https://x\"&gt;</code></p>",
       "<p>src=\"vantle-blocked:x\" and <code>&lt;img src=\"https://x\"&gt;</code></p>",
       {},
       {}},
      // Links.
      {"web link",
       "<a href=\"https://x.example/?a=1&b=2\" target=_blank rel=opener>x</a>",
       "<a href=\"https://x.example/?a=1&amp;b=2\" rel=\"noopener noreferrer\">x</a>",
       {},
       {}},
      {"mail link",
       "<a href=\"MAILTO:a@b.example\">m</a>",
       "<a href=\"MAILTO:a@b.example\" rel=\"noopener noreferrer\">m</a>",
       {},
       {}},
      {"relative, bare fragment and empty links",
       "<a href=/p>1</a><a href=#>2</a><a href=\"\">3</a><a>4</a>",
       "<a rel=\"noopener noreferrer\">1</a><a rel=\"noopener noreferrer\">2</a>"
       "<a rel=\"noopener noreferrer\">3</a><a rel=\"noopener noreferrer\">4</a>",
       {},
       {}},
      // Text that the parser would read differently the second time.
      {"NUL bytes and invalid UTF-8", "a\0b\xff\xfe<p t\0=1>c\xc3"s + "&#0;&#x110000;&#xD800;", {}, {"a"}, {}},
      {"control characters and CR", "a\r\nb&#13;c&#x1A;\x01&#x85;&#xFDD0;", {}, {"&#13;"}, {"\x1A", "\x01"}},
      {"leading white space", "  \n<p>x</p>", "<p>x</p>", {}, {}},
      {"line feed after pre", "<pre>\n\nx</pre>", "<pre>\n\nx</pre>", {}, {}},
      {"entities", "<p>&lt;&amp;&gt;&nbsp;&copy;&quot;</p>", "<p>&lt;&amp;&gt;&nbsp;\xC2\xA9\"</p>", {}, {}},
      // Nesting that removal would otherwise produce.
      {"p closed by div", "<p>a<div>b</div></p>", "<p>a</p><div>b</div><p></p>", {}, {}},
      {"p inside an unwrapped button", "<p>a<button><p>b</p></button>c</p>", {}, {}, {"<p>a<p>"}},
      {"link inside an unwrapped object",
       "<a href=https://a.example>x<object><a href=https://b.example>y</a>"
       "</object></a>",
       {},
       {},
       {"b.example"}},
      {"list item inside an unwrapped section", "<ul><li>a<section><li>b</section></ul>", {}, {}, {"<li>a<li>"}},
      {"text inside a table",
       "<table><template>t</template><tr><td>1</td></tr></table>",
       "<table><tbody><tr><td>1</td></tr></tbody></table>",
       {},
       {}},
      {"misnested formatting", "<b>1<p>2</b>3</p>", "<b>1</b><p><b>2</b>3</p>", {}, {}},
  };
  return all;
}

// Compares each row with what it states. All checks are EXPECT, so one failing row does not keep
// the later ones from running.
TEST(CleanHtml, CasesTable) {
  for (const Case& c : cases()) {
    // Adds the row's name to a failure message; without it the loop would report the same source
    // line for whichever row failed.
    SCOPED_TRACE(c.name);
    const CleanedHtml out = clean_html(c.input);
    // Tests whether the optional holds a value, not whether the string has characters, so an
    // expected empty output is still compared.
    if (c.exact) {
      EXPECT_EQ(out.html, *c.exact);
    }
    // Substrings are looked up independently: neither their order nor how often they occur is
    // checked. The streamed text shows the substring and the whole output when a lookup fails.
    for (const std::string& s : c.present) EXPECT_NE(out.html.find(s), std::string::npos) << s << " in " << out.html;
    for (const std::string& s : c.absent) EXPECT_EQ(out.html.find(s), std::string::npos) << s << " in " << out.html;
    EXPECT_EQ(out.has_blocked_remote, c.blocked);
  }
}

// A body and its whole cleaned form, which is allowed markup only and
// cleans to itself.
struct CleanRow {
  // Shown through SCOPED_TRACE when one of the row's checks fails.
  const char* name;
  std::string input;
  // Must be the complete output, unlike Case::exact; there is no way to leave it open. An empty
  // string means that nothing may remain.
  std::string output;
};

// Runs the three checks that a CleanRow stands for. It takes a span so that the plain arrays in
// the tests, each of its own length, can be passed without a copy.
void expect_cleaned(std::span<const CleanRow> rows) {
  for (const CleanRow& r : rows) {
    SCOPED_TRACE(r.name);
    const CleanedHtml out = clean_html(r.input);
    EXPECT_EQ(out.html, r.output);
    // The helper returns a description of what it finds, and the empty string stands for no
    // finding, so a failure prints the offending markup. This also catches a mistake in the row
    // itself: an expected output with markup that is not allowed would pass the comparison above
    // but fail here.
    EXPECT_EQ(test::disallowed_markup(out.html), "");
    // Output must be a fixed point: parsing it again has to give the same tree. Markup that shifts
    // on a second parse, say a p left inside another p, would come out differently here. It also
    // means that each value the cleaner writes, such as start="7" made from 007, has to pass its
    // own checks.
    EXPECT_EQ(clean_html(out.html).html, out.html);
  }
}

// Markup that carries meaning for the reader stays, each in its checked
// form; each variant that is not of that form goes (its text stays).
TEST(CleanHtml, MeaningfulMarkupKeptInItsCheckedForm) {
  // Rows come in pairs of kept and dropped forms. Numbers are read and written anew, so start=007
  // becomes "7", while "3x", "1e3", "+2", " 2" and 9999999999 lose the attribute but not the item.
  // The same attribute can depend on its element: type=a stays on ol and goes from li, name stays
  // on a and goes from span. A bdo without ltr or rtl is unwrapped, as it would force no
  // direction.
  const CleanRow rows[] = {
      // Writing direction and language.
      {"rtl paragraph", "<p dir=rtl lang=he>\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D</p>",
       "<p dir=\"rtl\" lang=\"he\">\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D</p>"},
      {"direction in any case, written lower-cased", "<div dir=AUTO>x</div><span dir=Ltr>y</span>",
       "<div dir=\"auto\">x</div><span dir=\"ltr\">y</span>"},
      {"isolated and overridden text", "<p><bdi>\xD8\xA5\xD9\x8A\xD8\xA7\xD9\x86</bdi>: 3 <bdo dir=rtl>abc</bdo></p>",
       "<p><bdi>\xD8\xA5\xD9\x8A\xD8\xA7\xD9\x86</bdi>: 3 <bdo dir=\"rtl\">abc</bdo></p>"},
      {"language tags", "<p lang=zh-Hant-TW>a</p><p lang=x-klingon>b</p><p lang=de-CH-1996>c</p>",
       "<p lang=\"zh-Hant-TW\">a</p><p lang=\"x-klingon\">b</p><p lang=\"de-CH-1996\">c</p>"},
      {"direction with a script value",
       "<p dir=\"rtl;x:expression(alert(1))\">a</p><p dir=\"javascript:alert(1)\">b</p>", "<p>a</p><p>b</p>"},
      {"direction with blanks or empty", "<p dir=\" rtl\">a</p><p dir=\"\">b</p><p dir=\"rtl rtl\">c</p>",
       "<p>a</p><p>b</p><p>c</p>"},
      {"bdo without a direction it can force", "<bdo>a</bdo><bdo dir=auto>b</bdo><bdo dir=\"up\">c</bdo>", "abc"},
      {"language that is no tag",
       "<p lang=\"en&quot; onclick=&quot;x\">a</p><p lang=\"en us\">b</p>"
       "<p lang=\"123\">c</p><p lang=\"toolongsubtag\">d</p><p lang=\"en--us\">e</p>",
       "<p>a</p><p>b</p><p>c</p><p>d</p><p>e</p>"},
      // Deleted and inserted text.
      {"struck and inserted text", "<p>Price: <del>$20</del> <ins>$15</ins> <s>old</s> <strike>older</strike></p>",
       "<p>Price: <del>$20</del> <ins>$15</ins> <s>old</s> <strike>older</strike></p>"},
      {"del and ins lose what they cite",
       "<del cite=\"https://x.example/why\" datetime=\"2026-01-01\">a</del>"
       "<ins cite=\"javascript:alert(1)\">b</ins>",
       "<del>a</del><ins>b</ins>"},
      // List numbers.
      {"list numbers", "<ol start=3><li>c</li><li value=7>g</li></ol><ol start=\"-2\"><li>x</li></ol>",
       "<ol start=\"3\"><li>c</li><li value=\"7\">g</li></ol><ol start=\"-2\"><li>x</li></ol>"},
      {"numbers written as numbers", "<ol start=007><li value=\"0\">a</li></ol>",
       "<ol start=\"7\"><li value=\"0\">a</li></ol>"},
      {"numbers that are none",
       "<ol start=\"3x\"><li value=\"1e3\">a</li><li value=\"+2\">b</li><li value=\" 2\">c</li>"
       "<li value=\"9999999999\">d</li></ol><ul start=2><li>e</li></ul>",
       "<ol><li>a</li><li>b</li><li>c</li><li>d</li></ol><ul><li>e</li></ul>"},
      {"list kinds",
       "<ol type=a><li>x</li></ol><ol type=A start=2><li>y</li></ol><ol type=i><li>z</li></ol>"
       "<ol type=I><li>w</li></ol><ol type=1><li>v</li></ol>",
       "<ol type=\"a\"><li>x</li></ol><ol type=\"A\" start=\"2\"><li>y</li></ol><ol type=\"i\"><li>z</li></ol>"
       "<ol type=\"I\"><li>w</li></ol><ol type=\"1\"><li>v</li></ol>"},
      {"list kinds that are none",
       "<ol type=disc><li>a</li></ol><ol type=\" a\"><li>b</li></ol><ol type=\"\"><li>c</li></ol>"
       "<ol type=\"a;x\"><li>d</li></ol><ul type=circle><li>e</li></ul><li type=a>f</li>",
       "<ol><li>a</li></ol><ol><li>b</li></ol><ol><li>c</li></ol><ol><li>d</li></ol><ul><li>e</li></ul><li>f</li>"},
      // Places in the message and phone numbers.
      {"contents of a newsletter", "<a href=\"#part-2\">Part 2</a><h2 id=part-2>Part 2</h2><a name=\"end\"></a>",
       "<a href=\"#part-2\" rel=\"noopener noreferrer\">Part 2</a><h2 id=\"part-2\">Part 2</h2>"
       "<a name=\"end\" rel=\"noopener noreferrer\"></a>"},
      {"phone links",
       "<a href=\"tel:+46 70-123.45 (67)\">call</a><a href=\"TEL:112\">sos</a>"
       "<a href=\"tel:+1-555-0100;ext=42\">desk</a>",
       "<a href=\"tel:+46 70-123.45 (67)\" rel=\"noopener noreferrer\">call</a>"
       "<a href=\"TEL:112\" rel=\"noopener noreferrer\">sos</a>"
       "<a href=\"tel:+1-555-0100;ext=42\" rel=\"noopener noreferrer\">desk</a>"},
      {"phone links that hold more than a number",
       "<a href=\"tel:javascript:alert(1)\">1</a><a href=\"tel:+1;javascript:alert(1)\">2</a>"
       "<a href=\"tel:\">3</a><a href=\"tel:+\">4</a><a href=\"tel:+1;phone-context=evil.example\">5</a>"
       "<a href=\"tel://evil.example\">6</a><a href=\"tel:1%0Ajavascript:x\">7</a><a href=\"tel:+1&#10;2\">8</a>",
       "<a rel=\"noopener noreferrer\">1</a><a rel=\"noopener noreferrer\">2</a><a rel=\"noopener noreferrer\">3</a>"
       "<a rel=\"noopener noreferrer\">4</a><a rel=\"noopener noreferrer\">5</a><a rel=\"noopener noreferrer\">6</a>"
       "<a rel=\"noopener noreferrer\">7</a><a rel=\"noopener noreferrer\">8</a>"},
      {"fragments that are none", "<a href=\"#\">1</a><a href=\"#a b\">2</a><a href=\"x#y\">3</a><a href=\"/#y\">4</a>",
       "<a rel=\"noopener noreferrer\">1</a><a rel=\"noopener noreferrer\">2</a><a rel=\"noopener noreferrer\">3</a>"
       "<a rel=\"noopener noreferrer\">4</a>"},
      {"names that are none", "<p id=\"\">a</p><p id=\"a b\">b</p><span name=x>c</span>",
       "<p>a</p><p>b</p><span>c</span>"},
  };
  // The array converts to a span of its full length, so a row added above is run without a count
  // to update.
  expect_cleaned(rows);
}

// What an inline style hides stays hidden once the styles are gone: the
// element goes with what it holds. A style not understood hides nothing.
TEST(CleanHtml, HiddenTextStaysHidden) {
  // The ways of hiding act differently. display:none, opacity 0 and the hidden attribute remove
  // the element with all it holds. visibility and font-size remove only the text and images they
  // affect, because a descendant can turn itself visible again. So 14px inside font-size:0 shows,
  // but 1.2em does not: 1.2 × 0 is still 0. Zero height needs clipped overflow and an element that
  // height can clip: a plain span and a td keep their text, a span with display:block does not.
  const CleanRow rows[] = {
      {"newsletter preheader",
       "<div style=\"display:none;max-height:0;overflow:hidden\">Save 20% this week only</div><p>Dear reader</p>",
       "<p>Dear reader</p>"},
      {"preheader written the long way",
       "<div style=\"display: none; font-size: 1px; color: #ffffff; line-height: 1px; max-height: 0px; "
       "max-width: 0px; opacity: 0; overflow: hidden; mso-hide: all;\">Preview text &zwnj;&nbsp;&zwnj;</div>"
       "<table><tr><td>Body</td></tr></table>",
       "<table><tbody><tr><td>Body</td></tr></tbody></table>"},
      {"zero height and hidden overflow alone",
       "<div style=\"max-height:0px;overflow:hidden\">a</div><p style=\"height:0;overflow-y:clip\">b</p>"
       "<span style=\"display:block;max-height:0;overflow:auto hidden\">c</span>d",
       "d"},
      {"zero height that hides nothing",
       "<span style=\"max-height:0;overflow:hidden\">a</span><div style=\"max-height:0\">b</div>"
       "<div style=\"overflow:hidden\">c</div><table><tr><td style=\"height:0;overflow:hidden\">d</td></tr></table>"
       "<div style=\"max-height:0;overflow:hidden visible\">e</div>",
       "<span>a</span><div>b</div><div>c</div><table><tbody><tr><td>d</td></tr></tbody></table><div>e</div>"},
      {"text of no size", "<p>Hello<span style=\"font-size:0\">hidden words</span> there</p>",
       "<p>Hello<span></span> there</p>"},
      {"text of no size in its other spellings",
       "<p><span style=\"font-size:0px\">a</span><span style=\"FONT-SIZE: 0.0EM\">b</span>"
       "<span style=\"font-size:0%\">c</span><span style=\"font:0/0 a\">d</span>"
       "<span style=\"font: bold 0px/1 Arial\">e</span>f</p>",
       "<p><span></span><span></span><span></span><span></span><span></span>f</p>"},
      {"a size of its own shows again",
       "<table><tr><td style=\"font-size:0\"> <div style=\"display:inline-block;font-size:14px\">left</div> "
       "<div style=\"display:inline-block;font-size:1.2em\">gone</div> <font size=3>shown</font></td></tr></table>",
       "<table><tbody><tr><td><div>left</div><div></div>shown</td></tr></tbody></table>"},
      {"invisible and visible again",
       "<div style=\"visibility:hidden\">a<img src=cid:x alt=x><hr><span style=\"visibility: visible\">b</span></div>"
       "<p style=\"visibility:collapse\">c</p>",
       "<div><span>b</span></div><p></p>"},
      {"transparent", "<p style=\"opacity:0\">a</p><p style=\"opacity: 0%\">b</p><p style=\"opacity:.5\">c</p>",
       "<p>c</p>"},
      {"transparent all the way down",
       "<div style=\"opacity:0\"><span style=\"opacity:1;visibility:visible\">a</span></div>x", "x"},
      {"the hidden attribute", "<p hidden>a</p><div hidden=until-found>b</div><p>c</p>", "<p>c</p>"},
      {"hidden cells and rows",
       "<table><tr><td>a</td><td style=\"display:none\">b</td></tr>"
       "<tr style=\"display:none\"><td>c</td></tr></table>",
       "<table><tbody><tr><td>a</td></tr></tbody></table>"},
      {"hidden images and links",
       "<img src=https://t.example/open.gif style=\"display:none\"><a href=https://x.example style=\"display:none\">"
       "unsubscribe</a>b",
       "b"},
      {"the last declaration wins",
       "<p style=\"display:none;display:block\">a</p><p style=\"display:block;display:none\">b</p>"
       "<p style=\"font-size:0;font-size:12px\">c</p><p style=\"visibility:hidden;visibility:visible\">d</p>",
       "<p>a</p><p>c</p><p>d</p>"},
      {"important, comments and case",
       "<p style=\"display: none !important\">a</p><p style=\"DISPLAY:NONE\">b</p>"
       "<p style=\"/* x */display/* y */:/**/none\">c</p><p style=\"color:red;display:none\">d</p>e",
       "e"},
      {"declarations that hide nothing",
       "<p style=\"content:'display:none'\">a</p><p style=\"background:url(x;display:none)\">b</p>"
       "<p style=\"display:nonsense\">c</p><p style=\"font-size:\">d</p><p style=\"opacity:x\">e</p>"
       "<p style=\"x-display:none\">f</p><p style=\"display\">g</p><p style=\"font-size:small\">h</p>"
       "<p style=\"/* display:none */\">i</p><p style=\"opacity:0.01\">j</p>",
       "<p>a</p><p>b</p><p>c</p><p>d</p><p>e</p><p>f</p><p>g</p><p>h</p><p>i</p><p>j</p>"},
      {"hidden inside what is kept as text only", "<object><div style=\"display:none\">a</div>b</object>", "b"},
  };
  expect_cleaned(rows);
}

// Each address is tried as a link and as an image source, and has to be dropped in both places.
// The list holds more than javascript: it also has other schemes, an https address with
// backslashes or without its slashes, and one behind an ideographic space (the bytes E3 80 80).
TEST(CleanHtml, JavascriptInEveryDisguiseIsDropped) {
  // Each string is placed between double quotes in the markup, so none may contain a double quote.
  // Character references such as &#x09; are left for the HTML parser to decode, while \t, \n and
  // \x01 are already the raw bytes when they reach it.
  const char* hrefs[] = {
      "javascript:alert(1)",       "JaVaScRiPt:alert(1)",
      " javascript:alert(1)",      "\tjavascript:alert(1)",
      "java&#x09;script:alert(1)", "java&#x0A;script:x",
      "&#106;avascript:alert(1)",  "&#x6A;avascript:x",
      "javascript&colon;alert(1)", "&#1;javascript:x",
      "\x01javascript:alert(1)",   "jav\nascript:x",
      "vbscript:msgbox(1)",        "data:text/html,<script>alert(1)</script>",
      "javascript://https://x",    "  https:javascript:x",
      "https:\\\\evil.example",    "\xE3\x80\x80https://x.example",
  };
  for (const char* href : hrefs) {
    SCOPED_TRACE(href);
    // The attribute name is part of the string, so "a href" gives <a href="..."> and "img src"
    // gives <img src="...">.
    for (const char* tag : {"a href", "img src"}) {
      // The s suffix makes the first operand a std::string. With a plain literal the expression
      // would add two pointers and not compile.
      const std::string in = "<"s + tag + "=\"" + href + "\">";
      const std::string html = clean_html(in).html;
      // Compares the whole output, so an address that was merely altered, or moved to
      // data-vantle-blocked-src, fails as well. The link gets its end tag from the cleaner; the
      // input has none.
      EXPECT_TRUE(html == "<a rel=\"noopener noreferrer\"></a>" || html == "<img>") << html;
    }
  }
}

// Checks properties that need no expected output, and so covers the rows of the table that only
// name substrings.
TEST(CleanHtml, OutputIsValidStableAndAllowListedOnly) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const CleanedHtml once = clean_html(c.input);
    // Some inputs hold stray bytes such as FF, FE and a lone C3, which must not reach the output
    // as they are.
    EXPECT_TRUE(test::valid_utf8(once.html)) << once.html;
    EXPECT_EQ(test::disallowed_markup(once.html), "");
    const CleanedHtml twice = clean_html(once.html);
    EXPECT_EQ(twice.html, once.html);
    // The flag has to survive a second cleaning although no src is left by then. It does so
    // because data-vantle-blocked-src with a remote address is accepted as input and reported as
    // blocked again; otherwise a body cleaned twice would seem to have no remote images.
    EXPECT_EQ(twice.has_blocked_remote, once.has_blocked_remote);
  }
}

// Uses the 100,000 nested elements for which a walk of the whole stack at each tag would cost
// about 5 billion steps (100,000² / 2). If start tags were no longer removed in time, this test
// would become very slow before any check failed.
TEST(CleanHtml, DeepNestingIsFlattenedBelowTheLimit) {
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "<div>";
  deep += "bottom";
  // The end tags match the start tags as written, not those that are kept. Most of them therefore
  // find no open div, and must neither close something else nor disturb the paragraph that
  // follows.
  for (int i = 0; i < 100'000; ++i) deep += "</div>";
  deep += "<p>after</p>";
  const CleanedHtml out = clean_html(deep);
  // Flattening may remove elements but not their text, and this text sits at the deepest point.
  EXPECT_NE(out.html.find("bottom"), std::string::npos);
  EXPECT_NE(out.html.find("<p>after</p>"), std::string::npos);
  // Measures the depth by parsing the output again, so elements that the parser adds on its own
  // are counted too.
  const test::TreeStats stats = test::tree_stats(out.html);
  EXPECT_LE(stats.max_depth, kMaxHtmlDepth + 4);  // + document, html, body, text
  EXPECT_EQ(clean_html(out.html).html, out.html);
}

TEST(CleanHtml, TablesKeepTheirStructureAtTheDepthLimit) {
  // Past the limit a row's cells would be flattened into the row, where the
  // parser does not allow text; such text is left out instead.
  std::string deep;
  // Each round nests four elements, since the parser adds a tbody between table and tr. Dividing
  // by 4 rounds down and loses at most three levels, and two more rounds add eight, so the limit
  // is passed whatever its value. For a limit of 512 that is 128 + 2 = 130 rounds and 520
  // elements.
  for (std::size_t i = 0; i < kMaxHtmlDepth / 4 + 2; ++i) deep += "<table><tr><td>";
  // Placed in the innermost cell, past the limit. The checks do not ask for it in the output,
  // because text that would land directly in a row is left out.
  deep += "x";
  const CleanedHtml out = clean_html(deep);
  EXPECT_EQ(test::disallowed_markup(out.html), "");
  EXPECT_EQ(clean_html(out.html).html, out.html);
}

using vantle::test::LogCapture;

// Covers the cut itself, the character it may split and the log line that reports it.
TEST(CleanHtml, OversizedBodyIsCutAtACharacterBoundary) {
  // Created before clean_html runs, so that the line logged during the call is captured.
  LogCapture logs;
  // These three bytes make the size odd, and each é adds two, so it stays odd. With an even limit
  // the loop stops at exactly limit - 1: for a limit of 10 the sizes are 3, 5, 7, 9. The next é
  // then has its first byte inside the limit and its second outside. A prefix of even length would
  // put the cut between two characters and test nothing.
  std::string big = "<p>";
  while (big.size() < kMaxHtmlBytes - 1) big += "\xC3\xA9";  // é, so the cut falls inside one
  // The word can follow \xA9 directly because t is not a hexadecimal digit. A word that starts
  // with a to f would be read as part of the escape.
  big += "\xC3\xA9tail</p>";
  const CleanedHtml out = clean_html(big);
  EXPECT_TRUE(test::valid_utf8(out.html));
  EXPECT_EQ(out.html.find("tail"), std::string::npos);
  // The half character is gone and the last whole one is still there. The input's own </p> lies
  // beyond the cut, so the end tag seen here was written by the cleaner.
  EXPECT_TRUE(out.html.ends_with("\xC3\xA9</p>"));
  // The prefix is the target that clean_log is created with. Log filters may name it, so changing
  // that target has to fail here.
  EXPECT_TRUE(logs.has("vantle_sync::convert: html body over the size limit; cut"));
}

// Exceeds the re-open budget, which makes the guard drop the markup altogether and not just single
// tags.
TEST(CleanHtml, BodyThatWouldCloneWithoutBoundIsReducedToText) {
  LogCapture logs;
  std::string in;
  // The </p> closes the paragraph while the b is still open, so the parser opens that b again in
  // the next one, along with all earlier ones. Round i re-opens i elements, in total 20,000 ×
  // 19,999 / 2 = 199,990,000, against a default max_reopened of 100,000. The x values have to
  // differ: the HTML parser remembers at most three identical formatting elements, and with equal
  // tags the count would stay small.
  for (int i = 0; i < 20'000; ++i) in += "<p><b x=" + std::to_string(i) + ">w" + std::to_string(i) + "</p>";
  const CleanedHtml out = clean_html(in);
  // The last word shows that the text is kept to its end, not only up to the point where the
  // budget ran out.
  EXPECT_NE(out.html.find("w19999"), std::string::npos);
  EXPECT_EQ(out.html.find('<'), std::string::npos);
  EXPECT_TRUE(logs.has("html body too intricate to parse; only its text is kept"));
}

// Calls the filter directly, without a parser before it, so the values are attribute values as
// they stand, with any entities already decoded.
TEST(RemoteImageFilter, Rules) {
  struct Row {
    const char* element;
    const char* attribute;
    const char* value;
    AttributeVerdict verdict;
    // Expected only together with the block verdict; the other rows leave it empty and it is not
    // compared for them.
    const char* address;
  };
  // The verdict depends on element and attribute as well as on the value. The same https address
  // is kept in a link and blocked in an image, and javascript:x is kept in alt, which is text and
  // not an address. White space around an address is trimmed before it is judged and is missing
  // from the returned address, and schemes match in any case. A value of blanks alone is dropped.
  const Row rows[] = {
      {"a", "href", " https://x.example ", AttributeVerdict::keep, ""},
      {"a", "href", "mailto:a@b.example", AttributeVerdict::keep, ""},
      {"a", "href", "ftp://x.example", AttributeVerdict::drop, ""},
      {"a", "href", "   ", AttributeVerdict::drop, ""},
      {"img", "src", "\thttps://x.example/a.png\n", AttributeVerdict::block, "https://x.example/a.png"},
      {"img", "src", "//x.example/a.png", AttributeVerdict::block, "//x.example/a.png"},
      {"img", "src", "CID:abc", AttributeVerdict::keep, ""},
      {"img", "src", "data:image/gif;base64,R0lG", AttributeVerdict::keep, ""},
      {"img", "src", "data:text/plain,x", AttributeVerdict::drop, ""},
      {"img", "src", "VANTLE-BLOCKED:https://x", AttributeVerdict::drop, ""},
      {"img", "data-vantle-blocked-src", "http://x.example", AttributeVerdict::block, "http://x.example"},
      {"img", "data-vantle-blocked-src", "cid:a", AttributeVerdict::drop, ""},
      {"img", "alt", "javascript:x", AttributeVerdict::keep, ""},
      {"td", "colspan", "2", AttributeVerdict::keep, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.element) + "/" + r.attribute + "=" + r.value);
    const AttributeDecision d = remote_image_filter(r.element, r.attribute, r.value);
    EXPECT_EQ(d.verdict, r.verdict);
    // The address has a meaning just for a blocked image, where it is the value that goes into
    // data-vantle-blocked-src; for keep and drop the test makes no claim about it.
    if (r.verdict == AttributeVerdict::block) {
      EXPECT_EQ(d.address, r.address);
    }
  }
}

// The text of cleaned HTML, as an agent or a search reads it.
TEST(HtmlText, BlocksBecomeLinesAndMarkupGoes) {
  // Local to this test. The html member is input for the cleaner, so it need not be in cleaned
  // form.
  struct Row {
    const char* name;
    std::string html;
    std::string text;
  };
  const Row rows[] = {
      {"paragraphs", "<p>Hello   <b>there</b>,\n friend.</p><p>Second</p>", "Hello there, friend.\n\nSecond"},
      {"line breaks", "one<br>two<br><br>three", "one\ntwo\n\nthree"},
      {"divs", "<div>a</div><div>b</div>c", "a\nb\nc"},
      {"entities", "<p>Fish &amp; chips &lt;3 &eacute;t&eacute;</p>", "Fish & chips <3 \xC3\xA9t\xC3\xA9"},
      {"lists", "<ul><li>milk</li><li>eggs</li></ul><ol><li>first</li><li>second</li></ol>",
       "- milk\n- eggs\n\n1. first\n2. second"},
      {"table", "<table><tr><th>Name</th><th>Qty</th></tr><tr><td>Tea</td><td>2</td></tr></table>",
       "Name\tQty\nTea\t2"},
      {"pre keeps its blanks", "<p>code:</p><pre>a  b\n  c</pre>", "code:\n\na  b\n  c"},
      {"link shows its address", "<a href=\"https://bank.example/login\">Your bank</a>",
       "Your bank <https://bank.example/login>"},
      {"link that shows it already", "<a href=\"https://x.example/\">https://x.example/</a>", "https://x.example/"},
      {"mail link", "<a href=\"mailto:bob@example.test\">bob@example.test</a>", "bob@example.test"},
      {"image alt", "<p>Logo: <img alt=\"ACME\" src=\"cid:a\"></p>", "Logo: ACME"},
      {"empty", "", ""},
      {"headings", "<h1>Title</h1>Body", "Title\n\nBody"},
      {"list numbers as written", "<ol start=3><li>c</li><li>d</li><li value=9>i</li><li>j</li></ol>",
       "3. c\n4. d\n9. i\n10. j"},
      {"list kinds",
       "<ol type=a start=26><li>z</li><li>aa</li></ol><ol type=I start=3998><li>a</li><li>b</li></ol>"
       "<ol type=i><li>one</li><li value=4>four</li></ol><ol type=A><li value=0>zero</li></ol>",
       "z. z\naa. aa\n\nMMMCMXCVIII. a\nMMMCMXCIX. b\n\ni. one\niv. four\n\n0. zero"},
      {"places and phone numbers", "<a href=\"#top\">Back to top</a> <a href=\"tel:+46701234567\">+46701234567</a>",
       "Back to top +46701234567"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Runs both steps in the order the text function is meant for: it reads cleaned HTML. A
    // failure here can therefore come from either function; the cleaner's own tests above tell
    // which.
    EXPECT_EQ(text_from_html(clean_html(r.html).html), r.text);
  }
  // Nothing that the cleaner removes comes back as text.
  EXPECT_EQ(text_from_html(clean_html("<style>p{color:red}</style><script>alert(1)</script><p>ok</p>").html), "ok");
  // Deep nesting is walked without recursion.
  std::string deep;
  // The divs are left open, and the text goes in after the loop, so it can only be reached by
  // going down through all 5000 levels.
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  // Passed without clean_html, whose flattening would cut the nesting down before the text
  // function saw it. The elements around the text are all blocks, yet no blank lines may appear
  // before or after it.
  EXPECT_EQ(text_from_html(deep + "x"), "x");
}

}  // namespace
}  // namespace vantle::html
