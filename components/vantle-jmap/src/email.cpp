// Address lists of an Email: every element is read as a JmapEmailAddress
// would be, except that a null `email` drops the element instead of
// failing the list.
#include <vantle/jmap/email.hpp>

#include <utility>

namespace vantle::jmap {
namespace {

// An element of an address list. The record's name and field order are
// JmapEmailAddress's, so its errors read the same; only a null `email` is
// accepted (as no value). An absent `email` is still missing.
struct ListedAddress {
  std::optional<std::string> name;
  std::optional<std::string> email;
};

constexpr auto json_record(std::type_identity<ListedAddress>) {
  return json::record("JmapEmailAddress", json::field("name", &ListedAddress::name),
                      json::field("email", &ListedAddress::email, json::required));
}

void keep(std::vector<JmapEmailAddress>& out, ListedAddress&& slot) {
  if (slot.email) out.push_back(JmapEmailAddress{std::move(slot.name), std::move(*slot.email)});
}

}  // namespace
}  // namespace vantle::jmap

namespace vantle::json {

using Slot = Codec<jmap::ListedAddress>;

bool Codec<std::vector<jmap::JmapEmailAddress>>::read(detail::TextReader& r, V& out) {
  if (r.peek_ws() != '[') return r.fail_unexpected("a sequence");
  out.clear();
  return r.each_element([&] {
    jmap::ListedAddress slot;
    if (!Slot::read(r, slot)) return false;
    jmap::keep(out, std::move(slot));
    return true;
  });
}

bool Codec<std::vector<jmap::JmapEmailAddress>>::read(detail::ValueReader& r, Value&& v, V& out) {
  Array* a = v.if_array();
  if (!a) return r.fail(detail::invalid_type(detail::unexpected_of(v), "a sequence", r.hide_strings));
  out.clear();
  out.reserve(a->size());
  for (Value& e : *a) {
    jmap::ListedAddress slot;
    if (!Slot::read(r, std::move(e), slot)) return false;
    jmap::keep(out, std::move(slot));
  }
  return true;
}

}  // namespace vantle::json
