// The HTML cleaner: gumbo parses the (guarded) body as an HTML5 document, an
// iterative walk writes the allow-listed part of <body> back out.
//
// Besides the allow-lists the walk keeps one promise: parsing its output
// again gives the same tree, so cleaning is idempotent and what the web view
// shows is what was cleaned. Removing an element can bring together content
// that the parser would not nest (a p inside a p, text in a table row), so
// the walk checks each element against the parser's nesting rules for what it
// has written so far and unwraps the ones that would be re-parsed elsewhere.
#include <vantle/html/clean.hpp>

#include <gumbo.h>

#include <vantle/base/ascii.hpp>
#include <vantle/base/log.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "guard.hpp"
#include "log.hpp"
#include "tags.hpp"

namespace vantle::html {
namespace {

using detail::is_html_space;
using detail::kButtonScope;
using detail::kClosesPInButtonScope;
using detail::kHeadings;
using detail::kTablePart;
using detail::TagSet;

// gumbo's own clean-up frees the tree recursively, which a deep tree turns
// into a stack overflow. Every block it allocates is linked here instead and
// freed in one loop; gumbo_destroy_output is never called.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    Header* h = head_.next;
    while (h != &head_) {
      Header* next = h->next;
      std::free(h);
      h = next;
    }
  }

  static void* allocate(void* self, std::size_t size) {
    auto* arena = static_cast<Arena*>(self);
    void* raw = std::malloc(sizeof(Header) + size);
    if (!raw) std::abort();  // gumbo cannot report a failed allocation
    auto* h = static_cast<Header*>(raw);
    h->prev = &arena->head_;
    h->next = arena->head_.next;
    arena->head_.next->prev = h;
    arena->head_.next = h;
    return h + 1;
  }

  static void deallocate(void*, void* ptr) {
    if (!ptr) return;
    Header* h = static_cast<Header*>(ptr) - 1;
    h->prev->next = h->next;
    h->next->prev = h->prev;
    std::free(h);
  }

 private:
  struct alignas(std::max_align_t) Header {
    Header* prev;
    Header* next;
  };
  Header head_{&head_, &head_};
};

constexpr TagSet kAllowed{
    GUMBO_TAG_A,     GUMBO_TAG_ABBR,       GUMBO_TAG_B,      GUMBO_TAG_BDI,    GUMBO_TAG_BDO,     GUMBO_TAG_BLOCKQUOTE,
    GUMBO_TAG_BR,    GUMBO_TAG_DEL,        GUMBO_TAG_INS,    GUMBO_TAG_STRIKE, GUMBO_TAG_CAPTION, GUMBO_TAG_CODE,
    GUMBO_TAG_COL,   GUMBO_TAG_COLGROUP,   GUMBO_TAG_DD,     GUMBO_TAG_DIV,    GUMBO_TAG_DL,      GUMBO_TAG_DT,
    GUMBO_TAG_EM,    GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_H1,     GUMBO_TAG_H2,      GUMBO_TAG_H3,
    GUMBO_TAG_H4,    GUMBO_TAG_H5,         GUMBO_TAG_H6,     GUMBO_TAG_HR,     GUMBO_TAG_I,       GUMBO_TAG_IMG,
    GUMBO_TAG_LI,    GUMBO_TAG_MARK,       GUMBO_TAG_OL,     GUMBO_TAG_P,      GUMBO_TAG_PRE,     GUMBO_TAG_Q,
    GUMBO_TAG_S,     GUMBO_TAG_SMALL,      GUMBO_TAG_SPAN,   GUMBO_TAG_STRONG, GUMBO_TAG_SUB,     GUMBO_TAG_SUP,
    GUMBO_TAG_TABLE, GUMBO_TAG_TBODY,      GUMBO_TAG_TD,     GUMBO_TAG_TFOOT,  GUMBO_TAG_TH,      GUMBO_TAG_THEAD,
    GUMBO_TAG_TR,    GUMBO_TAG_U,          GUMBO_TAG_UL};

constexpr TagSet kVoid{GUMBO_TAG_BR, GUMBO_TAG_COL, GUMBO_TAG_HR, GUMBO_TAG_IMG};

// Removed with everything inside: scripts and styles, and the elements whose
// content a browser never shows (template content, frame fallbacks, titles).
constexpr TagSet kDroppedWithContent{GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE,   GUMBO_TAG_TEMPLATE, GUMBO_TAG_TITLE,
                                     GUMBO_TAG_IFRAME, GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES};

// Table parts that hold no text and only their own kind of child.
constexpr TagSet kTableSection{GUMBO_TAG_TABLE, GUMBO_TAG_THEAD, GUMBO_TAG_TBODY,
                               GUMBO_TAG_TFOOT, GUMBO_TAG_TR,    GUMBO_TAG_COLGROUP};

