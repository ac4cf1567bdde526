// Codecs of the JSON kept in columns: what the store writes and what its
// readers accept. Pure functions; any thread.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/jmap/address.hpp>
#include <vantle/jmap/mailbox.hpp>
#include <vantle/json/error.hpp>

namespace vantle::store {

// An address column (`from_json`, `to_json`, `cc_json` of emails): an array
// of addresses, each an object or a (name, address) array. Any refusal makes
// the whole text unreadable; callers then use the empty list.
std::expected<std::vector<jmap::EmailAddress>, json::JsonError> decode_address_list(std::string_view text);

// The encoders write compact text in the order of the record's fields, a
// missing display name as null. They fail only on text that is not UTF-8.

// An address column, the addresses in list order.
std::expected<std::string, json::JsonError> encode_address_list(const std::vector<jmap::EmailAddress>& list);
// The `keywords` column: an object, keys in ascending byte order.
std::expected<std::string, json::JsonError> encode_keywords(const std::map<std::string, bool>& keywords);
// The `email_ids` column of threads: an array of texts, order and repeats kept.
std::expected<std::string, json::JsonError> encode_id_list(const std::vector<std::string>& ids);
// An id list; a null or non-text element makes the whole text unreadable.
std::expected<std::vector<std::string>, json::JsonError> decode_id_list(std::string_view text);
// The `my_rights` column of mailboxes: all nine rights, in their order.
std::expected<std::string, json::JsonError> encode_rights(const jmap::MailboxRights& rights);
// The `my_rights` column as read: an absent right is granted, and a text
// that does not read grants all nine (the server enforces rights; these only
// steer what the interface offers). Never fails.
jmap::MailboxRights decode_rights(std::string_view text);

}  // namespace vantle::store
