// A pre-scan that keeps hostile markup from making the HTML parser slow or
// huge. The parser's scope checks walk its whole stack of open elements, so a
// body of 100,000 nested elements costs it about n²/2 steps, and misnested
// formatting elements make it clone elements without bound. The scan follows
// the tokenizer's states exactly and keeps a conservative model of the
// parser's stack; start tags that would nest deeper than the limit are blanked
// out, surplus attributes are dropped, and a body whose formatting elements
// would be re-opened too often is reduced to its text.
// Pure function; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantle::html::detail {

struct GuardLimits {
  // Open elements the model allows; deeper start tags are removed.
  std::size_t max_depth = 512;
  // Attributes kept per start tag; the parser checks each against all others.
  std::size_t max_attributes = 256;
  // Formatting elements the parser may re-open (clone), counted and by size.
  std::size_t max_reopened = 100'000;
  std::size_t max_reopened_bytes = std::size_t{8} << 20;
};

struct GuardedHtml {
  std::string text;
  // The markup was removed altogether (re-open budget spent).
  bool reduced_to_text = false;
};

// Returns `html` with the changes above. SVG and MathML start tags are always
// removed: their content is then read as HTML, which keeps the tokenizer's
// states knowable without building the tree (neither survives cleaning).
GuardedHtml guard_markup(std::string_view html, const GuardLimits& limits = {});

}  // namespace vantle::html::detail
