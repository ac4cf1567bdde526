// Script text for events.
#include "page_script.hpp"

#include <fmt/format.h>

namespace vantle::desktop {

// Builds the script call that hands an event to the page. event_script passes both the name and
// the payload through js_string_literal, which walks the UTF-8 bytes and escapes those that could
// end or alter the literal, so JSON arrives as one string argument.
std::string js_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // In UTF-8, U+2028 is E2 80 A8 and U+2029 is E2 80 A9. The two trailing bytes are
          // skipped here, the first by the loop's own step.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  return "__vantleEvent(" + js_string_literal(name) + "," + js_string_literal(payload_json) + ");";
}

}  // namespace vantle::desktop
