// The markup guard: the tokenizer's states (data, tags with their attribute
// quoting, comments, bogus comments, raw text, RCDATA, script data with its
// escapes, plain text) followed byte by byte, and beside them a model of the
// parser's stack of open elements that never pops what the parser keeps.
// Where the model is unsure it keeps more elements than the parser does, so
// its depth is an upper bound that ordinary markup stays far below.
#include "guard.hpp"

#include <vantle/base/ascii.hpp>

#include "tags.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace vantle::html::detail {
namespace {

// Start tags that put nothing on the stack (void elements, and the document
// elements that a body merges into the existing ones).
constexpr TagSet kNoPush{GUMBO_TAG_AREA,     GUMBO_TAG_BASE,   GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BR,
                         GUMBO_TAG_COL,      GUMBO_TAG_EMBED,  GUMBO_TAG_FRAME,    GUMBO_TAG_HR,      GUMBO_TAG_IMAGE,
                         GUMBO_TAG_IMG,      GUMBO_TAG_INPUT,  GUMBO_TAG_KEYGEN,   GUMBO_TAG_LINK,    GUMBO_TAG_META,
                         GUMBO_TAG_PARAM,    GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK,    GUMBO_TAG_WBR,     GUMBO_TAG_ISINDEX,
                         GUMBO_TAG_MENUITEM, GUMBO_TAG_HTML,   GUMBO_TAG_HEAD,     GUMBO_TAG_BODY};

constexpr TagSet kFormatting{GUMBO_TAG_A,      GUMBO_TAG_B,      GUMBO_TAG_BIG,  GUMBO_TAG_CODE, GUMBO_TAG_EM,
                             GUMBO_TAG_FONT,   GUMBO_TAG_I,      GUMBO_TAG_NOBR, GUMBO_TAG_S,    GUMBO_TAG_SMALL,
                             GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT,   GUMBO_TAG_U};

// The tag sets below are gumbo's own (checked against its behaviour, which
// differs from today's HTML standard in places: main is not special, for
// one). They must be exact: a model that pops less than the parser counts
// too few re-opened formatting elements, one that pops more too little depth.
//
// The parser's "special" category.
constexpr TagSet kSpecial{
    GUMBO_TAG_ADDRESS,  GUMBO_TAG_APPLET,   GUMBO_TAG_AREA,    GUMBO_TAG_ARTICLE,    GUMBO_TAG_ASIDE,
    GUMBO_TAG_BASE,     GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY,
    GUMBO_TAG_BR,       GUMBO_TAG_BUTTON,   GUMBO_TAG_CAPTION, GUMBO_TAG_CENTER,     GUMBO_TAG_COL,
    GUMBO_TAG_COLGROUP, GUMBO_TAG_DD,       GUMBO_TAG_DETAILS, GUMBO_TAG_DIR,        GUMBO_TAG_DIV,
    GUMBO_TAG_DL,       GUMBO_TAG_DT,       GUMBO_TAG_EMBED,   GUMBO_TAG_FIELDSET,   GUMBO_TAG_FIGCAPTION,
    GUMBO_TAG_FIGURE,   GUMBO_TAG_FOOTER,   GUMBO_TAG_FORM,    GUMBO_TAG_FRAME,      GUMBO_TAG_FRAMESET,
    GUMBO_TAG_H1,       GUMBO_TAG_H2,       GUMBO_TAG_H3,      GUMBO_TAG_H4,         GUMBO_TAG_H5,
    GUMBO_TAG_H6,       GUMBO_TAG_HEAD,     GUMBO_TAG_HEADER,  GUMBO_TAG_HGROUP,     GUMBO_TAG_HR,
    GUMBO_TAG_HTML,     GUMBO_TAG_IFRAME,   GUMBO_TAG_IMG,     GUMBO_TAG_INPUT,      GUMBO_TAG_ISINDEX,
    GUMBO_TAG_LI,       GUMBO_TAG_LINK,     GUMBO_TAG_LISTING, GUMBO_TAG_MARQUEE,    GUMBO_TAG_MENU,
    GUMBO_TAG_META,     GUMBO_TAG_NAV,      GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES,   GUMBO_TAG_NOSCRIPT,
    GUMBO_TAG_OBJECT,   GUMBO_TAG_OL,       GUMBO_TAG_P,       GUMBO_TAG_PARAM,      GUMBO_TAG_PLAINTEXT,
    GUMBO_TAG_PRE,      GUMBO_TAG_SCRIPT,   GUMBO_TAG_SECTION, GUMBO_TAG_SELECT,     GUMBO_TAG_SOURCE,
    GUMBO_TAG_STYLE,    GUMBO_TAG_SUMMARY,  GUMBO_TAG_TABLE,   GUMBO_TAG_TBODY,      GUMBO_TAG_TD,
    GUMBO_TAG_TEMPLATE, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TFOOT,   GUMBO_TAG_TH,         GUMBO_TAG_THEAD,
    GUMBO_TAG_TITLE,    GUMBO_TAG_TR,       GUMBO_TAG_TRACK,   GUMBO_TAG_UL,         GUMBO_TAG_WBR,
    GUMBO_TAG_XMP};

constexpr TagSet kListScope = kScope.with({GUMBO_TAG_OL, GUMBO_TAG_UL});
constexpr TagSet kTableScope{GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE};

// Elements that hold a marker in the list of active formatting elements.
constexpr TagSet kMarkers{GUMBO_TAG_APPLET, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE,
                          GUMBO_TAG_TD,     GUMBO_TAG_TH,      GUMBO_TAG_CAPTION};

// End tags that pop to their element when it is in scope, across anything.
constexpr TagSet kBlockEnd{
    GUMBO_TAG_ADDRESS,  GUMBO_TAG_ARTICLE,    GUMBO_TAG_ASIDE,   GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BUTTON,
    GUMBO_TAG_CENTER,   GUMBO_TAG_DETAILS,    GUMBO_TAG_DIR,     GUMBO_TAG_DIV,        GUMBO_TAG_DL,
    GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,  GUMBO_TAG_FOOTER,     GUMBO_TAG_HEADER,
    GUMBO_TAG_HGROUP,   GUMBO_TAG_LISTING,    GUMBO_TAG_MAIN,    GUMBO_TAG_MENU,       GUMBO_TAG_NAV,
    GUMBO_TAG_OL,       GUMBO_TAG_PRE,        GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY,    GUMBO_TAG_UL,
    GUMBO_TAG_APPLET,   GUMBO_TAG_MARQUEE,    GUMBO_TAG_OBJECT,  GUMBO_TAG_DD,         GUMBO_TAG_DT};

constexpr TagSet kTableEnd{GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT,   GUMBO_TAG_THEAD,   GUMBO_TAG_TR,
                           GUMBO_TAG_TD,    GUMBO_TAG_TH,    GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP};

constexpr TagSet kImpliedEnd{GUMBO_TAG_DD, GUMBO_TAG_DT, GUMBO_TAG_LI, GUMBO_TAG_OPTGROUP, GUMBO_TAG_OPTION,
                             GUMBO_TAG_P,  GUMBO_TAG_RB, GUMBO_TAG_RP, GUMBO_TAG_RT,       GUMBO_TAG_RTC};
constexpr TagSet kRubyPart{GUMBO_TAG_RB, GUMBO_TAG_RTC, GUMBO_TAG_RP, GUMBO_TAG_RT};
// Contexts in which a table start tag is read by the table rules.
constexpr TagSet kTableBody{GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT, GUMBO_TAG_TR};

// Start tags before which the parser does not re-open formatting elements
// (every other start tag re-opens them, as text does). This must match the
// parser exactly: re-opening early would put the copies in the wrong place
// in the model, re-opening late would miss copies that are closed again
// before the next text.
constexpr TagSet kNoReopen{
    GUMBO_TAG_HTML,    GUMBO_TAG_HEAD,     GUMBO_TAG_BODY,       GUMBO_TAG_BASE,     GUMBO_TAG_BASEFONT,
    GUMBO_TAG_BGSOUND, GUMBO_TAG_LINK,     GUMBO_TAG_META,       GUMBO_TAG_NOFRAMES, GUMBO_TAG_SCRIPT,
    GUMBO_TAG_STYLE,   GUMBO_TAG_TEMPLATE, GUMBO_TAG_TITLE,      GUMBO_TAG_FRAMESET, GUMBO_TAG_ADDRESS,
    GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE,    GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CENTER,   GUMBO_TAG_DETAILS,
    GUMBO_TAG_DIR,     GUMBO_TAG_DIV,      GUMBO_TAG_DL,         GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION,
    GUMBO_TAG_FIGURE,  GUMBO_TAG_FOOTER,   GUMBO_TAG_HEADER,     GUMBO_TAG_HGROUP,   GUMBO_TAG_MAIN,
    GUMBO_TAG_MENU,    GUMBO_TAG_NAV,      GUMBO_TAG_OL,         GUMBO_TAG_P,        GUMBO_TAG_SECTION,
    GUMBO_TAG_SUMMARY, GUMBO_TAG_UL,       GUMBO_TAG_H1,         GUMBO_TAG_H2,       GUMBO_TAG_H3,
    GUMBO_TAG_H4,      GUMBO_TAG_H5,       GUMBO_TAG_H6,         GUMBO_TAG_PRE,      GUMBO_TAG_LISTING,
    GUMBO_TAG_FORM,    GUMBO_TAG_LI,       GUMBO_TAG_DD,         GUMBO_TAG_DT,       GUMBO_TAG_PLAINTEXT,
    GUMBO_TAG_TABLE,   GUMBO_TAG_HR,       GUMBO_TAG_TEXTAREA,   GUMBO_TAG_IFRAME,   GUMBO_TAG_NOEMBED,
    GUMBO_TAG_CAPTION, GUMBO_TAG_COL,      GUMBO_TAG_COLGROUP,   GUMBO_TAG_FRAME,    GUMBO_TAG_TBODY,
    GUMBO_TAG_TD,      GUMBO_TAG_TFOOT,    GUMBO_TAG_TH,         GUMBO_TAG_THEAD,    GUMBO_TAG_TR,
    GUMBO_TAG_RB,      GUMBO_TAG_RTC,      GUMBO_TAG_RP,         GUMBO_TAG_RT,       GUMBO_TAG_PARAM,
    GUMBO_TAG_SOURCE,  GUMBO_TAG_TRACK,    GUMBO_TAG_MENUITEM,   GUMBO_TAG_ISINDEX};

// Content the tokenizer reads as text up to the matching end tag.
constexpr TagSet kRawText{GUMBO_TAG_STYLE,    GUMBO_TAG_XMP,   GUMBO_TAG_IFRAME,   GUMBO_TAG_NOEMBED,
                          GUMBO_TAG_NOFRAMES, GUMBO_TAG_TITLE, GUMBO_TAG_TEXTAREA, GUMBO_TAG_SCRIPT};
// Of those, the ones whose content is never shown: dropped whole when the
// body is reduced to its text.
constexpr TagSet kHiddenRawText{GUMBO_TAG_STYLE,    GUMBO_TAG_IFRAME, GUMBO_TAG_NOEMBED,
                                GUMBO_TAG_NOFRAMES, GUMBO_TAG_TITLE,  GUMBO_TAG_SCRIPT};

// Start tags that are always removed: foreign content (SVG, MathML) switches
// the tokenizer's rules by tree position, and a frameset replaces the body.
constexpr TagSet kRemoved{GUMBO_TAG_SVG, GUMBO_TAG_MATH, GUMBO_TAG_FRAMESET};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using base::ascii_iequals;
using base::ascii_lower;

GumboTag tag_of(std::string_view lowered) {
  if (lowered.empty() || lowered.size() > 16) return GUMBO_TAG_UNKNOWN;
  for (char c : lowered)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return GUMBO_TAG_UNKNOWN;
  return gumbo_tagn_enum(lowered.data(), static_cast<unsigned>(lowered.size()));
}

struct AttributeSpan {
  std::size_t begin, end;              // the whole attribute
  std::size_t name_end;                // end of its name
  std::size_t value_begin, value_end;  // its value without quotes (empty when none)
};

struct TagToken {
  bool complete = false;  // false: the input ended inside the tag
  std::size_t end = 0;    // one past '>'
  std::size_t name_begin = 0, name_end = 0;
  std::vector<AttributeSpan> attributes;
};

struct Entry {
  // gumbo matches end tags by this value alone, so that all elements it does
  // not know (GUMBO_TAG_UNKNOWN) count as one name.
  GumboTag tag;
  std::string attributes;  // formatting elements: sorted name=value list, for the Noah's Ark rule
  std::size_t bytes = 0;   // length of the start tag, which a re-opened copy duplicates
  std::uint64_t seq = 0;
  bool reopenable = true;  // still in the parser's list of active formatting elements
};

class Guard {
 public:
  Guard(std::string_view in, const GuardLimits& limits, bool reduce) : in_(in), limits_(limits), reduce_(reduce) {
    out_.reserve(in.size());
  }