// Allowed elements of the parser's special category, less address, div and
// p: they end the search of an li or dd start tag for the item it closes.
constexpr TagSet kStopsItemSearch{
    GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BR, GUMBO_TAG_CAPTION,    GUMBO_TAG_COL,    GUMBO_TAG_COLGROUP, GUMBO_TAG_DD,
    GUMBO_TAG_DL,         GUMBO_TAG_DT, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_H1,       GUMBO_TAG_H2,
    GUMBO_TAG_H3,         GUMBO_TAG_H4, GUMBO_TAG_H5,         GUMBO_TAG_H6,     GUMBO_TAG_HR,       GUMBO_TAG_IMG,
    GUMBO_TAG_LI,         GUMBO_TAG_OL, GUMBO_TAG_PRE,        GUMBO_TAG_TABLE,  GUMBO_TAG_TBODY,    GUMBO_TAG_TD,
    GUMBO_TAG_TFOOT,      GUMBO_TAG_TH, GUMBO_TAG_THEAD,      GUMBO_TAG_TR,     GUMBO_TAG_UL};

// What a browser strips from both ends of a URL: C0 controls and space.
std::string_view trim_url(std::string_view v) {
  while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20) v.remove_prefix(1);
  while (!v.empty() && static_cast<unsigned char>(v.back()) <= 0x20) v.remove_suffix(1);
  return v;
}

// A name an element can be reached by (id, a/name) and what a fragment link
// points at: no blank or control, so it stays one token; its length bounded.
bool is_anchor_name(std::string_view v) {
  if (v.empty() || v.size() > 256) return false;
  for (unsigned char c : v)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// "#name": a place in the same message. Such a link cannot leave the
// document, whatever the name holds.
bool is_fragment_link(std::string_view trimmed) {
  return trimmed.starts_with('#') && is_anchor_name(trimmed.substr(1));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "tel:" with a number only: an optional "+", digits and the separators a
// number is written with (blank - . ( )), at least one digit, and an
// optional ";ext=" with digits. Nothing that could hold another scheme,
// a host or a parameter that a dialler would act on.
bool is_phone_link(std::string_view trimmed) {
  if (!base::ascii_istarts_with(trimmed, "tel:")) return false;
  std::string_view v = trimmed.substr(4);
  if (const auto ext = v.find(';'); ext != std::string_view::npos) {
    std::string_view digits = v.substr(ext + 1);
    if (!base::ascii_istarts_with(digits, "ext=")) return false;
    digits.remove_prefix(4);
    if (digits.empty() || digits.size() > 8 || !std::all_of(digits.begin(), digits.end(), is_digit)) return false;
    v = v.substr(0, ext);
  }
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.size() > 40) return false;
  bool digit = false;
  for (char c : v) {
    if (is_digit(c))
      digit = true;
    else if (c != ' ' && c != '-' && c != '.' && c != '(' && c != ')')
      return false;
  }
  return digit;
}

// The writing direction: one of the three keywords (in any letter case; a
// bdo only overrides to ltr or rtl). Written lower-cased.
std::optional<std::string_view> direction(std::string_view v, bool override) {
  for (std::string_view d : {std::string_view("ltr"), std::string_view("rtl"), std::string_view("auto")}) {
    if (override && d == "auto") continue;
    if (base::ascii_iequals(v, d)) return d;
  }
  return std::nullopt;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A language tag in its written form: subtags of 1 to 8 letters or digits
// apart by "-", the first of letters only, 35 bytes at most.
bool is_language_tag(std::string_view v) {
  if (v.empty() || v.size() > 35) return false;
  bool first = true;
  std::size_t run = 0;
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '-') {
      if (run == 0 || run > 8) return false;
      run = 0;
      first = false;
      continue;
    }
    if (!(is_alpha(v[i]) || (!first && is_digit(v[i])))) return false;
    ++run;
  }
  return true;
}

// A list number (ol/start, li/value): an optional "-" and up to nine digits,
// written as the number it is.
std::optional<std::string> list_number(std::string_view v) {
  const bool negative = v.starts_with('-');
  if (negative) v.remove_prefix(1);
  if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), is_digit)) return std::nullopt;
  long n = 0;
  for (char c : v) n = n * 10 + (c - '0');
  return std::to_string(negative ? -n : n);
}

// An ordered list's numbering (ol/type): one of the five kinds, letter case
// kept (a and A differ).
std::optional<std::string> list_type(std::string_view v) {
  if (v == "1" || v == "a" || v == "A" || v == "i" || v == "I") return std::string(v);
  return std::nullopt;
}

// ---- what an inline style hides ----
//
// The cleaner drops every style, so what a style hid would show: the
// preheader a newsletter hides at its top, text made invisible between
// columns. Only inline styles are read (a style element is dropped whole,
// and its rules with it), and only where the reading is certain: a value
// not understood hides nothing.

