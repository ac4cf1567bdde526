// The contact card reader. Names are trimmed of every character with the
// Unicode White_Space property (no-break and ideographic spaces, line and
// paragraph separators, ...), as ICU knows them.
#include <vantle/jmap/contact.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>

#include <vantle/json/pointer.hpp>

#include "first_entry.hpp"

namespace vantle::jmap {
namespace {

bool white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Invalid UTF-8 is not white space and ends the trim where it stands.
std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!white_space(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (!white_space(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

ContactCardFields read_contact_card(const json::Value& card) {
  ContactCardFields out;
  const json::Object* object = card.if_object();
  if (!object || object->empty()) return out;

  if (const json::Value* emails = object->find("emails"); emails && emails->if_object()) {
    for (const json::Member& entry : *emails->if_object()) {
      const json::Value* address = entry.value.find("address");
      if (const std::string* text = address ? address->if_string() : nullptr) out.emails.push_back(*text);
    }
  }

  const json::Value* full = json::find_pointer(card, "/name/full");
  std::string_view name = full && full->if_string() ? trim_white_space(*full->if_string()) : std::string_view();
  if (!name.empty()) {
    out.displayName = std::string(name);
  } else if (!out.emails.empty()) {
    out.displayName = out.emails.front();
  }

  out.org = first_entry_name(*object, "organizations");
  return out;
}

}  // namespace vantle::jmap
