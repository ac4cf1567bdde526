// The reader that takes what the client keeps out of a JSContact card
// (RFC 9553): a display name, the e-mail addresses and an organisation.
// Pure function; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <vantle/json/value.hpp>

namespace vantle::jmap {

// The caller reads `id` and `addressBookIds` itself.
struct ContactCardFields {
  // The full name without surrounding white space, else the first address.
  std::string displayName;
  // Every string `address` of the `emails` entries, in ascending key order,
  // untrimmed, duplicates and empty ones included.
  std::vector<std::string> emails;
  std::optional<std::string> org;  // name of the first organisation by key
  friend bool operator==(const ContactCardFields&, const ContactCardFields&) = default;
};

// Never fails: each field falls back to its default by itself. Does not log.
ContactCardFields read_contact_card(const json::Value& card);

}  // namespace vantle::jmap