bool css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view css_trim(std::string_view v) {
  while (!v.empty() && css_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && css_space(v.back())) v.remove_suffix(1);
  return v;
}

// A number and its unit ("0", "0.0px", "-1", ".5em", "0%"), the unit lower-cased.
struct CssNumber {
  double value;
  std::string unit;
};

std::optional<CssNumber> css_number(std::string_view v) {
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  const std::size_t digits_from = i;
  while (i < v.size() && is_digit(v[i])) ++i;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && is_digit(v[i])) ++i;
  }
  const std::string_view number = v.substr(0, i);
  if (i == digits_from || number == "." || number.ends_with("-.") || number.ends_with("+.")) return std::nullopt;
  const std::string unit = base::ascii_lower(v.substr(i));
  if (!std::all_of(unit.begin(), unit.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '%'; }))
    return std::nullopt;
  return CssNumber{std::strtod(std::string(number).c_str(), nullptr), unit};
}

bool zero_length(std::string_view v) {
  const auto n = css_number(v);
  return n && n->value == 0;
}

// What an element's own style does to it and to what it holds.
struct Hiding {
  bool gone = false;              // nothing of it shows
  std::optional<bool> invisible;  // visibility: set hidden (true) or visible (false)
  std::optional<bool> no_text;    // font-size: set to zero (true) or to a size of its own (false)
};

// Font sizes that do not follow the parent's (a zero parent stays zero for
// em, ex, %, larger and the like).
bool absolute_font_size(std::string_view v) {
  static constexpr std::string_view kKeywords[] = {"xx-small", "x-small",  "small",     "medium", "large",
                                                   "x-large",  "xx-large", "xxx-large", "initial"};
  if (std::find(std::begin(kKeywords), std::end(kKeywords), v) != std::end(kKeywords)) return true;
  if (v.starts_with("calc(") || v.starts_with("clamp(") || v.starts_with("max(") || v.starts_with("min("))
    return true;  // not read: taken as a size of its own, which shows the text
  const auto n = css_number(v);
  if (!n || n->value <= 0) return false;
  static constexpr std::string_view kAbsolute[] = {"px", "pt",  "pc", "cm", "mm",   "q",
                                                   "in", "rem", "vw", "vh", "vmin", "vmax"};
  return std::find(std::begin(kAbsolute), std::end(kAbsolute), n->unit) != std::end(kAbsolute);
}

// Elements whose height a style may set to nothing (boxes of their own, not
// inline text or table parts, whose heights are minimums).
constexpr TagSet kBlockBoxes{GUMBO_TAG_DIV,     GUMBO_TAG_P,          GUMBO_TAG_H1,     GUMBO_TAG_H2,
                             GUMBO_TAG_H3,      GUMBO_TAG_H4,         GUMBO_TAG_H5,     GUMBO_TAG_H6,
                             GUMBO_TAG_UL,      GUMBO_TAG_OL,         GUMBO_TAG_LI,     GUMBO_TAG_DL,
                             GUMBO_TAG_DD,      GUMBO_TAG_DT,         GUMBO_TAG_PRE,    GUMBO_TAG_BLOCKQUOTE,
                             GUMBO_TAG_FIGURE,  GUMBO_TAG_FIGCAPTION, GUMBO_TAG_CENTER, GUMBO_TAG_SECTION,
                             GUMBO_TAG_ARTICLE, GUMBO_TAG_HEADER,     GUMBO_TAG_FOOTER, GUMBO_TAG_MAIN,
                             GUMBO_TAG_NAV,     GUMBO_TAG_ASIDE,      GUMBO_TAG_ADDRESS};

// The declarations of an inline style, in order: comments removed, split at
// the semicolons outside quotes and brackets, "!important" dropped; names
// and values lower-cased.
template <class Fn>
void each_declaration(std::string_view style, Fn&& fn) {
  std::string text;
  text.reserve(style.size());
  for (std::size_t i = 0; i < style.size(); ++i) {
    if (style.compare(i, 2, "/*") == 0) {
      const std::size_t end = style.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
      text += ' ';
      continue;
    }
    text += base::ascii_lower(style[i]);
  }
  auto declaration = [&](std::string_view decl) {
    const std::size_t colon = decl.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view value = css_trim(decl.substr(colon + 1));
    if (const std::size_t bang = value.rfind('!');
        bang != std::string_view::npos && css_trim(value.substr(bang + 1)) == "important")
      value = css_trim(value.substr(0, bang));
    fn(css_trim(decl.substr(0, colon)), value);
  };
  std::size_t begin = 0;
  char quote = 0;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == ';' && depth == 0) {
      declaration(std::string_view(text).substr(begin, i - begin));
      begin = i + 1;
    }
  }
  if (begin < text.size()) declaration(std::string_view(text).substr(begin));
}

