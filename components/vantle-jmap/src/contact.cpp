// The contact card reader. Names are trimmed of every character with the
// Unicode White_Space property (no-break and ideographic spaces, line and
// paragraph separators, ...).
#include <vantle/jmap/contact.hpp>

#include <string_view>

#include <vantle/json/pointer.hpp>
#include <vantle/json/unicode.hpp>

#include "first_entry.hpp"

namespace vantle::jmap {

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
  std::string_view name = full && full->if_string() ? json::trim_white_space(*full->if_string()) : std::string_view();
  if (!name.empty()) {
    out.displayName = std::string(name);
  } else if (!out.emails.empty()) {
    out.displayName = out.emails.front();
  }

  out.org = first_entry_name(*object, "organizations");
  return out;
}

}  // namespace vantle::jmap
