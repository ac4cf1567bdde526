// The HTML cleaner for message bodies: only an allow-listed subset of HTML
// survives, links point only to web or mail addresses, phone numbers and
// places in the message itself, and remote images are disabled but kept
// recoverable in `data-vantle-blocked-src`. What carries meaning in the text
// stays, each in a checked form: writing direction and language, deleted and
// inserted text, list numbers and kinds (1, a, A, i, I). The styles go, so
// what an inline style hides goes with all it holds: display none, the
// hidden attribute, opacity 0, a zero height with its overflow hidden on a
// block, and the text of an invisible or zero font-size element (an element
// below that sets visibility or a size of its own shows again).
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantle::html {

// Bodies longer than this are cut (at a character boundary) before parsing.
inline constexpr std::size_t kMaxHtmlBytes = std::size_t{2} << 20;
// Elements nested deeper than this in the output are flattened to their text.
inline constexpr std::size_t kMaxHtmlDepth = 256;
// The attribute that holds a blocked remote image's address in place of `src`.
inline constexpr std::string_view kBlockedSrcAttribute = "data-vantle-blocked-src";
// The relation every link gets.
inline constexpr std::string_view kLinkRel = "noopener noreferrer";

struct CleanedHtml {
  std::string html;
  // At least one remote image was disabled.
  bool has_blocked_remote = false;
};

// Parses `html` as an HTML5 document and returns its body, cleaned and
// serialised. Never fails: broken markup is repaired the way a browser would,
// invalid UTF-8 becomes U+FFFD. Cleaning its own output changes nothing. A
// body cut at the size limit or reduced to its text is logged as a warning
// (target vantle_sync::convert).
CleanedHtml clean_html(std::string_view html);

// The text a reader sees in cleaned HTML (what clean_html returns): blocks
// and line breaks become lines, white space collapses outside pre, list
// items are marked "- " or by their list's kind ("1. ", "a. ", "IV. "), table cells are apart by a tab, image alt
// texts stand in for the images, and a link's address follows its text in
// angle brackets unless the text shows it. Entities are decoded. Meant for
// the cleaner's output, which is small and shallow; never fails.
std::string text_from_html(std::string_view html);

enum class AttributeVerdict {
  drop,   // the attribute is left out
  keep,   // written with its value as received
  block,  // a remote image: written as data-vantle-blocked-src = the trimmed address
};

struct AttributeDecision {
  AttributeVerdict verdict;
  // For `block`: the address, trimmed, in its received letter case.
  std::string_view address;
};

// The rule for the URL-valued attributes that survive the allow-lists:
// a/href keeps only http, https, mailto, tel: with a plain number and
// "#name" (a place in the same message); img/src keeps cid: and
// data:image/ and blocks http, https and protocol-relative addresses (so does
// an incoming img/data-vantle-blocked-src, which makes cleaning idempotent);
// every other pair is kept.
AttributeDecision remote_image_filter(std::string_view element, std::string_view attribute, std::string_view value);

}  // namespace vantle::html