  // False when the re-open budget ran out; the output is then unusable.
  bool run() {
    std::size_t p = 0;
    const std::size_t n = in_.size();
    while (p < n && !budget_spent_) {
      const void* lt = std::memchr(in_.data() + p, '<', n - p);
      const std::size_t q = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - in_.data()) : n;
      if (q > p) text(p, q);
      if (q >= n) break;
      p = markup(q);
    }
    return !budget_spent_;
  }

  std::string take() { return std::move(out_); }

 private:
  // ---- tokenizer ----

  void text(std::size_t from, std::size_t to) {
    const std::string_view run = in_.substr(from, to - from);
    out_.append(run);
    if (reduce_) return;
    if (in_select()) return;
    // White space stays in a table part or column group; other text ends a
    // column group and is moved in front of the table. Either way, text
    // outside those brings back the formatting elements closed implicitly.
    // NUL characters are dropped by the parser without any effect.
    if (std::all_of(run.begin(), run.end(), [](char c) { return c == '\0'; })) return;
    const bool blank = std::all_of(run.begin(), run.end(), [](char c) { return is_html_space(c) || c == '\0'; });
    if (!open_.empty() && (kTableBody.has(open_.back().tag) || open_.back().tag == GUMBO_TAG_COLGROUP)) {
      if (blank) return;
      if (top_is(GUMBO_TAG_COLGROUP)) pop_from(open_.size() - 1);
    }
    reopen();
  }

