// Codecs of the JSON kept in columns.
#include "codecs.hpp"

#include <vantle/json/record.hpp>

namespace vantle::store {

std::expected<std::vector<jmap::EmailAddress>, json::JsonError> decode_address_list(std::string_view text) {
  return json::deserialize_record_from_text<std::vector<jmap::EmailAddress>>(text);
}

std::expected<std::string, json::JsonError> encode_address_list(const std::vector<jmap::EmailAddress>& list) {
  return json::serialize_record_to_text(list);
}

// The map's own ordering sorts the keys, so equal keyword sets give the same text however they
// were filled: `b` then `a` is written as {"a":true,"b":true}.
std::expected<std::string, json::JsonError> encode_keywords(const std::map<std::string, bool>& keywords) {
  return json::serialize_record_to_text(keywords);
}

std::expected<std::string, json::JsonError> encode_id_list(const std::vector<std::string>& ids) {
  return json::serialize_record_to_text(ids);
}

// The element type is a plain string, not an optional, so ["a",null] is an error rather than a
// shorter list.
std::expected<std::vector<std::string>, json::JsonError> decode_id_list(std::string_view text) {
  return json::deserialize_record_from_text<std::vector<std::string>>(text);
}

std::expected<std::string, json::JsonError> encode_rights(const jmap::MailboxRights& rights) {
  return json::serialize_record_to_text(rights);
}

// The parse error is dropped here. The fallback is a default-constructed MailboxRights, so
// changing that type's member defaults changes what an unreadable column grants.
jmap::MailboxRights decode_rights(std::string_view text) {
  return json::deserialize_record_from_text<jmap::MailboxRights>(text).value_or(jmap::MailboxRights{});
}

}  // namespace vantle::store
