// Independent checks of cleaned HTML for the tests and the fuzz target: they
// parse the output again with gumbo and look at the tree, rather than trust
// the cleaner's own walk.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vantle/json/unicode.hpp>

namespace vantle::html::test {

inline bool valid_utf8(std::string_view s) { return json::valid_utf8(s); }

// Owns one gumbo parse tree. Nodes handed out by body() and each() belong to it and die with it,
// and copying is deleted because two owners would destroy the same output twice.
class Parsed {
 public:
  explicit Parsed(std::string_view html)
      : out_(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size())) {}
  ~Parsed() { gumbo_destroy_output(&kGumboDefaultOptions, out_); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  // Looks only at the direct children of the root and returns null when there is no body, as in a
  // frameset document.
  const GumboNode* body() const {
    const GumboVector& c = out_->root->v.element.children;
    for (unsigned i = 0; i < c.length; ++i) {
      const auto* n = static_cast<const GumboNode*>(c.data[i]);
      if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_BODY) return n;
    }
    return nullptr;
  }

  // Calls visit(node, depth) for every node under the root, iteratively.
  template <class Visit>
  void each(Visit visit) const {
    // An explicit stack replaces recursion, so a very deep tree cannot exhaust the call stack. The
    // root has depth 1.
    std::vector<std::pair<const GumboNode*, std::size_t>> todo{{out_->root, 1}};
    while (!todo.empty()) {
      // The pair is copied out, since pop_back destroys the entry and the pushes below may move
      // the storage.
      auto [n, depth] = todo.back();
      todo.pop_back();
      visit(n, depth);
      // Only these two node types use v.element; for text and comments the same union holds other
      // data.
      if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
      const GumboVector& c = n->v.element.children;
      // Children are pushed last to first so that they are popped in document order, which lets
      // disallowed_markup report the first problem. Testing before the decrement keeps the
      // unsigned index from wrapping on an empty list.
      for (unsigned i = c.length; i-- > 0;) todo.emplace_back(static_cast<const GumboNode*>(c.data[i]), depth + 1);
    }
  }

 private:
  GumboOutput* out_;
};

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
inline std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Drops blanks and control bytes at both ends. The unsigned casts keep UTF-8 bytes of 0x80 and
// above from comparing as negative and being trimmed. The result points into the caller's storage.
inline std::string_view url_trimmed(std::string_view v) {
  while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20) v.remove_prefix(1);
  while (!v.empty() && static_cast<unsigned char>(v.back()) <= 0x20) v.remove_suffix(1);
  return v;
}