  // A removed tag leaves nothing (a space would be text, which re-opens
  // formatting elements), unless the text before it ends in '<': that would
  // join what follows into a new tag, so an empty comment stands between.
  void remove_tag() {
    if (!out_.empty() && out_.back() == '<') out_ += "<!---->";
  }

  void emit_markup(std::size_t from, std::size_t to) {
    if (reduce_)
      out_ += ' ';
    else
      out_.append(in_.substr(from, to - from));
  }

  std::size_t markup(std::size_t i) {
    const std::size_t n = in_.size();
    if (i + 1 >= n) {
      text(i, n);
      return n;
    }
    const char c = in_[i + 1];
    if (is_alpha(c)) return start_tag(i);
    if (c == '/') {
      if (i + 2 >= n) {
        text(i, n);
        return n;
      }
      const char d = in_[i + 2];
      if (is_alpha(d)) return end_tag(i);
      if (d == '>') {  // "</>" is dropped by the tokenizer
        emit_markup(i, i + 3);
        return i + 3;
      }
      return bogus_comment(i, i + 2);
    }
    if (c == '!') {
      if (in_.substr(i + 2, 2) == "--") return comment(i);
      return bogus_comment(i, i + 2);
    }
    if (c == '?') return bogus_comment(i, i + 1);
    text(i, i + 1);
    return i + 1;
  }

  // Bogus comments, doctypes and (outside foreign content) CDATA sections
  // all end at the first '>'.
  std::size_t bogus_comment(std::size_t i, std::size_t from) {
    const std::size_t q = in_.find('>', from);
    const std::size_t end = q == std::string_view::npos ? in_.size() : q + 1;
    emit_markup(i, end);
    return end;
  }

  std::size_t comment(std::size_t i) {
    enum class S { start, start_dash, body, end_dash, end, bang };
    const std::size_t n = in_.size();
    std::size_t p = i + 4;
    S s = S::start;
    while (p < n) {
      const char c = in_[p];
      switch (s) {
        case S::start:
          if (c == '-') {
            s = S::start_dash;
            ++p;
          } else if (c == '>') {
            emit_markup(i, p + 1);
            return p + 1;
          } else
            s = S::body;
          break;
        case S::start_dash:
          if (c == '-') {
            s = S::end;
            ++p;
          } else if (c == '>') {
            emit_markup(i, p + 1);
            return p + 1;
          } else
            s = S::body;
          break;
        case S::body: {
          const std::size_t q = in_.find('-', p);
          if (q == std::string_view::npos) {
            p = n;
            break;
          }
          p = q + 1;
          s = S::end_dash;
          break;
        }
        case S::end_dash:
          if (c == '-') {
            s = S::end;
            ++p;
          } else
            s = S::body;
          break;
        case S::end:
          if (c == '>') {
            emit_markup(i, p + 1);
            return p + 1;
          }
          if (c == '!') {
            s = S::bang;
            ++p;
          } else if (c == '-')
            ++p;
          else
            s = S::body;
          break;
        case S::bang:
          if (c == '-') {
            s = S::end_dash;
            ++p;
          } else if (c == '>') {
            emit_markup(i, p + 1);
            return p + 1;
          } else
            s = S::body;
          break;
      }
    }
    emit_markup(i, n);
    return n;
  }

