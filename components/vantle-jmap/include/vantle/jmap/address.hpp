// An e-mail address as the client writes it: in the Email objects it
// creates on the server, and in its own stored records (drafts, the outbox,
// the listings). Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include <vantle/json/record.hpp>

namespace vantle::jmap {

// Written with `name` null when there is none.
struct EmailAddress {
  std::optional<std::string> name;
  std::string email;
  friend bool operator==(const EmailAddress&, const EmailAddress&) = default;
};

constexpr auto json_record(std::type_identity<EmailAddress>) {
  return json::record("EmailAddress", json::field("name", &EmailAddress::name, json::required_in_array, json::always),
                      json::field("email", &EmailAddress::email));
}

}  // namespace vantle::jmap