// One token without blanks or controls (or, for a number, an optional "-"
// and digits).
inline bool plain_token(std::string_view v, bool number) {
  // An empty value must leave before front() is called on it.
  if (v.empty()) return false;
  if (number && v.front() == '-') v.remove_prefix(1);
  for (char c : v) {
    if (number ? !(c >= '0' && c <= '9') : static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  // The second emptiness test catches a lone "-": "-5" leaves "5" and passes, "-" leaves nothing
  // and fails.
  return !v.empty();
}

// A bare "#" fails, as does a fragment with a blank inside; "#top" passes.
inline bool fragment_link(std::string_view lowered_href) {
  return lowered_href.size() > 1 && lowered_href.front() == '#' && plain_token(lowered_href.substr(1), false);
}

// tel: followed by nothing but what a number is written with.
inline bool phone_link(std::string_view lowered_href) {
  // The caller must lower the link first, since the prefix and the letters below are matched in
  // lower case. The letters e, x and t are allowed one by one, not only as the word "ext". So
  // "tel:+1-2;ext=3" passes, and "tel:" alone fails at the size test.
  if (!lowered_href.starts_with("tel:")) return false;
  for (char c : lowered_href.substr(4))
    if (!((c >= '0' && c <= '9') || std::string_view("+ -.();ext=").find(c) != std::string_view::npos)) return false;
  return lowered_href.size() > 4;
}

// The first thing in the re-parsed body that the allow-lists do not permit,
// or the empty text.
inline std::string disallowed_markup(std::string_view html) {
  static const std::set<std::string> kTags = {
      "a",    "abbr",  "b",        "bdi",   "bdo",   "del",  "ins",    "strike", "blockquote", "br",     "caption",
      "code", "col",   "colgroup", "dd",    "div",   "dl",   "dt",     "em",     "figcaption", "figure", "h1",
      "h2",   "h3",    "h4",       "h5",    "h6",    "hr",   "i",      "img",    "li",         "mark",   "ol",
      "p",    "pre",   "q",        "s",     "small", "span", "strong", "sub",    "sup",        "table",  "tbody",
      "td",   "tfoot", "th",       "thead", "tr",    "u",    "ul"};
  // Pairs of tag and attribute name, so that an attribute allowed on one tag is still refused on
  // another: href passes on a but not on img.
  static const std::set<std::pair<std::string, std::string>> kAttributes = {
      {"a", "href"},     {"a", "rel"},      {"img", "src"},    {"img", "alt"},
      {"img", "title"},  {"img", "width"},  {"img", "height"}, {"img", "data-vantle-blocked-src"},
      {"td", "colspan"}, {"td", "rowspan"}, {"th", "colspan"}, {"th", "rowspan"},
      {"a", "name"},     {"ol", "start"},   {"ol", "type"},    {"li", "value"}};
  Parsed parsed(html);
  std::string problem;
  const GumboNode* body = parsed.body();
  parsed.each([&](const GumboNode* n, std::size_t) {
    // The walk cannot be stopped early, so once a problem is set the remaining nodes are skipped
    // here and the first one is kept.
    if (!problem.empty() || n->type != GUMBO_NODE_ELEMENT) return;
    const GumboElement& el = n->v.element;
    const std::string tag = gumbo_normalized_tagname(el.tag);
    // The parser creates these elements for any fragment, so their presence is no fault, but
    // content in head is. If body is null, nothing equals it and a frameset falls through to the
    // tag list, which refuses it.
    if (n == body || el.tag == GUMBO_TAG_HTML || el.tag == GUMBO_TAG_HEAD) {
      if (el.tag == GUMBO_TAG_HEAD && el.children.length) problem = "content in head";
      return;
    }
    if (el.tag_namespace != GUMBO_NAMESPACE_HTML)
      problem = "foreign element " + tag;
    else if (!kTags.contains(tag))
      problem = "element " + (tag.empty() ? std::string("(unknown)") : tag);
    bool has_rel = false;
    for (unsigned i = 0; i < el.attributes.length && problem.empty(); ++i) {
      const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      const std::string name = a->name;
      // Trimmed and lowered for the scheme tests, so " JavaScript:x" is seen as "javascript:x" and
      // refused. The dir, rel and token tests read the raw value instead, so dir="RTL" is a
      // problem.
      const std::string value = lowered(url_trimmed(a->value));
      // These three are allowed on any permitted tag, but their values are still checked in the
      // chain below.
      const bool everywhere = name == "dir" || name == "lang" || name == "id";
      if (!everywhere && !kAttributes.contains({tag, name}))
        problem = "attribute " + tag + "/" + name;
      else if (name == "dir" && !(a->value == std::string_view("ltr") || a->value == std::string_view("rtl") ||
                                  (a->value == std::string_view("auto") && tag != "bdo")))
        problem = "direction " + value;
      else if ((name == "lang" || name == "id" || name == "name" || name == "start" || name == "value") &&
               !plain_token(a->value, name == "start" || name == "value"))
        problem = name + " " + value;
      else if (tag == "a" && name == "href" && !value.starts_with("http://") && !value.starts_with("https://") &&
               !value.starts_with("mailto:") && !fragment_link(value) && !phone_link(value))
        problem = "link " + value;
      else if (tag == "a" && name == "rel")
        has_rel = std::string_view(a->value) == "noopener noreferrer";
      else if (tag == "img" && name == "src" && !value.starts_with("cid:") && !value.starts_with("data:image/"))
        problem = "image source " + value;
    }
    // A missing attribute can be known only after the whole list is read. The rule covers an a
    // with just a name as well as one with href.
    if (problem.empty() && tag == "a" && !has_rel) problem = "link without rel";
    if (problem.empty() && tag == "bdo" && !gumbo_get_attribute(&el.attributes, "dir")) problem = "bdo without dir";
  });
  return problem;
}

struct TreeStats {
  std::size_t max_depth = 0;
  std::size_t reopened = 0;  // formatting elements the parser cloned to re-open them
  std::size_t elements = 0;
};

// For "<div>x" the levels are html 1, body 2, div 3 and the text 4, so max_depth is 4; elements is
// also 4, since head counts and the text does not.
inline TreeStats tree_stats(std::string_view html) {
  TreeStats s;
  Parsed parsed(html);
  parsed.each([&](const GumboNode* n, std::size_t depth) {
    // Taken before the type test so that text and comment nodes count towards the depth too.
    if (depth > s.max_depth) s.max_depth = depth;
    if (n->type != GUMBO_NODE_ELEMENT) return;
    ++s.elements;
    // A clone made by the adoption agency inherits its original's flags.
    if ((n->parse_flags & GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT) &&
        !(n->parse_flags & GUMBO_INSERTION_ADOPTION_AGENCY_CLONED))
      ++s.reopened;
  });
  return s;
}

}  // namespace vantle::html::test