  TagToken scan_tag(std::size_t name_begin) const {
    enum class S { before_name, name, after_name, before_value, unquoted, after_quoted, self_closing };
    const std::size_t n = in_.size();
    TagToken t;
    t.name_begin = name_begin;
    std::size_t p = name_begin;
    while (p < n && !is_html_space(in_[p]) && in_[p] != '/' && in_[p] != '>') ++p;
    t.name_end = p;
    std::optional<AttributeSpan> cur;
    auto finish_attribute = [&] {
      if (cur) t.attributes.push_back(*cur);
      cur.reset();
    };
    auto start_attribute = [&](std::size_t at) {
      finish_attribute();
      cur = AttributeSpan{at, at + 1, at + 1, at + 1, at + 1};
    };
    S s = S::before_name;
    while (p < n) {
      const char c = in_[p];
      switch (s) {
        case S::before_name:
          if (is_html_space(c))
            ++p;
          else if (c == '/' || c == '>')
            s = S::after_name;
          else {
            start_attribute(p);
            ++p;
            s = S::name;
          }  // a leading '=' belongs to the name
          break;
        case S::name:
          if (is_html_space(c) || c == '/' || c == '>')
            s = S::after_name;
          else if (c == '=') {
            ++p;
            s = S::before_value;
          } else {
            ++p;
            cur->end = cur->name_end = p;
          }
          break;
        case S::after_name:
          if (is_html_space(c))
            ++p;
          else if (c == '/') {
            ++p;
            s = S::self_closing;
          } else if (c == '=') {
            ++p;
            s = S::before_value;
          } else if (c == '>') {
            finish_attribute();
            t.complete = true;
            t.end = p + 1;
            return t;
          } else {
            start_attribute(p);
            ++p;
            s = S::name;
          }
          break;
        case S::before_value:
          if (is_html_space(c))
            ++p;
          else if (c == '"' || c == '\'') {
            const std::size_t q = in_.find(c, p + 1);
            if (q == std::string_view::npos) return t;
            cur->value_begin = p + 1;
            cur->value_end = q;
            cur->end = q + 1;
            p = q + 1;
            s = S::after_quoted;
          } else if (c == '>') {
            finish_attribute();
            t.complete = true;
            t.end = p + 1;
            return t;
          } else {
            cur->value_begin = p;
            s = S::unquoted;
          }
          break;
        case S::unquoted:
          if (is_html_space(c)) {
            ++p;
            s = S::before_name;
          } else if (c == '>') {
            finish_attribute();
            t.complete = true;
            t.end = p + 1;
            return t;
          } else {
            ++p;
            cur->value_end = cur->end = p;
          }
          break;
        case S::after_quoted:
          if (is_html_space(c)) {
            ++p;
            s = S::before_name;
          } else if (c == '/') {
            ++p;
            s = S::self_closing;
          } else if (c == '>') {
            finish_attribute();
            t.complete = true;
            t.end = p + 1;
            return t;
          } else
            s = S::before_name;
          break;
        case S::self_closing:
          if (c == '>') {
            finish_attribute();
            t.complete = true;
            t.end = p + 1;
            return t;
          }
          s = S::before_name;
          break;
      }
    }
    return t;
  }

  // The position of the '<' of the end tag that closes raw text opened by
  // `tag`, or the end of the input.
  std::size_t raw_text_end(GumboTag tag, std::size_t from) const {
    const std::string_view name = gumbo_normalized_tagname(tag);
    if (tag == GUMBO_TAG_SCRIPT) return script_data_end(from);
    std::size_t p = from;
    while (true) {
      const std::size_t q = in_.find("</", p);
      if (q == std::string_view::npos) return in_.size();
      if (closes_raw_text(q, name)) return q;
      p = q + 2;
    }
  }

  // "</name" followed by white space, '/' or '>' at `at`.
  bool closes_raw_text(std::size_t at, std::string_view name) const {
    const std::size_t after = at + 2 + name.size();
    if (after >= in_.size()) return false;
    if (!ascii_iequals(in_.substr(at + 2, name.size()), name)) return false;
    const char c = in_[after];
    return is_html_space(c) || c == '/' || c == '>';
  }

  // The script data states with their escaped and double-escaped forms: a
  // "<script>" after "<!--" hides the next "</script>".
  std::size_t script_data_end(std::size_t from) const {
    enum class S { data, escaped, escaped_dash, escaped_dash_dash, dbl, dbl_dash, dbl_dash_dash };
    const std::size_t n = in_.size();
    auto word_at = [&](std::size_t at, std::string_view w) {
      const std::size_t after = at + w.size();
      if (after >= n || !ascii_iequals(in_.substr(at, w.size()), w)) return false;
      const char c = in_[after];
      return is_html_space(c) || c == '/' || c == '>';
    };
    S s = S::data;
    std::size_t p = from;
    while (p < n) {
      const char c = in_[p];
      switch (s) {
        case S::data:
          if (c == '<') {
            if (closes_raw_text(p, "script")) return p;
            if (in_.substr(p + 1, 3) == "!--") {
              s = S::escaped_dash_dash;
              p += 4;
              continue;
            }
          }
          ++p;
          break;
        case S::escaped:
        case S::escaped_dash:
        case S::escaped_dash_dash:
          if (c == '-') {
            s = s == S::escaped ? S::escaped_dash : S::escaped_dash_dash;
            ++p;
          } else if (c == '<') {
            if (closes_raw_text(p, "script")) return p;
            if (word_at(p + 1, "script")) {
              s = S::dbl;
              p += 7;
              continue;
            }
            s = S::escaped;
            ++p;
          } else if (c == '>' && s == S::escaped_dash_dash) {
            s = S::data;
            ++p;
          } else {
            s = S::escaped;
            ++p;
          }
          break;
        case S::dbl:
        case S::dbl_dash:
        case S::dbl_dash_dash:
          if (c == '-') {
            s = s == S::dbl ? S::dbl_dash : S::dbl_dash_dash;
            ++p;
          } else if (c == '<') {
            if (in_.substr(p + 1, 1) == "/" && word_at(p + 2, "script")) {
              s = S::escaped;
              p += 8;
              continue;
            }
            s = S::dbl;
            ++p;
          } else if (c == '>' && s == S::dbl_dash_dash) {
            s = S::data;
            ++p;
          } else {
            s = S::dbl;
            ++p;
          }
          break;
      }
    }
    return n;
  }