Hiding hiding_of(const GumboElement& el) {
  Hiding h;
  // The hidden attribute: display none in every browser's own style sheet.
  if (gumbo_get_attribute(&el.attributes, "hidden")) h.gone = true;
  // A font element's size is one of seven fixed sizes, whatever its parent's.
  if (el.tag == GUMBO_TAG_FONT && gumbo_get_attribute(&el.attributes, "size")) h.no_text = false;
  const GumboAttribute* style = gumbo_get_attribute(&el.attributes, "style");
  if (!style) return h;
  std::optional<bool> none, transparent;
  bool zero_height = false, clipped = false, block = kBlockBoxes.has(el.tag);
  each_declaration(style->value, [&](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    if (name == "display") {
      none = value == "none";
      if (value == "block" || value == "inline-block" || value == "flex" || value == "inline-flex" || value == "grid" ||
          value == "inline-grid" || value == "flow-root" || value == "list-item")
        block = true;
    } else if (name == "visibility") {
      if (value == "hidden" || value == "collapse") h.invisible = true;
      if (value == "visible") h.invisible = false;
    } else if (name == "opacity") {
      if (const auto n = css_number(value); n && (n->unit.empty() || n->unit == "%")) transparent = n->value <= 0;
    } else if (name == "font-size" || name == "font") {
      // The font shorthand's size is the word before the "/" of a line
      // height, or its first length ("font: 0/0 a" hides text).
      std::string_view size = value;
      if (name == "font") {
        size = {};
        std::size_t i = 0;
        while (i < value.size()) {
          while (i < value.size() && css_space(value[i])) ++i;
          std::size_t end = i;
          while (end < value.size() && !css_space(value[end])) ++end;
          std::string_view word = value.substr(i, end - i);
          i = end;
          if (const std::size_t slash = word.find('/'); slash != std::string_view::npos) word = word.substr(0, slash);
          const auto n = css_number(word);
          if ((n && (!n->unit.empty() || n->value == 0)) || absolute_font_size(word)) {
            size = word;
            break;
          }
        }
      }
      if (zero_length(size))
        h.no_text = true;
      else if (absolute_font_size(size))
        h.no_text = false;
    } else if (name == "max-height" || name == "height") {
      if (zero_length(value)) zero_height = true;
    } else if (name == "overflow" || name == "overflow-y") {
      // overflow: <x> [<y>]; the height is the y's.
      std::string_view y = value;
      if (const std::size_t blank = value.find_last_of(" \t\n\r\f");
          name == "overflow" && blank != std::string_view::npos)
        y = value.substr(blank + 1);
      clipped = y == "hidden" || y == "clip";
    }
  });
  if (none.value_or(false) || transparent.value_or(false) || (zero_height && clipped && block)) h.gone = true;
  return h;
}

bool is_remote(std::string_view trimmed) {
  return base::ascii_istarts_with(trimmed, "http://") || base::ascii_istarts_with(trimmed, "https://") ||
         trimmed.starts_with("//");
}

// The code point of the UTF-8 sequence at `s[i]` and its length; -1 (length
// 1) for a byte that starts no valid sequence.
std::pair<long, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t len;
  long cp;
  if ((c & 0xE0) == 0xC0)
    len = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    len = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    len = 4, cp = c & 0x07;
  else
    return {-1, 1};
  if (i + len > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (d & 0x3F);
  }
  static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Characters that do not survive a second parse as themselves: the parser
// reads them as U+FFFD when they appear raw, and as something else (or
// themselves) when written as references. They are written as U+FFFD.
bool unstable_character(long cp) {
  if (cp < 0) return true;
  if (cp < 0x20) return cp == 0 || !(cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r');
  if (cp >= 0x7F && cp <= 0x9F) return true;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
  return (cp & 0xFFFE) == 0xFFFE;
}

// Writes text or an attribute value escaped for HTML, as valid UTF-8.
void append_escaped(std::string& out, std::string_view text, bool attribute) {
  std::size_t run = 0;  // start of the bytes not yet written
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [cp, len] = decode_utf8(text, i);
    const char* rep = nullptr;
    switch (cp) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = attribute ? "&quot;" : nullptr; break;
      case '\r': rep = "&#13;"; break;  // a bare CR would be read as LF
      case 0xA0: rep = "&nbsp;"; break;
      default:
        if (unstable_character(cp)) rep = "\xEF\xBF\xBD";
        break;
    }
    if (rep) {
      out.append(text.substr(run, i - run));
      out += rep;
      run = i + len;
    }
    i += len;
  }
  out.append(text.substr(run));
}

