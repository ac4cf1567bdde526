// Codecs of the JSON kept in columns.
#include "codecs.hpp"

#include <vantle/json/record.hpp>

namespace vantle::store {

std::expected<std::vector<jmap::EmailAddress>, json::JsonError> decode_address_list(std::string_view text) {
  return json::deserialize_record_from_text<std::vector<jmap::EmailAddress>>(text);
}

}  // namespace vantle::store
