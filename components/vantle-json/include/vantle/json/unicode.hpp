// The Unicode rules every component reads text by: whether bytes are
// well-formed UTF-8, one scalar value decoded, the White_Space property and
// the trim by it. JSON text is UTF-8, so they live beside the JSON reader,
// which uses them itself. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantle::json {

// Whether `s` is well-formed UTF-8 (RFC 3629): no overlong forms, no
// surrogates (U+D800 to U+DFFF), nothing above U+10FFFF, no sequence cut
// short. The empty text is.
bool valid_utf8(std::string_view s);

// The length of the well-formed UTF-8 sequence at byte `i` of `s`, its
// scalar value in `cp`; 0 (and `cp` unchanged) when the bytes there are not
// one. REQUIRES: i < s.size().
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

// `s` as well-formed UTF-8, for text from outside that must be shown: each
// maximal ill-formed subsequence (a sequence cut short, or a byte that starts
// none) becomes one U+FFFD, as browsers and ICU decode.
std::string with_replacement_characters(std::string_view s);

// Unicode's White_Space property: the 25 characters Unicode 6.3 and later
// give it (ASCII tab to carriage return and space, U+0085, no-break spaces,
// the ogham space mark, the en quad to the hair space, the line and
// paragraph separators, the medium mathematical and ideographic spaces).
bool is_white_space(char32_t c);

// `s` without the White_Space characters at either end. Bytes that are not
// well-formed UTF-8 are not white space: the trim stops at them.
std::string_view trim_white_space(std::string_view s);

}  // namespace vantle::json
