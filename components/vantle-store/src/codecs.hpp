// Codecs of the JSON kept in columns: what the store writes and what its
// readers accept. Pure functions; any thread.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include <vantle/jmap/stored.hpp>
#include <vantle/json/error.hpp>

namespace vantle::store {

// An address column (`from_json`, `to_json`, `cc_json` of emails): an array
// of addresses, each an object or a (name, address) array. Any refusal makes
// the whole text unreadable; callers then use the empty list.
std::expected<std::vector<jmap::EmailAddress>, json::JsonError> decode_address_list(std::string_view text);

}  // namespace vantle::store