const GumboVector& children_of(const GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

// Walks what lies below the frame on `frames` in document order, without
// recursion: each text to `w.write_text`, each element to `w.enter` (which
// pushes a frame of its own to descend into it), and each frame whose
// children are done to `w.leave` before it is popped. Comments and the
// doctype are passed over.
template <class Frame, class W>
void walk(std::vector<Frame>& frames, W& w) {
  while (!frames.empty()) {
    Frame& f = frames.back();
    const GumboVector& children = children_of(f.node);
    if (f.next >= children.length) {
      w.leave(f);
      frames.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[f.next++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: w.write_text(child->v.text.text); break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        w.enter(child);  // may grow `frames`; `f` is not used after this
        break;
      default: break;
    }
  }
}

class Writer {
 public:
  void run(const GumboNode* body) {
    frames_.push_back({body, 0, How::wrapper});
    walk(frames_, *this);
  }

  std::string out;
  bool blocked = false;

 private:
  template <class F, class V>
  friend void walk(std::vector<F>& frames, V& w);

  enum class How : std::uint8_t {
    wrapper,    // not written; its content is
    written,    // start tag written, end tag due
    text_only,  // below the depth limit: only its text is written
  };
  struct Frame {
    const GumboNode* node;
    unsigned next;
    How how;
    bool invisible = false;  // visibility: hidden, unless set visible again below
    bool no_text = false;    // font-size: 0, unless set to a size of its own below
  };

  void enter(const GumboNode* node) {
    const GumboElement& el = node->v.element;
    if (kDroppedWithContent.has(el.tag)) return;
    // What a style hides goes with all it holds, as it does not show.
    const Hiding hiding = hiding_of(el);
    if (hiding.gone) return;
    const Frame& parent = frames_.back();
    const bool invisible = hiding.invisible.value_or(parent.invisible);
    const bool no_text = hiding.no_text.value_or(parent.no_text);
    // An invisible box keeps its place, but none of its images or rules show.
    if (invisible && (el.tag == GUMBO_TAG_IMG || el.tag == GUMBO_TAG_HR)) return;
    if (text_only_ == 0 && el.tag_namespace == GUMBO_NAMESPACE_HTML && kAllowed.has(el.tag)) {
      if (open_.size() >= kMaxHtmlDepth) {
        ++text_only_;
        frames_.push_back({node, 0, How::text_only, invisible, no_text});
        return;
      }
      // A bdo means nothing without the direction it forces; its text stays.
      if (fits(el.tag) && (el.tag != GUMBO_TAG_BDO || overridden_direction(el))) {
        write_start(node);
        if (kVoid.has(el.tag)) return;
        open_.push_back(el.tag);
        frames_.push_back({node, 0, How::written, invisible, no_text});
        return;
      }
    }
    frames_.push_back({node, 0, How::wrapper, invisible, no_text});
  }

  void leave(const Frame& f) {
    if (f.how == How::text_only) --text_only_;
    if (f.how != How::written) return;
    after_pre_ = false;
    out += "</";
    out += gumbo_normalized_tagname(open_.back());
    out += '>';
    open_.pop_back();
  }

  // Whether the parser would put `tag` where it is about to be written.
  bool fits(GumboTag tag) const {
    const GumboTag parent = open_.empty() ? GUMBO_TAG_BODY : open_.back();
    if (kTableSection.has(parent)) {
      switch (parent) {
        case GUMBO_TAG_TABLE:
          return tag == GUMBO_TAG_CAPTION || tag == GUMBO_TAG_COLGROUP || tag == GUMBO_TAG_THEAD ||
                 tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT;
        case GUMBO_TAG_TR: return tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH;
        case GUMBO_TAG_COLGROUP: return tag == GUMBO_TAG_COL;
        default:  // thead, tbody, tfoot
          return tag == GUMBO_TAG_TR;
      }
    }
    if (kTablePart.has(tag)) return false;
    if (kClosesPInButtonScope.has(tag)) {
      for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        if (*it == GUMBO_TAG_P) return false;
        if (kButtonScope.has(*it)) break;
      }
    }
    if (kHeadings.has(tag) && kHeadings.has(parent)) return false;
    if (tag == GUMBO_TAG_LI || tag == GUMBO_TAG_DD || tag == GUMBO_TAG_DT) {
      for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        if (tag == GUMBO_TAG_LI ? *it == GUMBO_TAG_LI : (*it == GUMBO_TAG_DD || *it == GUMBO_TAG_DT)) return false;
        if (kStopsItemSearch.has(*it)) break;
      }
    }
    if (tag == GUMBO_TAG_A) {
      for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        if (*it == GUMBO_TAG_A) return false;
        if (*it == GUMBO_TAG_TD || *it == GUMBO_TAG_TH || *it == GUMBO_TAG_CAPTION) break;
      }
    }
    return true;
  }

  void write_text(std::string_view text) {
    if (text.empty() || frames_.back().invisible || frames_.back().no_text) return;
    if (!open_.empty() && kTableSection.has(open_.back())) {
      // Text here would be moved in front of the table; only white space stays.
      for (char c : text)
        if (!is_html_space(c)) return;
    }
    if (open_.empty() && at_start_) {
      // The parser drops white space before the first content of a document.
      while (!text.empty() && is_html_space(text.front())) text.remove_prefix(1);
      if (text.empty()) return;
    }
    at_start_ = false;
    if (after_pre_) {
      // ... and one line feed right after <pre>.
      after_pre_ = false;
      if (text.front() == '\n') out += '\n';
    }
    append_escaped(out, text, false);
  }

  void write_attribute(std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    append_escaped(out, value, true);
    out += '"';
  }

  void write_start(const GumboNode* node) {
    const GumboElement& el = node->v.element;
    const std::string_view tag = gumbo_normalized_tagname(el.tag);
    at_start_ = false;
    after_pre_ = false;
    out += '<';
    out += tag;

    // An img has at most one source: its own cid:/data: source, else its
    // remote source blocked, else a blocked address it already carries.
    const GumboAttribute* src = nullptr;
    AttributeDecision src_decision{AttributeVerdict::drop, {}};
    if (el.tag == GUMBO_TAG_IMG) {
      src = gumbo_get_attribute(&el.attributes, "src");
      if (src) src_decision = remote_image_filter("img", "src", src->value);
    }

    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
      const std::string_view name = a->name;
      if (!attribute_allowed(el.tag, name)) continue;
      if (el.tag == GUMBO_TAG_IMG && name == kBlockedSrcAttribute && src_decision.verdict != AttributeVerdict::drop)
        continue;
      if (is_checked_attribute(el.tag, name)) {
        if (const auto v = checked_value(el.tag, name, a->value)) write_attribute(name, *v);
        continue;
      }
      const AttributeDecision d = a == src ? src_decision : remote_image_filter(tag, name, a->value);
      switch (d.verdict) {
        case AttributeVerdict::drop: break;
        case AttributeVerdict::keep: write_attribute(name, a->value); break;
        case AttributeVerdict::block:
          write_attribute(kBlockedSrcAttribute, d.address);
          blocked = true;
          break;
      }
    }
    if (el.tag == GUMBO_TAG_A) write_attribute("rel", kLinkRel);
    out += '>';
    if (el.tag == GUMBO_TAG_PRE) after_pre_ = true;
  }

  static std::optional<std::string_view> overridden_direction(const GumboElement& el) {
    const GumboAttribute* dir = gumbo_get_attribute(&el.attributes, "dir");
    return dir ? direction(dir->value, true) : std::nullopt;
  }

  // The attributes whose value is one of a few fixed forms: the writing
  // direction and language of any element, the names that fragment links
  // reach, and list numbers and their kind.
  static bool is_checked_attribute(GumboTag tag, std::string_view name) {
    return name == "dir" || name == "lang" || name == "id" || (tag == GUMBO_TAG_A && name == "name") ||
           (tag == GUMBO_TAG_OL && (name == "start" || name == "type")) || (tag == GUMBO_TAG_LI && name == "value");
  }

  // The value to write for such an attribute, or none when it is not of its form.
  static std::optional<std::string> checked_value(GumboTag tag, std::string_view name, std::string_view value) {
    if (name == "dir") {
      const auto d = direction(value, tag == GUMBO_TAG_BDO);
      return d ? std::optional<std::string>(*d) : std::nullopt;
    }
    if (name == "lang") return is_language_tag(value) ? std::optional<std::string>(value) : std::nullopt;
    if (name == "id" || name == "name") return is_anchor_name(value) ? std::optional<std::string>(value) : std::nullopt;
    if (name == "type") return list_type(value);
    return list_number(value);
  }

  static bool attribute_allowed(GumboTag tag, std::string_view name) {
    if (is_checked_attribute(tag, name)) return true;
    switch (tag) {
      case GUMBO_TAG_A: return name == "href";
      case GUMBO_TAG_IMG:
        return name == "src" || name == "alt" || name == "title" || name == "width" || name == "height" ||
               name == kBlockedSrcAttribute;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH: return name == "colspan" || name == "rowspan";
      default: return false;
    }
  }

  std::vector<Frame> frames_;
  std::vector<GumboTag> open_;  // the elements written and not yet closed
  std::size_t text_only_ = 0;
  bool at_start_ = true;
  bool after_pre_ = false;
};