  std::size_t start_tag(std::size_t i) {
    const TagToken t = scan_tag(i + 1);
    if (!t.complete) {  // the tokenizer drops a tag cut off by the end of input
      emit_markup(i, in_.size());
      return in_.size();
    }
    const std::string name = ascii_lower(in_.substr(t.name_begin, t.name_end - t.name_begin));
    const GumboTag tag = tag_of(name);

    if (reduce_) {
      if (tag == GUMBO_TAG_TEMPLATE) return remove_template(t.end);
      if (kHiddenRawText.has(tag)) {
        const std::size_t close = raw_text_end(tag, t.end);
        out_ += ' ';
        if (close >= in_.size()) return in_.size();
        const TagToken e = scan_tag(close + 2);
        return e.complete ? e.end : in_.size();
      }
      out_ += ' ';
      return t.end;
    }
    if (kRemoved.has(tag)) {
      remove_tag();
      return t.end;
    }
    if (tag == GUMBO_TAG_TEMPLATE) return remove_template(t.end);

    if (in_select() && !select_start_tag(tag)) {  // ignored inside a select
      emit_markup(i, t.end);
      return t.end;
    }
    if (kTablePart.has(tag) && table_context() == npos) {  // ignored outside tables
      emit_markup(i, t.end);
      return t.end;
    }
    const GumboTag effective = tag;
    bool pushes = !kNoPush.has(effective);
    const bool templated = tag == GUMBO_TAG_FORM && has_template();
    if (tag == GUMBO_TAG_FORM) {
      // A second form is ignored while one is open, unless in a template; in
      // a table a form is inserted and closed at once.
      if (form_open_ && !templated) {
        emit_markup(i, t.end);
        return t.end;
      }
      const std::size_t k = table_context();
      if (k != npos && kTableBody.has(open_[k].tag)) pushes = false;
    }
    if (pushes && open_.size() + pending_.size() >= limits_.max_depth) {
      remove_tag();
      return t.end;
    }
    if (tag == GUMBO_TAG_FORM && !templated) form_open_ = true;
    close_implied(effective);
    if (!kNoReopen.has(effective) && !in_select()) reopen();
    if (pushes) push(effective, t, i);
    emit_tag(i, t);

    if (effective == GUMBO_TAG_PLAINTEXT) {
      out_.append(in_.substr(t.end));
      return in_.size();
    }
    if (kRawText.has(effective)) {
      const std::size_t close = raw_text_end(effective, t.end);
      out_.append(in_.substr(t.end, close - t.end));
      return close;  // the end tag is read as a tag
    }
    return t.end;
  }

  // A template's content is never shown (the cleaner drops it), and its own
  // insertion modes would have to be modelled: it goes before parsing, up to
  // and including the first </template>, or to the end. Wherever the cut
  // ends, the parser goes on in the data state, as the scan does.
  std::size_t remove_template(std::size_t from) {
    std::size_t p = from;
    while (true) {
      const std::size_t q = in_.find("</", p);
      if (q == std::string_view::npos) return in_.size();
      if (closes_raw_text(q, "template")) {
        const TagToken e = scan_tag(q + 2);
        remove_tag();
        return e.complete ? e.end : in_.size();
      }
      p = q + 2;
    }
  }

  // Copies the start tag, blanking attributes past the limit.
  void emit_tag(std::size_t i, const TagToken& t) {
    std::size_t cursor = i;
    for (std::size_t k = limits_.max_attributes; k < t.attributes.size(); ++k) {
      const AttributeSpan& a = t.attributes[k];
      out_.append(in_.substr(cursor, a.begin - cursor));
      out_ += ' ';  // inside the tag: separates the neighbouring attributes
      cursor = a.end;
    }
    out_.append(in_.substr(cursor, t.end - cursor));
  }

  std::size_t end_tag(std::size_t i) {
    const TagToken t = scan_tag(i + 2);
    if (!t.complete) {
      emit_markup(i, in_.size());
      return in_.size();
    }
    emit_markup(i, t.end);
    if (reduce_) return t.end;
    const std::string name = ascii_lower(in_.substr(t.name_begin, t.name_end - t.name_begin));
    close_element(tag_of(name));
    return t.end;
  }

  // ---- model of the stack of open elements ----

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The topmost entry matching `match`, walking down from the top and giving
  // up at an entry in `boundaries`.
  template <class Match>
  std::size_t find_in_scope(Match match, const TagSet& boundaries) const {
    for (std::size_t k = open_.size(); k-- > 0;) {
      if (match(open_[k])) return k;
      if (boundaries.has(open_[k].tag)) return npos;
    }
    return npos;
  }

  std::size_t find_in_scope(GumboTag tag, const TagSet& boundaries) const {
    return find_in_scope([tag](const Entry& e) { return e.tag == tag; }, boundaries);
  }

