// libFuzzer target of the HTML cleaner. Beyond not crashing it checks that
// the output is valid UTF-8, re-parses to allowed markup only, is a fixed
// point of cleaning, and that the markup guard's bounds hold for the parser
// (run with small limits so that a gap in its model shows on small inputs).
#include <vantle/html/clean.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "../tests/html_checks.hpp"
#include "guard.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "sanitize_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace html = vantle::html;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const html::CleanedHtml once = html::clean_html(input);
  if (!html::test::valid_utf8(once.html)) fail("output is not UTF-8");
  if (const std::string problem = html::test::disallowed_markup(once.html); !problem.empty())
    fail("re-parse holds", problem);
  const html::CleanedHtml twice = html::clean_html(once.html);
  if (twice.html != once.html || twice.has_blocked_remote != once.has_blocked_remote)
    fail("not idempotent; second pass:", twice.html);

  const html::detail::GuardLimits small{
      .max_depth = 16, .max_attributes = 8, .max_reopened = 64, .max_reopened_bytes = 4096};
  const html::detail::GuardedHtml guarded = html::detail::guard_markup(input, small);
  const html::test::TreeStats stats = html::test::tree_stats(guarded.text);
  if (stats.max_depth > 4 * small.max_depth + 8) fail("guard let the tree grow too deep");
  if (stats.reopened > small.max_reopened) fail("guard let the parser re-open too many elements");
  if (guarded.reduced_to_text && stats.elements > 3) fail("reduced text still holds elements");
  return 0;
}