const GumboNode* find_body(const GumboOutput* output) {
  const GumboNode* html = output->root;
  if (!html || html->type != GUMBO_NODE_ELEMENT) return nullptr;
  const GumboVector& children = html->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* n = static_cast<const GumboNode*>(children.data[i]);
    if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_BODY) return n;
  }
  return nullptr;
}

// Parses `html` as a document whose tree lives in `arena`; its body, or
// null when there is none.
const GumboNode* parse_body(std::string_view html, Arena& arena) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::deallocate;
  options.userdata = &arena;
  options.max_errors = 0;
  const GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  return output ? find_body(output) : nullptr;
}

// The longest prefix of at most `limit` bytes that does not split a UTF-8
// sequence.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
  return text.substr(0, end);
}

}  // namespace

AttributeDecision remote_image_filter(std::string_view element, std::string_view attribute, std::string_view value) {
  const std::string_view trimmed = trim_url(value);
  if (element == "a" && attribute == "href") {
    if (base::ascii_istarts_with(trimmed, "http://") || base::ascii_istarts_with(trimmed, "https://") ||
        base::ascii_istarts_with(trimmed, "mailto:") || is_fragment_link(trimmed) || is_phone_link(trimmed))
      return {AttributeVerdict::keep, {}};
    return {AttributeVerdict::drop, {}};
  }
  if (element == "img" && attribute == "src") {
    if (base::ascii_istarts_with(trimmed, "vantle-blocked:")) return {AttributeVerdict::drop, {}};
    if (base::ascii_istarts_with(trimmed, "cid:") || base::ascii_istarts_with(trimmed, "data:image/"))
      return {AttributeVerdict::keep, {}};
    if (is_remote(trimmed)) return {AttributeVerdict::block, trimmed};
    return {AttributeVerdict::drop, {}};
  }
  if (element == "img" && attribute == kBlockedSrcAttribute) {
    if (is_remote(trimmed)) return {AttributeVerdict::block, trimmed};
    return {AttributeVerdict::drop, {}};
  }
  return {AttributeVerdict::keep, {}};
}