  bool has_template() const {
    return std::any_of(open_.begin(), open_.end(), [](const Entry& e) { return e.tag == GUMBO_TAG_TEMPLATE; });
  }

  bool top_is(GumboTag tag) const { return !open_.empty() && open_.back().tag == tag; }

  // Pops the entries from `index` up. Formatting elements among them stay in
  // the parser's list and come back at the next text or start tag;
  // `target_leaves_list` says the entry at `index` leaves that list too.
  void pop_from(std::size_t index, bool target_leaves_list = false) {
    for (std::size_t k = index; k < open_.size(); ++k) {
      Entry& e = open_[k];
      if (k == index && target_leaves_list) continue;
      if (kFormatting.has(e.tag) && e.reopenable) pending_.push_back(std::move(e));
    }
    open_.resize(index);
  }

  // The parser re-opens (clones) formatting elements that were closed
  // implicitly; each copy is a new element with the original's attributes.
  void reopen() {
    if (pending_.empty()) return;
    // The copies are made in the order of the active list, which is the
    // order the elements were first opened in.
    std::sort(pending_.begin(), pending_.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
    for (Entry& e : pending_) {
      ++reopened_;
      reopened_bytes_ += e.bytes;
      open_.push_back(std::move(e));
    }
    pending_.clear();
    if (reopened_ > limits_.max_reopened || reopened_bytes_ > limits_.max_reopened_bytes) budget_spent_ = true;
  }

  std::uint64_t last_marker_seq() const {
    for (std::size_t k = open_.size(); k-- > 0;)
      if (kMarkers.has(open_[k].tag)) return open_[k].seq;
    return 0;
  }

  std::string attribute_key(const TagToken& t) const {
    std::vector<std::pair<std::string, std::string_view>> pairs;
    const std::size_t kept = std::min(t.attributes.size(), limits_.max_attributes);
    for (std::size_t k = 0; k < kept; ++k) {
      const AttributeSpan& a = t.attributes[k];
      std::string name = ascii_lower(in_.substr(a.begin, a.name_end - a.begin));
      if (std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; })) continue;
      pairs.emplace_back(std::move(name), in_.substr(a.value_begin, a.value_end - a.value_begin));
    }
    std::sort(pairs.begin(), pairs.end());
    std::string key;
    for (const auto& [name, value] : pairs) {
      key += name;
      key += '\0';
      key += value;
      key += '\0';
    }
    return key;
  }

  void push(GumboTag tag, const TagToken& t, std::size_t start) {
    Entry e{tag, {}, t.end - start, ++seq_};
    if (kFormatting.has(tag)) {
      e.attributes = attribute_key(t);
      noahs_ark(e);
    }
    open_.push_back(std::move(e));
  }

  // A fourth identical formatting element after the last marker pushes the
  // earliest of them out of the parser's list.
  void noahs_ark(const Entry& incoming) {
    const std::uint64_t marker = last_marker_seq();
    auto identical = [&](const Entry& e) {
      return e.seq > marker && e.reopenable && e.tag == incoming.tag && e.attributes == incoming.attributes;
    };
    std::size_t count = 0;
    Entry* earliest = nullptr;
    std::size_t earliest_pending = npos;
    for (Entry& e : open_)
      if (kFormatting.has(e.tag) && identical(e)) {
        ++count;
        if (!earliest || e.seq < earliest->seq) earliest = &e, earliest_pending = npos;
      }
    for (std::size_t k = 0; k < pending_.size(); ++k)
      if (identical(pending_[k])) {
        ++count;
        if (!earliest || pending_[k].seq < earliest->seq) earliest = &pending_[k], earliest_pending = k;
      }
    if (count < 3) return;
    if (earliest_pending != npos)
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(earliest_pending));
    else
      earliest->reopenable = false;
  }

  // Pops the elements whose end tags the parser supplies itself.
  void generate_implied_end_tags(GumboTag except = GUMBO_TAG_LAST) {
    while (!open_.empty() && kImpliedEnd.has(open_.back().tag) && open_.back().tag != except)
      pop_from(open_.size() - 1);
  }

  void close_p() {
    const std::size_t k = find_in_scope(GUMBO_TAG_P, kButtonScope);
    if (k != npos) pop_from(k);
  }

  // The walk of li, dd and dt start tags: the nearest such item closes,
  // unless a special element other than address, div or p comes first.
  void close_list_item(std::initializer_list<GumboTag> items) {
    for (std::size_t k = open_.size(); k-- > 0;) {
      const GumboTag t = open_[k].tag;
      if (std::find(items.begin(), items.end(), t) != items.end()) {
        pop_from(k);
        return;
      }
      if (kSpecial.has(t) && t != GUMBO_TAG_ADDRESS && t != GUMBO_TAG_DIV && t != GUMBO_TAG_P) return;
    }
  }

  // What the nearest table-related entry says the insertion mode is.
  std::size_t table_context() const {
    static constexpr TagSet kContext{GUMBO_TAG_SELECT,   GUMBO_TAG_TD,    GUMBO_TAG_TH,      GUMBO_TAG_TR,
                                     GUMBO_TAG_TBODY,    GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT,   GUMBO_TAG_CAPTION,
                                     GUMBO_TAG_COLGROUP, GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE};
    for (std::size_t k = open_.size(); k-- > 0;)
      if (kContext.has(open_[k].tag)) return k;
    return npos;
  }

  void close_for_table_part(GumboTag tag) {
    for (int round = 0; round < 8; ++round) {
      const std::size_t k = table_context();
      if (k == npos) return;
      const GumboTag ctx = open_[k].tag;
      const bool is_cell = tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH;
      switch (ctx) {
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH:
        case GUMBO_TAG_CAPTION: pop_from(k); continue;
        case GUMBO_TAG_TR:
          if (is_cell) {
            pop_from(k + 1);
            return;
          }
          pop_from(k);
          continue;
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TFOOT:
          if (is_cell || tag == GUMBO_TAG_TR) {
            pop_from(k + 1);
            return;
          }
          pop_from(k);
          continue;
        case GUMBO_TAG_TABLE: pop_from(k + 1); return;
        case GUMBO_TAG_COLGROUP:
          if (tag != GUMBO_TAG_COL && k + 1 == open_.size()) {
            pop_from(k);
            continue;
          }
          return;
        default:  // select, template
          return;
      }
    }
  }

  // Pops that a start tag implies before its element is inserted.
  void close_implied(GumboTag tag) {
    if (top_is(GUMBO_TAG_COLGROUP) && tag != GUMBO_TAG_COL && tag != GUMBO_TAG_TEMPLATE) pop_from(open_.size() - 1);
    if (tag == GUMBO_TAG_TABLE) {  // a table directly in a table closes the first
      const std::size_t k = table_context();
      if (k != npos && kTableBody.has(open_[k].tag)) {
        const std::size_t table = find_in_scope(GUMBO_TAG_TABLE, kTableScope);
        if (table != npos) pop_from(table);
      }
    }
    if (kRubyPart.has(tag) && find_in_scope(GUMBO_TAG_RUBY, kScope) != npos)
      generate_implied_end_tags(tag == GUMBO_TAG_RP || tag == GUMBO_TAG_RT ? GUMBO_TAG_RTC : GUMBO_TAG_LAST);
    if (tag == GUMBO_TAG_LI) close_list_item({GUMBO_TAG_LI});
    if (tag == GUMBO_TAG_DD || tag == GUMBO_TAG_DT) close_list_item({GUMBO_TAG_DD, GUMBO_TAG_DT});
    if (kClosesPInButtonScope.has(tag)) close_p();
    if (kHeadings.has(tag) && !open_.empty() && kHeadings.has(open_.back().tag)) pop_from(open_.size() - 1);
    if (kTablePart.has(tag)) close_for_table_part(tag);
    switch (tag) {
      case GUMBO_TAG_A: {  // an open link is closed first, as by </a>
        close_formatting(tag, false);
        // ... and taken out of the list and the stack if it survived that.
        const std::uint64_t marker = last_marker_seq();
        for (std::size_t k = open_.size(); k-- > 0;)
          if (open_[k].tag == GUMBO_TAG_A && open_[k].reopenable && open_[k].seq > marker) {
            open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(k));
            break;
          }
        break;
      }
      case GUMBO_TAG_NOBR:
        reopen();
        close_formatting(tag, false);
        break;
      case GUMBO_TAG_BUTTON: {
        const std::size_t k = find_in_scope(GUMBO_TAG_BUTTON, kScope);
        if (k != npos) pop_from(k);
        break;
      }
      case GUMBO_TAG_OPTION:
        if (top_is(GUMBO_TAG_OPTION)) pop_from(open_.size() - 1);
        break;
      case GUMBO_TAG_OPTGROUP:
        if (top_is(GUMBO_TAG_OPTION)) pop_from(open_.size() - 1);
        if (in_select() && top_is(GUMBO_TAG_OPTGROUP)) pop_from(open_.size() - 1);
        break;
      default: break;
    }
  }

  void close_element(GumboTag tag) {
    if (in_select()) {
      select_end_tag(tag);
      return;
    }
    if (tag == GUMBO_TAG_BR) {  // read as <br>
      reopen();
      return;
    }
    if (tag == GUMBO_TAG_HTML || tag == GUMBO_TAG_BODY || tag == GUMBO_TAG_HEAD) return;
    if (tag == GUMBO_TAG_FORM) {
      const bool templated = has_template();
      if (!templated) form_open_ = false;
      if (find_in_scope(GUMBO_TAG_FORM, kScope) == npos) return;
      generate_implied_end_tags();
      const std::size_t k = find_in_scope(GUMBO_TAG_FORM, kScope);
      if (k == npos) return;
      if (templated)
        pop_from(k);
      else  // only the form itself leaves the stack
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(k));
      return;
    }
    if (tag == GUMBO_TAG_COLGROUP) {
      if (top_is(GUMBO_TAG_COLGROUP)) pop_from(open_.size() - 1);
      return;
    }
    if (tag == GUMBO_TAG_P) {
      close_p();
      return;
    }
    if (tag == GUMBO_TAG_LI) {
      const std::size_t k = find_in_scope(GUMBO_TAG_LI, kListScope);
      if (k != npos) pop_from(k);
      return;
    }
    if (kHeadings.has(tag)) {
      const std::size_t k = find_in_scope([](const Entry& e) { return kHeadings.has(e.tag); }, kScope);
      if (k != npos) pop_from(k);
      return;
    }
    if (kBlockEnd.has(tag)) {
      const std::size_t k = find_in_scope(tag, kScope);
      if (k != npos) pop_from(k);
      return;
    }
    if (kTableEnd.has(tag)) {
      const std::size_t k = find_in_scope(tag, kTableScope);
      if (k != npos) pop_from(k);
      return;
    }
    if (kFormatting.has(tag)) {
      close_formatting(tag);
      return;
    }
    close_ordinary(tag);
  }

  // "Any other end tag": the nearest element of that name closes, unless a
  // special element is nearer.
  void close_ordinary(GumboTag tag) {
    for (std::size_t k = open_.size(); k-- > 0;) {
      if (open_[k].tag == tag) {
        pop_from(k);
        return;
      }
      if (kSpecial.has(open_[k].tag)) return;
    }
  }

  // The adoption agency algorithm, step by step as the parser runs it: the
  // last such element of the active list after the last marker is closed; a
  // misnested one is moved below the nearest special element above it, and
  // the loop runs again (up to eight times), which is where it pops what was
  // above. With no such element an end tag is an ordinary one
  // (`as_end_tag`).
  void close_formatting(GumboTag tag, bool as_end_tag = true) {
    if (!open_.empty() && open_.back().tag == tag && !open_.back().reopenable) {
      pop_from(open_.size() - 1, true);
      return;
    }
    for (int round = 0; round < 8; ++round) {
      const std::uint64_t marker = last_marker_seq();
      std::size_t pending = npos;
      for (std::size_t k = pending_.size(); k-- > 0;)
        if (pending_[k].tag == tag && pending_[k].seq > marker) {
          pending = k;
          break;
        }
      std::size_t fe = npos;
      for (std::size_t k = open_.size(); k-- > 0;)
        if (open_[k].tag == tag && open_[k].reopenable && open_[k].seq > marker) {
          fe = k;
          break;
        }
      if (pending != npos && (fe == npos || pending_[pending].seq > open_[fe].seq)) {
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(pending));
        return;
      }
      if (fe == npos) {
        if (as_end_tag && round == 0) close_ordinary(tag);
        return;
      }
      std::size_t fb = npos;
      for (std::size_t k = fe + 1; k < open_.size(); ++k) {
        if (kScope.has(open_[k].tag)) return;  // not in scope
        if (fb == npos && kSpecial.has(open_[k].tag)) fb = k;
      }
      if (fb == npos) {
        pop_from(fe, true);
        return;
      }
      // Between the formatting element and the furthest block, the three
      // nearest formatting elements are replaced by copies; the rest leave.
      std::vector<Entry> kept;
      int counter = 0;
      for (std::size_t k = fb; k-- > fe + 1;) {
        ++counter;
        Entry& e = open_[k];
        if (counter <= 3 && kFormatting.has(e.tag) && e.reopenable) kept.push_back(std::move(e));
      }
      std::reverse(kept.begin(), kept.end());
      Entry copy = open_[fe];
      std::vector<Entry> rebuilt;
      rebuilt.reserve(open_.size() + 1);
      for (std::size_t k = 0; k < fe; ++k) rebuilt.push_back(std::move(open_[k]));
      for (Entry& e : kept) rebuilt.push_back(std::move(e));
      rebuilt.push_back(std::move(open_[fb]));
      rebuilt.push_back(std::move(copy));
      for (std::size_t k = fb + 1; k < open_.size(); ++k) rebuilt.push_back(std::move(open_[k]));
      open_ = std::move(rebuilt);
    }
  }

  // ---- the select insertion modes ----

  bool in_select() const {
    const std::size_t k = table_context();
    return k != npos && open_[k].tag == GUMBO_TAG_SELECT;
  }

  std::size_t select_index() const { return table_context(); }

  bool select_has_table() const {
    for (std::size_t k = select_index(); k-- > 0;) {
      if (open_[k].tag == GUMBO_TAG_TEMPLATE) return false;
      if (open_[k].tag == GUMBO_TAG_TABLE) return true;
    }
    return false;
  }

  // Applies a start tag inside a select; returns whether it is then
  // processed as usual (false: the parser ignores it).
  bool select_start_tag(GumboTag tag) {
    switch (tag) {
      case GUMBO_TAG_OPTION:
      case GUMBO_TAG_OPTGROUP:
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_TEMPLATE: return true;
      case GUMBO_TAG_SELECT: pop_from(select_index()); return false;
      case GUMBO_TAG_INPUT:
      case GUMBO_TAG_KEYGEN:
      case GUMBO_TAG_TEXTAREA: pop_from(select_index()); return true;
      case GUMBO_TAG_CAPTION:
      case GUMBO_TAG_TABLE:
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_TFOOT:
      case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TR:
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        if (!select_has_table()) return false;
        pop_from(select_index());
        return true;
      default: return false;
    }
  }

  void select_end_tag(GumboTag tag) {
    switch (tag) {
      case GUMBO_TAG_OPTION:
        if (top_is(GUMBO_TAG_OPTION)) pop_from(open_.size() - 1);
        return;
      case GUMBO_TAG_OPTGROUP:
        if (top_is(GUMBO_TAG_OPTION) && open_.size() >= 2 && open_[open_.size() - 2].tag == GUMBO_TAG_OPTGROUP)
          pop_from(open_.size() - 2);
        else if (top_is(GUMBO_TAG_OPTGROUP))
          pop_from(open_.size() - 1);
        return;
      case GUMBO_TAG_SELECT: {
        const std::size_t k = select_index();
        for (std::size_t j = k + 1; j < open_.size(); ++j)
          if (open_[j].tag != GUMBO_TAG_OPTION && open_[j].tag != GUMBO_TAG_OPTGROUP) return;
        pop_from(k);
        return;
      }
      case GUMBO_TAG_TEMPLATE: close_ordinary(tag); return;
      default:
        if (kTableEnd.has(tag) && tag != GUMBO_TAG_COLGROUP && select_has_table() &&
            find_in_scope(tag, kTableScope) != npos) {
          pop_from(select_index());
          close_element(tag);
        }
        return;
    }
  }

  std::string_view in_;
  const GuardLimits& limits_;
  const bool reduce_;
  std::string out_;
  std::vector<Entry> open_;
  std::vector<Entry> pending_;  // formatting elements the parser will re-open
  std::uint64_t seq_ = 0;
  std::size_t reopened_ = 0;
  std::size_t reopened_bytes_ = 0;
  bool budget_spent_ = false;
  bool form_open_ = false;  // the parser's form element pointer is set
};

}  // namespace

GuardedHtml guard_markup(std::string_view html, const GuardLimits& limits) {
  {
    Guard guard(html, limits, false);
    if (guard.run()) return {guard.take(), false};
  }
  Guard reduced(html, limits, true);
  reduced.run();
  return {reduced.take(), true};
}

}  // namespace vantle::html::detail
