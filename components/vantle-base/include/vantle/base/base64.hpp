// Standard base64 (A-Z, a-z, 0-9, "+", "/", "=" padding), the one coder
// of the system: the page cursors and the encoded words of mail headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantle::base {

std::string base64_encode(std::string_view bytes);

enum class Base64Rule {
  // Only what base64_encode writes: whole groups of four, "=" only as the
  // padding the last group needs, and zero in the bits of the last symbol
  // that carry no data. For texts this system wrote itself.
  canonical,
  // As mail in the wild has it: the padding may be missing or longer, and
  // the unused bits are not looked at. A lone symbol left over (which holds
  // no whole byte) is still refused, as is any byte outside the alphabet.
  lenient,
};

// The bytes, or nullopt for a text the rule refuses.
std::optional<std::string> base64_decode(std::string_view text, Base64Rule rule);

}  // namespace vantle::base