CleanedHtml clean_html(std::string_view html) {
  const std::string_view input = cut_at_char_boundary(html, kMaxHtmlBytes);
  if (input.size() < html.size())
    clean_log.warn("html body over the size limit; cut", {{"bytes", html.size()}, {"limit", kMaxHtmlBytes}});
  const detail::GuardedHtml guarded = detail::guard_markup(input);
  if (guarded.reduced_to_text) clean_log.warn("html body too intricate to parse; only its text is kept");

  Arena arena;
  Writer writer;
  if (const GumboNode* body = parse_body(guarded.text, arena)) writer.run(body);
  return {std::move(writer.out), writer.blocked};
}

namespace {

// Blocks that stand apart from what is around them by a blank line, and
// those that only start a line of their own.
constexpr TagSet kParagraphs{GUMBO_TAG_P,  GUMBO_TAG_H1,         GUMBO_TAG_H2,    GUMBO_TAG_H3, GUMBO_TAG_H4,
                             GUMBO_TAG_H5, GUMBO_TAG_H6,         GUMBO_TAG_PRE,   GUMBO_TAG_UL, GUMBO_TAG_OL,
                             GUMBO_TAG_DL, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_TABLE, GUMBO_TAG_HR, GUMBO_TAG_FIGURE};
constexpr TagSet kLines{GUMBO_TAG_DIV, GUMBO_TAG_LI,      GUMBO_TAG_DD,        GUMBO_TAG_DT,
                        GUMBO_TAG_TR,  GUMBO_TAG_CAPTION, GUMBO_TAG_FIGCAPTION};

// The text a reader sees: blocks on lines of their own, white space
// collapsed outside pre, list items marked, table cells apart, and a link's
// address after its text when the text does not already show it.
class TextWriter {
 public:
  void run(const GumboNode* body) {
    frames_.push_back({body, 0, 0});
    walk(frames_, *this);
  }

  std::string out;

 private:
  template <class F, class V>
  friend void walk(std::vector<F>& frames, V& w);

  struct Frame {
    const GumboNode* node;
    unsigned next;
    std::size_t start;   // where the element's text begins in `out`
    unsigned items = 0;  // cells seen, for the tabs between them
    long number = 1;     // an ol's number for its next item
    char kind = '1';     // an ol's numbering: 1, a, A, i or I
  };

