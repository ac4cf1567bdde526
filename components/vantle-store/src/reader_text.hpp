// Text rules of the store's reads: the Unicode folding that compares typed
// text with stored names, the normalisation of contact addresses (stored and
// typed alike), and the upper bound of a prefix range. Pure functions over
// ICU; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantle::store::text {

// Full Unicode case folding ("Émile" and "ÉMILE" both give "émile", "Straße"
// and "STRASSE" both "strasse"): the one function applied to both sides of
// a case-blind comparison. Bytes that are not UTF-8 become U+FFFD.
std::string fold_case(std::string_view s);

// A contact address as it is stored and as typed text is compared with
// stored addresses: Unicode white space removed at both ends, then full
// Unicode lower-casing.
std::string normalize_address(std::string_view s);

// The smallest text above every text that begins with `prefix`, comparing
// bytewise (which orders UTF-8 like scalar values): the prefix cut after its
// last character that has a successor, that character advanced by one
// (U+D7FF to U+E000). Absent when no character has one (only U+10FFFF).
// REQUIRES: `prefix` is valid UTF-8.
std::optional<std::string> prefix_upper_bound(std::string_view prefix);

}  // namespace vantle::store::text