  // An item's number as its list writes it: letters (a to z, then aa) and
  // Roman numerals (1 to 3999) as browsers count them, decimal otherwise.
  static std::string marker(long n, char kind) {
    if ((kind == 'a' || kind == 'A') && n >= 1) {
      std::string letters;
      for (long k = n; k > 0; k = (k - 1) / 26) letters.insert(letters.begin(), static_cast<char>(kind + (k - 1) % 26));
      return letters;
    }
    if ((kind == 'i' || kind == 'I') && n >= 1 && n <= 3999) {
      static constexpr std::pair<int, const char*> kRoman[] = {
          {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
          {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
      std::string roman;
      long k = n;
      for (const auto& [value, digits] : kRoman)
        for (; k >= value; k -= value) roman += digits;
      if (kind == 'I')
        for (char& c : roman) c = static_cast<char>(c - 'a' + 'A');
      return roman;
    }
    return std::to_string(n);
  }

  // The number an ol's start or an li's value gives, when it has one.
  static std::optional<long> number_attribute(const GumboElement& el, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&el.attributes, name);
    const auto n = a ? list_number(a->value) : std::nullopt;
    return n ? std::optional<long>(std::stol(*n)) : std::nullopt;
  }

  void enter(const GumboNode* node) {
    const GumboElement& el = node->v.element;
    if (kDroppedWithContent.has(el.tag)) return;
    switch (el.tag) {
      case GUMBO_TAG_BR:
        flush_breaks();
        out += '\n';
        space_ = false;
        return;
      case GUMBO_TAG_IMG:
        if (const GumboAttribute* alt = gumbo_get_attribute(&el.attributes, "alt")) write_text(alt->value);
        return;
      case GUMBO_TAG_HR: need(2); return;
      case GUMBO_TAG_PRE: ++pre_; break;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        if (!frames_.empty() && frames_.back().items++ > 0) {
          flush_breaks();
          out += '\t';
          space_ = false;
        }
        break;
      default: break;
    }
    if (kParagraphs.has(el.tag)) need(2);
    if (kLines.has(el.tag)) need(1);
    if (el.tag == GUMBO_TAG_LI) {
      Frame* list = frames_.empty() ? nullptr : &frames_.back();
      bool numbered = list && list->node->type == GUMBO_NODE_ELEMENT && list->node->v.element.tag == GUMBO_TAG_OL;
      if (numbered) {
        const long n = number_attribute(el, "value").value_or(list->number);
        list->number = n + 1;
        write_word(marker(n, list->kind) + ". ");
      } else {
        write_word("- ");
      }
      space_ = false;
    }
    frames_.push_back({node, 0, out.size()});
    if (el.tag == GUMBO_TAG_OL) {
      frames_.back().number = number_attribute(el, "start").value_or(1);
      if (const GumboAttribute* type = gumbo_get_attribute(&el.attributes, "type"))
        if (const auto kind = list_type(type->value)) frames_.back().kind = kind->front();
    }
  }

  void leave(const Frame& f) {
    if (f.node->type != GUMBO_NODE_ELEMENT) return;
    const GumboElement& el = f.node->v.element;
    if (el.tag == GUMBO_TAG_PRE) --pre_;
    if (el.tag == GUMBO_TAG_A) {
      const GumboAttribute* href = gumbo_get_attribute(&el.attributes, "href");
      if (href) {
        std::string_view target = trim_url(href->value);
        std::string_view shown = std::string_view(out).substr(std::min(f.start, out.size()));
        std::string_view bare = target;
        if (base::ascii_istarts_with(bare, "mailto:")) bare.remove_prefix(7);
        if (base::ascii_istarts_with(bare, "tel:")) bare.remove_prefix(4);
        // A place in the message itself means nothing to a reader of its text.
        if (!target.empty() && !target.starts_with('#') && shown.find(bare) == std::string_view::npos) {
          write_word("<" + std::string(target) + ">");
        }
      }
    }
    if (kParagraphs.has(el.tag)) need(2);
    if (kLines.has(el.tag)) need(1);
  }

  void need(int lines) { breaks_ = std::max(breaks_, lines); }

  void flush_breaks() {
    if (breaks_ > 0 && !out.empty()) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      int have = 0;
      for (auto it = out.rbegin(); it != out.rend() && *it == '\n' && have < 2; ++it) ++have;
      for (int i = have; i < breaks_; ++i) out += '\n';
      space_ = false;
    }
    breaks_ = 0;
  }

  // A piece of text that is not the document's own: written apart by a blank.
  void write_word(std::string_view word) {
    flush_breaks();
    if (!out.empty() && out.back() != '\n' && out.back() != ' ' && out.back() != '\t') out += ' ';
    out += word;
    space_ = false;
  }

  void write_text(std::string_view text) {
    if (pre_ > 0) {
      if (text.empty()) return;
      flush_breaks();
      if (space_) out += ' ';
      space_ = false;
      out += text;
      return;
    }
    for (char c : text) {
      if (is_html_space(c)) {
        space_ = true;
        continue;
      }
      if (breaks_ > 0) flush_breaks();
      if (space_ && !out.empty() && out.back() != '\n' && out.back() != ' ' && out.back() != '\t') out += ' ';
      space_ = false;
      out += c;
    }
  }

  std::vector<Frame> frames_;
  int breaks_ = 0;      // line breaks due before the next text
  bool space_ = false;  // white space seen since the last text
  unsigned pre_ = 0;
};

}  // namespace

std::string text_from_html(std::string_view html) {
  Arena arena;
  TextWriter writer;
  if (const GumboNode* body = parse_body(html, arena)) writer.run(body);
  std::string& text = writer.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return std::move(text);
}

}  // namespace vantle::html
